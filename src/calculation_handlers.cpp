// spark.calculation_handlers: the distribution histogram handler and the
// two-sample Kolmogorov-Smirnov test on Spark frames.
#include "frames.h"
#include "modules.h"

namespace spark {
namespace {

native::Namespace M("spark.calculation_handlers");

using native::arg;
using native::Call;
using native::starstar;

// An engine function that the module does not bind.
py::object sql_function(const char *name) { return native::import("pyspark.sql.functions", name); }

py::object first_column_name(py::handle frame) { return frame.attr("schema").attr("fields")[py::int_(0)].attr("name"); }

bool is_positive(py::handle number) { return py::reinterpret_borrow<py::object>(number) > py::int_(0); }

// ----------------------------------------------------------------- helpers

py::object id_func(const Call &c) { return c["x"]; }

// Maps the array linearly onto [min, max], in place, and returns its elements as a list.
py::object scale_range(const Call &c) {
    py::object input = c["input"], np = M["np"];
    input += -py::object(np.attr("min")(input));
    input *= (c["max"] - c["min"]) / py::object(np.attr("max")(input));
    input += c["min"];
    return native::builtin("list")(input);
}

// ------------------------------------------------------ histogram handler

// Category -> number of non-null values, in the order the engine returns the groups.
py::object category_counts(py::handle frame, py::handle column_name) {
    py::object grouped = frame.attr("groupBy")(column(column_name)).attr("agg")(M["count"](column(column_name)));
    py::dict counts;
    for (py::handle row : grouped.attr("collect")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(row);
        counts[pair[0]] = pair[1];
    }
    return M["Counter"](counts);
}

py::list proportions_by_category(py::handle counter, py::handle categories) {
    py::object total = native::builtin("sum")(counter.attr("values")());
    py::list shares;
    if (!is_positive(total)) return shares;
    for (py::handle category : categories) shares.append(py::object(counter[category]) / total);
    return shares;
}

py::object categorical_histogram(py::handle expected_dist, py::handle new_dist, py::handle column_name) {
    py::object expected_values_counter = category_counts(expected_dist, column_name);
    py::object actual_values_counter = category_counts(new_dist, column_name);
    py::object combined_counter = expected_values_counter + actual_values_counter;
    for (py::handle category : combined_counter) {
        for (py::handle counter : {expected_values_counter, actual_values_counter})
            if (!counter.contains(category)) counter[category] = py::int_(0);
    }
    return py::make_tuple(proportions_by_category(expected_values_counter, combined_counter),
                          proportions_by_category(actual_values_counter, combined_counter));
}

// The edges made from both frames together: equal-width bins between their
// smallest and largest value, between two extreme quantiles, or over 0..100.
// None when neither frame holds a value, as nothing could be counted then.
py::object edges_from_data(py::handle expected_dist, py::handle new_dist, py::handle column_name, const Call &c) {
    py::object number_of_bins = c["number_of_bins"], bucket_type = c["bucket_type"];
    if (!number_of_bins.is_none() && number_of_bins < py::int_(1)) native::value_error("number_of_bins must be at least 1");
    py::object combined_dist = expected_dist.attr("union")(new_dist);
    py::object value = column(column_name);
    py::object totals = combined_dist
                            .attr("select")(M["count"](sql_function("lit")(1)),
                                            M["spark_min"](value), M["spark_max"](value))
                            .attr("first")();
    py::object rows = totals[py::int_(0)], min_combined = totals[py::int_(1)], max_combined = totals[py::int_(2)];
    if (min_combined.is_none()) return py::none();

    py::object np = M["np"];
    py::object num_bins = number_of_bins;
    if (num_bins.is_none()) {
        py::object sturges = native::builtin("round")(py::int_(1) + py::float_(3.322) * np.attr("log10")(rows));
        num_bins = native::builtin("max")(10, sturges);
    }
    py::object steps = np.attr("arange")(0, num_bins + py::int_(1)) / num_bins;
    py::object percent_steps = steps * py::int_(100);
    if (bucket_type.equal(py::str("bins"))) return M["scale_range"](percent_steps, min_combined, max_combined);
    if (bucket_type.equal(py::str("quantiles"))) {
        py::object quantiles = combined_dist.attr("select")(M["percentile_approx"](value, steps)).attr("collect")();
        return quantiles[py::int_(0)][py::int_(0)];
    }
    return percent_steps;
}

py::object bin_proportions(py::handle counts) {
    py::object np = M["np"];
    py::object total = np.attr("sum")(counts);
    if (!is_positive(total)) return py::list();
    return native::builtin("list")(np.attr("array")(counts) / total);
}

py::object numeric_histogram(py::handle expected_dist, py::handle new_dist, py::handle column_name, const Call &c) {
    py::object my_breakpoints = c["breakpoints"];
    if (my_breakpoints.is_none()) {
        my_breakpoints = edges_from_data(expected_dist, new_dist, column_name, c);
        if (my_breakpoints.is_none()) return py::make_tuple(py::list(), py::list());
    }
    auto bin_counts = [&](py::handle frame) {
        py::dict kwargs = native::kw({{"df", py::reinterpret_borrow<py::object>(frame)},
                                      {"value_col", py::reinterpret_borrow<py::object>(column_name)},
                                      {"max_val", my_breakpoints[py::int_(-1)]},
                                      {"min_val", my_breakpoints[py::int_(0)]},
                                      {"bins", native::builtin("len")(my_breakpoints) - py::int_(1)}});
        return py::object(M["computeNumericHistogram2"](**kwargs)[py::int_(1)]);
    };
    py::object expected_percents = bin_counts(expected_dist);
    py::object actual_percents = bin_counts(new_dist);
    return py::make_tuple(bin_proportions(expected_percents), bin_proportions(actual_percents));
}

py::object spark_histogram_handler(const Call &c) {
    py::object expected_dist = c["expected_dist"], new_dist = c["new_dist"];
    py::object column_name = first_column_name(expected_dist);
    if (py::bool_(c["is_categorical"])) return categorical_histogram(expected_dist, new_dist, column_name);
    return numeric_histogram(expected_dist, new_dist, column_name, c);
}

// ------------------------------------------------------------ KS test

// The frame's non-missing values (neither null nor NaN) of its column `name`.
py::object non_missing(py::handle frame, py::handle name) {
    py::list subset;
    subset.append(quoted(name));
    return frame.attr("select")(column(name)).attr("na").attr("drop")(**native::kw({{"subset", subset}}));
}

py::object get_cdf(const Call &c) {
    py::object df = c["df"];
    py::object variable = first_column_name(df);
    py::object fraction = M["cume_dist"]().attr("over")(M["Window"].attr("orderBy")(column(variable)));
    return non_missing(df, variable).attr("withColumn")(c["col_name"], fraction).attr("distinct")();
}

// One sample's values under a name of their own, so that two samples of one
// lineage (the same frame, or two filters of it) can be joined.
py::object sample_values(py::handle sample, py::handle variable, const char *value_name) {
    return sample.attr("select")(column(variable).attr("alias")(value_name));
}

// Runs `body` with NumPy's floating-point errors raised as exceptions instead
// of reported as warnings.
template <typename Body>
py::object raising_float_errors(Body body) {
    py::object state = M["np"].attr("errstate")(**native::kw({{"all", py::str("raise")}}));
    state.attr("__enter__")();
    try {
        py::object result = body();
        state.attr("__exit__")(py::none(), py::none(), py::none());
        return result;
    } catch (...) {
        state.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

// The Kolmogorov distribution's survival function at the scaled statistic;
// 1.0 when anything in it fails. A floating-point error in the scaling (one
// sample without values: en is 0) fails too, instead of printing a warning.
py::object p_value(py::object en, py::object ks_stat) {
    try {
        py::object sf = M["sp"].attr("stats").attr("kstwobign").attr("sf");
        py::object scaled =
            raising_float_errors([&] { return (en + py::float_(0.12) + py::float_(0.11) / en) * ks_stat; });
        return sf(scaled);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::float_(1.0);
    }
}

py::object spark_ks_2samp(const Call &c) {
    py::object df1 = c["df1"], df2 = c["df2"];
    py::object var1 = first_column_name(df1), var2 = var1;
    py::object values_1 = sample_values(df1, var1, "value_1"), values_2 = sample_values(df2, var2, "value_2");
    py::object cdf_1 = M["get_cdf"](values_1, "cdf_1"), cdf_2 = M["get_cdf"](values_2, "cdf_2");
    py::object col = M["col"];
    py::object joined = cdf_1.attr("join")(cdf_2, col("value_1").attr("__eq__")(col("value_2")), "outer");

    py::object Window = M["Window"], coalesce = sql_function("coalesce");
    py::object in_value_order = Window.attr("orderBy")(coalesce(col("value_1"), col("value_2")))
                                    .attr("rowsBetween")(Window.attr("unboundedPreceding"), Window.attr("currentRow"));
    auto filled = [&](const char *cdf_name) {
        py::object last_seen = M["last"](col(cdf_name), **native::kw({{"ignorenulls", py::bool_(true)}}));
        return coalesce(last_seen.attr("over")(in_value_order), sql_function("lit")(0.0));
    };
    py::object aligned =
        joined.attr("withColumn")("filled_cdf_1", filled("cdf_1")).attr("withColumn")("filled_cdf_2", filled("cdf_2"));
    py::object distance = M["spark_abs"](col("filled_cdf_1") - col("filled_cdf_2"));
    py::object ks_stat = aligned.attr("select")(M["spark_max"](distance)).attr("collect")()[py::int_(0)][py::int_(0)];
    py::object n1 = non_missing(df1, var1).attr("count")(), n2 = non_missing(df2, var2).attr("count")();

    py::object en = M["np"].attr("sqrt")(n1 * n2 / native::builtin("float")(n1 + n2));
    return py::make_tuple(ks_stat, p_value(en, ks_stat));
}

}  // namespace

void init_calculation_handlers(py::module_ &m) {
    M.attach(m);
    m.attr("Counter") = py::module_::import("collections").attr("Counter");
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"List", "Optional", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("np") = py::module_::import("numpy");
    m.attr("sp") = py::module_::import("scipy");
    m.attr("proxy_calculation_for_type") = py::module_::import("tovaq.calculation_handlers").attr("proxy_calculation_for_type");
    m.attr("SparkDataframe") = py::module_::import("pyspark.sql.dataframe").attr("DataFrame");
    py::module_ functions = py::module_::import("pyspark.sql.functions");
    m.attr("spark_abs") = functions.attr("abs");
    for (const char *name : {"col", "count", "cume_dist", "last", "percentile_approx"}) m.attr(name) = functions.attr(name);
    m.attr("spark_max") = functions.attr("max");
    m.attr("spark_min") = functions.attr("min");
    m.attr("Window") = py::module_::import("pyspark.sql.window").attr("Window");
    native::import_into(m, "spark.utils", {"computeNumericHistogram2"});

    py::object str = native::builtin("str"), frame = M["SparkDataframe"];
    py::object float_list = M["List"][native::builtin("float")];
    auto define = [&m](native::Spec spec, native::Impl impl) {
        m.attr(spec.name) = native::function("spark.calculation_handlers", spec, std::move(impl));
    };

    define({"id_func", {arg("x")}}, id_func);
    define({"scale_range", {arg("input"), arg("min"), arg("max")}}, scale_range);
    define({"spark_histogram_handler",
            {arg("expected_dist").ann(frame), arg("new_dist").ann(frame),
             arg("number_of_bins").ann(M["Optional"][native::builtin("int")]) = nullptr, arg("bucket_type").ann(str) = "bins",
             arg("is_categorical").ann(native::builtin("bool")) = false, arg("breakpoints").ann(M["Optional"][float_list]) = nullptr,
             starstar("kwargs")},
            nullptr,
            M["Tuple"][py::make_tuple(float_list, float_list)]},
           spark_histogram_handler);
    define({"get_cdf", {arg("df").ann(frame), arg("col_name").ann(str)}, nullptr, frame}, get_cdf);

    py::object decorator = M["proxy_calculation_for_type"]("ks_2samp", frame);
    native::Spec ks{"spark_ks_2samp", {arg("df1").ann(frame), arg("df2").ann(frame)}, nullptr,
                    M["Tuple"][py::make_tuple(native::builtin("float"), native::builtin("float"))]};
    m.attr("spark_ks_2samp") = decorator(native::function("spark.calculation_handlers", ks, spark_ks_2samp));
}

}  // namespace spark

// spark.calculation_handlers: the distribution histogram handler and the
// two-sample Kolmogorov-Smirnov test on Spark frames.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "frames.h"
#include "ks_search.h"
#include "modules.h"

namespace spark {
namespace {

native::Namespace M("spark.calculation_handlers");

using native::arg;
using native::starstar;

py::object first_column_name(py::handle frame) { return first_field(frame).attr("name"); }

bool is_positive(py::handle number) { return py::reinterpret_borrow<py::object>(number) > py::int_(0); }

// ----------------------------------------------------------------- helpers

// Maps the array linearly onto [min, max], in place, and returns its elements
// as a list. Where that arithmetic passes the largest double (max - min
// itself, or the largest element by rounding), each element goes by its share
// of the largest one to min * (1 - share) + max * share, whose terms never
// pass the ends.
py::object scale_range(py::object input, py::object min, py::object max) {
    py::object np = M["np"];
    input += -py::object(np.attr("min")(input));
    py::object top = np.attr("max")(input);
    if (steps_overflow(min, max, top.cast<double>())) {
        input /= top;
        py::object rest = py::int_(1) - input;
        input *= max;
        input += rest * min;
    } else {
        input *= (max - min) / top;
        input += min;
    }
    return native::builtin("list")(input);
}

// ------------------------------------------------------ histogram handler

// The category of a collected value. The engine groups every NaN together,
// but each NaN it hands back is a float of its own that equals no other, not
// even another NaN: as keys they would be categories of their own, on either
// side. They all become the one NaN object.
py::object category(py::handle value) {
    if (PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()))) return nan();
    return py::reinterpret_borrow<py::object>(value);
}

// Category -> number of non-null values, in the order the engine returns the groups.
py::object category_counts(py::handle frame, py::handle column_name) {
    py::object grouped = frame.attr("groupBy")(column(column_name)).attr("agg")(M["count"](column(column_name)));
    py::dict counts;
    for (py::handle row : grouped.attr("collect")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(row);
        counts[category(pair[0])] = pair[1];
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

// The values of a column that can bound a range: a floating column's NaN and
// infinities are null here (they lie in no bin), other columns' values as they are.
Col finite_values(py::handle frame, py::handle column_name) {
    Col value = column(column_name);
    std::string type = py::str(first_field(frame).attr("dataType").attr("typeName")());
    if (type != "float" && type != "double") return value;
    py::float_ largest(std::numeric_limits<double>::max());
    return F("when")(value.attr("between")(F("lit")(-largest), F("lit")(largest)), value);
}

// The edges made from both frames together: equal-width bins between their
// smallest and largest finite value, between two extreme quantiles of those,
// or over 0..100. None when neither frame holds such a value, as nothing could
// be counted then.
py::object edges_from_data(py::handle expected_dist, py::handle new_dist, py::handle column_name, py::object number_of_bins,
                           py::object bucket_type) {
    if (!number_of_bins.is_none() && number_of_bins < py::int_(1)) native::value_error("number_of_bins must be at least 1");
    py::object combined_dist = expected_dist.attr("union")(new_dist);
    Col value = finite_values(combined_dist, column_name);
    py::object totals =
        only_row(combined_dist.attr("select")(M["count"](F("lit")(1)), M["spark_min"](value), M["spark_max"](value)));
    py::object rows = native::item(totals, 0), min_combined = native::item(totals, 1), max_combined = native::item(totals, 2);
    if (min_combined.is_none()) return py::none();

    py::object np = M["np"];
    py::object num_bins = number_of_bins;
    if (num_bins.is_none()) {
        py::object sturges = native::builtin("round")(py::int_(1) + py::float_(3.322) * np.attr("log10")(rows));
        num_bins = native::builtin("max")(10, sturges);
    }
    py::object steps = np.attr("arange")(0, num_bins + py::int_(1)) / num_bins;
    py::object percent_steps = steps * py::int_(100);
    if (bucket_type.equal(py::str("bins"))) {
        // A decimal column's range is scaled as floats: NumPy's floats do not mix with decimals.
        if (py::isinstance(min_combined, native::import("decimal", "Decimal"))) {
            min_combined = native::builtin("float")(min_combined);
            max_combined = native::builtin("float")(max_combined);
        }
        py::list edges = M["scale_range"](percent_steps, min_combined, max_combined);
        // The last edge is the largest value itself: scaled, it may round below
        // it, and the largest values would then lie beyond every bin.
        edges[py::len(edges) - 1] = max_combined;
        return edges;
    }
    if (bucket_type.equal(py::str("quantiles"))) {
        py::object quantiles = combined_dist.attr("select")(M["percentile_approx"](value, steps)).attr("collect")();
        return native::item(native::item(quantiles, 0), 0);
    }
    return percent_steps;
}

py::object bin_proportions(py::handle counts) {
    py::object np = M["np"];
    py::object total = np.attr("sum")(counts);
    if (!is_positive(total)) return py::list();
    return native::builtin("list")(np.attr("array")(counts) / total);
}

py::object numeric_histogram(py::handle expected_dist, py::handle new_dist, py::handle column_name, py::object number_of_bins,
                             py::object bucket_type, py::object breakpoints) {
    py::object my_breakpoints = breakpoints;
    if (my_breakpoints.is_none()) {
        my_breakpoints = edges_from_data(expected_dist, new_dist, column_name, number_of_bins, bucket_type);
        if (my_breakpoints.is_none()) return py::make_tuple(py::list(), py::list());
    }
    auto bin_counts = [&](py::handle frame) {
        py::dict kwargs = native::kw({{"df", py::reinterpret_borrow<py::object>(frame)},
                                      {"value_col", py::reinterpret_borrow<py::object>(column_name)},
                                      {"max_val", native::item(my_breakpoints, -1)},
                                      {"min_val", native::item(my_breakpoints, 0)},
                                      {"bins", native::builtin("len")(my_breakpoints) - py::int_(1)}});
        return native::item(M["computeNumericHistogram2"](**kwargs), 1);
    };
    py::object expected_percents = bin_counts(expected_dist);
    py::object actual_percents = bin_counts(new_dist);
    return py::make_tuple(bin_proportions(expected_percents), bin_proportions(actual_percents));
}

py::object spark_histogram_handler(py::object expected_dist, py::object new_dist, py::object number_of_bins,
                                   py::object bucket_type, py::object is_categorical, py::object breakpoints) {
    require_frame(expected_dist, "expected_dist", "spark_histogram_handler");
    require_frame(new_dist, "new_dist", "spark_histogram_handler");
    py::object column_name = first_column_name(expected_dist);
    if (py::bool_(is_categorical)) return categorical_histogram(expected_dist, new_dist, column_name);
    return numeric_histogram(expected_dist, new_dist, column_name, number_of_bins, bucket_type, breakpoints);
}

// ------------------------------------------------------------ KS test

// The frame's non-missing values (neither null nor NaN) of its column `name`.
py::object non_missing(py::handle frame, py::handle name) {
    py::list subset;
    subset.append(quoted(name));
    return frame.attr("select")(column(name)).attr("na").attr("drop")(**native::kw({{"subset", subset}}));
}

py::object get_cdf(py::object df, py::object col_name) {
    require_frame(df, "df", "get_cdf");
    py::object variable = first_column_name(df);
    py::object fraction = M["cume_dist"]().attr("over")(M["Window"].attr("orderBy")(column(variable)));
    return non_missing(df, variable).attr("withColumn")(col_name, fraction).attr("distinct")();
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

// D by sorting: each sample's values with their cumulative fraction (cume_dist
// in value order, through the module's get_cdf), the two joined on equal
// values, each fraction carried forward in the order of the values to the
// values of the other sample (0 before a sample's smallest value), and the
// largest distance between them, in one query. None when neither sample
// holds a value.
py::object aligned_statistic(py::handle df1, py::handle df2, py::handle var1, py::handle var2) {
    py::object values_1 = sample_values(df1, var1, "value_1"), values_2 = sample_values(df2, var2, "value_2");
    py::object cdf_1 = M["get_cdf"](values_1, "cdf_1"), cdf_2 = M["get_cdf"](values_2, "cdf_2");
    Col value_1 = column("value_1"), value_2 = column("value_2");
    py::object joined = cdf_1.attr("join")(cdf_2, value_1 == value_2, "outer");

    py::object Window = M["Window"];
    py::object in_value_order = Window.attr("orderBy")(F("coalesce")(value_1, value_2))
                                    .attr("rowsBetween")(Window.attr("unboundedPreceding"), Window.attr("currentRow"));
    auto filled = [&](const char *cdf_name) {
        py::object last_seen = M["last"](column(cdf_name), **native::kw({{"ignorenulls", py::bool_(true)}}));
        return F("coalesce")(last_seen.attr("over")(in_value_order), F("lit")(0.0));
    };
    py::object aligned =
        joined.attr("withColumn")("filled_cdf_1", filled("cdf_1")).attr("withColumn")("filled_cdf_2", filled("cdf_2"));
    py::object distance = M["spark_abs"](column("filled_cdf_1") - column("filled_cdf_2"));
    return native::item(native::item(aligned.attr("select")(M["spark_max"](distance)).attr("collect")(), 0), 0);
}

// What the search for D on samples of numbers (ks_search.h) takes from this
// module: the sorted plan, and the driver's bound read when the route is decided.
py::object driver_bytes() { return M["_KS_DRIVER_BYTES"]; }

const search::Module ks_module{aligned_statistic, driver_bytes};

py::object spark_ks_2samp(py::object df1, py::object df2) {
    require_frame(df1, "df1", "spark_ks_2samp");
    require_frame(df2, "df2", "spark_ks_2samp");
    py::object var1 = first_column_name(df1), var2 = var1;
    std::optional<search::Statistic> test = search::of_numbers(df1, df2, var1, var2, ks_module);
    if (!test) {
        py::object ks_stat = aligned_statistic(df1, df2, var1, var2);
        test = search::Statistic{ks_stat, non_missing(df1, var1).attr("count")(), non_missing(df2, var2).attr("count")()};
    }
    py::object n1 = test->n1, n2 = test->n2;
    py::object en = M["np"].attr("sqrt")(n1 * n2 / native::builtin("float")(n1 + n2));
    return py::make_tuple(test->ks_stat, p_value(en, test->ks_stat));
}

}  // namespace

void init_calculation_handlers(py::module_ &m) {
    M.attach(m);
    native::imports(m, {
        {"collections", {"Counter"}},
        {"typing", {"List", "Optional", "Tuple"}},
        {"numpy", native::as("np")},
        {"scipy", native::as("sp")},
        {"tovaq.calculation_handlers", {"proxy_calculation_for_type"}},
        {"pyspark.sql.dataframe", {{"DataFrame", "SparkDataframe"}}},
        {"pyspark.sql.functions",
         {{"abs", "spark_abs"}, "col", "count", "cume_dist", "last", "percentile_approx", {"max", "spark_max"},
          {"min", "spark_min"}}},
        {"pyspark.sql.window", {"Window"}},
        {"spark.utils", {"computeNumericHistogram2"}},
    });

    py::object str = native::builtin("str"), real = native::builtin("float"), frame = m.attr("SparkDataframe");
    py::object Optional = m.attr("Optional"), Tuple = m.attr("Tuple"), float_list = m.attr("List")[real];

    native::def(m, {"id_func", {arg("x")}}, [](py::object x) { return x; });
    native::def(m, {"scale_range", {arg("input"), arg("min"), arg("max")}}, scale_range);
    native::def(m,
                {"spark_histogram_handler",
                 {arg("expected_dist").ann(frame), arg("new_dist").ann(frame),
                  arg("number_of_bins").ann(Optional[native::builtin("int")]) = nullptr, arg("bucket_type").ann(str) = "bins",
                  arg("is_categorical").ann(native::builtin("bool")) = false,
                  arg("breakpoints").ann(Optional[float_list]) = nullptr, starstar("kwargs")},
                 nullptr,
                 Tuple[py::make_tuple(float_list, float_list)]},
                spark_histogram_handler);
    native::def(m, {"get_cdf", {arg("df").ann(frame), arg("col_name").ann(str)}, nullptr, frame}, get_cdf);
    calculation(m, "ks_2samp",
                {"spark_ks_2samp", {arg("df1").ann(frame), arg("df2").ann(frame)}, nullptr, Tuple[py::make_tuple(real, real)]},
                spark_ks_2samp);
    // The most bytes of values (8 a value, both samples together) that the KS
    // test fetches into the driver instead of searching the buckets: 256 MiB,
    // 33,554,432 values, such as 16.7 million a side.
    m.attr("_KS_DRIVER_BYTES") = py::int_(256 << 20);
}

}  // namespace spark

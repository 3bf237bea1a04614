// spark.metrics: accuracy and fairness metrics on Spark frames, each
// registered with the host for the Spark frame type.
#include "frames.h"
#include "modules.h"

namespace spark {
namespace {

native::Namespace M("spark.metrics");

using native::arg;
using native::Call;
using native::star;
using native::starstar;

py::object nan() { return M["math"].attr("nan"); }

// The share of the rows of `frame` on which `condition` holds, rounded to 2
// places by the interpreter's round; NaN when the frame has no rows.
py::object rate(py::object frame, py::object condition) {
    py::object averaged = M["avg"](M["spark_when"](condition, 1).attr("otherwise")(0));
    py::object avg_row = frame.attr("select")(averaged).attr("first")();
    if (avg_row.is_none()) return nan();
    py::object avg_value = avg_row[py::int_(0)];
    if (avg_value.is_none()) return nan();
    return native::import("builtins", "round")(avg_value, 2);
}

// The frame's column of that name, taken as one name whatever it holds.
py::object column(py::handle frame, py::handle name) { return frame[quoted(name)]; }

py::object eq(py::handle left, py::handle right) { return left.attr("__eq__")(right); }

py::object matching_prediction(py::object frame, const Call &c) {
    return eq(column(frame, c["pred"]), column(frame, c["label"]));
}

py::object spark_accuracy(const Call &c) {
    py::object data = c["data"];
    return rate(data, matching_prediction(data, c));
}

py::object rate_among_labels(const Call &c, const char *outcome) {
    py::object label_is_outcome = eq(M["col"](quoted(c["label"])), M["lit"](c[outcome]));
    py::object subset = c["data"].attr("filter")(label_is_outcome);
    return rate(subset, matching_prediction(subset, c));
}

py::object spark_demographic_parity(const Call &c) {
    py::object data = c["data"];
    return rate(data, eq(column(data, c["pred"]), M["lit"](c["positive_outcome_label"])));
}

// Calls the module's current binding of a rate (the registered object) with
// this call's four arguments by keyword.
py::object delegate(const Call &c, const char *rate_name, const char *outcome) {
    py::dict kwargs = native::kw({{"pred", c["pred"]}, {"label", c["label"]}, {outcome, c[outcome]}, {"data", c["data"]}});
    return M[rate_name](**kwargs);
}

py::object spark_individual_fairness(const Call &) {
    native::raise(PyExc_NotImplementedError, "Individual fairness not implemented for spark datasets.");
}

py::object spark_metric_diff(const Call &c) {
    py::object metric = c["metric"];
    if (py::object(metric.attr("__name__")).equal(py::str("individual_fairness_cf"))) return nan();
    py::object data = c["data"];
    require_frame(data, "data", "spark_metric_diff");
    py::object protected_column = M["col"](quoted(c["protected"]));
    py::object priv_data = data.attr("filter")(protected_column.attr("isin")(c["privileged"]));
    py::object unpriv_data = data.attr("filter")(protected_column.attr("isin")(c["unprivileged"]));

    auto evaluate = [&](py::object group) {
        py::dict kwargs = native::kw({{"data", group},
                                      {"pred", c["pred"]},
                                      {"label", c["label"]},
                                      {"positive_outcome_label", c["positive_outcome_label"]},
                                      {"negative_outcome_label", c["negative_outcome_label"]}});
        py::object result = metric(**kwargs);
        return py::object(result[metric.attr("__name__")]);
    };
    py::object res_priv = evaluate(priv_data);
    py::object res_unpriv = evaluate(unpriv_data);
    if (res_unpriv.equal(py::int_(0))) return nan();
    return res_priv.attr("__sub__")(res_unpriv);
}

}  // namespace

void init_metrics(py::module_ &m) {
    M.attach(m);
    m.attr("__doc__") = "\nMetric calculations for spark dataframes\n";
    m.attr("math") = py::module_::import("math");
    py::module_ typing = py::module_::import("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("Callable") = typing.attr("Callable");
    m.attr("proxy_calculation_for_type") = py::module_::import("tovaq.calculation_handlers").attr("proxy_calculation_for_type");
    m.attr("SparkDataframe") = py::module_::import("pyspark.sql.dataframe").attr("DataFrame");
    py::module_ functions = py::module_::import("pyspark.sql.functions");
    for (const char *name : {"col", "lit", "avg"}) m.attr(name) = functions.attr(name);
    m.attr("spark_when") = functions.attr("when");

    py::object str = native::import("builtins", "str");
    py::object Any = M["Any"], frame = M["SparkDataframe"];
    // `data` is refused, before anything runs, when it is not a Spark frame.
    // Unchecked: individual fairness is refused whatever the arguments, and
    // the metric difference tests `data` itself once it knows it needs one.
    enum Data { checked, unchecked };
    auto registered = [&m](const char *calculation, native::Spec spec, native::Impl impl, Data data = checked) {
        py::object decorator = M["proxy_calculation_for_type"](calculation, M["SparkDataframe"]);
        std::string name = std::string("spark_") + calculation;
        spec.name = name.c_str();
        if (data == checked)
            impl = [name, impl = std::move(impl)](const Call &c) {
                require_frame(c["data"], "data", name);
                return impl(c);
            };
        m.attr(name.c_str()) = decorator(native::function("spark.metrics", spec, std::move(impl)));
    };

    registered("accuracy", {"", {arg("pred").ann(str), arg("label").ann(str), arg("data").ann(frame), starstar("kwargs")}},
               spark_accuracy);
    registered("true_pos_rate",
               {"", {arg("pred").ann(str), arg("label").ann(str), arg("positive_outcome_label").ann(str), arg("data").ann(frame),
                     starstar("kwargs")}},
               [](const Call &c) { return rate_among_labels(c, "positive_outcome_label"); });
    registered("true_neg_rate",
               {"", {arg("pred").ann(str), arg("label").ann(str), arg("negative_outcome_label").ann(str), arg("data").ann(frame),
                     starstar("kwargs")}},
               [](const Call &c) { return rate_among_labels(c, "negative_outcome_label"); });
    registered("demographic_parity",
               {"", {arg("pred").ann(str), arg("positive_outcome_label").ann(Any), arg("data").ann(frame), starstar("kwargs")},
                "Demographic parity = nr of predicted positive labels /\nnr of predictions"},
               spark_demographic_parity);
    registered("equal_odds_tpr",
               {"", {arg("pred").ann(str), arg("label").ann(str), arg("positive_outcome_label").ann(Any), arg("data").ann(frame),
                     starstar("kwargs")}},
               [](const Call &c) { return delegate(c, "spark_true_pos_rate", "positive_outcome_label"); });
    registered("equal_odds_tnr",
               {"", {arg("pred").ann(str), arg("label").ann(str), arg("negative_outcome_label").ann(Any), arg("data").ann(frame),
                     starstar("kwargs")}},
               [](const Call &c) { return delegate(c, "spark_true_neg_rate", "negative_outcome_label"); });
    registered("equal_opportunity",
               {"",
                {arg("pred").ann(str), arg("label").ann(str), arg("positive_outcome_label").ann(Any), arg("data").ann(frame),
                 starstar("kwargs")},
                "Equal opportunity metric is the same as true_pos_rate",
                native::import("builtins", "dict")},
               [](const Call &c) { return delegate(c, "spark_true_pos_rate", "positive_outcome_label"); });
    registered("individual_fairness", {"", {arg("data"), arg("pred"), star("args"), starstar("kwargs")}},
               spark_individual_fairness, unchecked);
    registered("metric_diff",
               {"",
                {arg("metric").ann(M["Callable"]), arg("pred").ann(str), arg("label").ann(str), arg("protected").ann(str),
                 arg("data").ann(frame), arg("privileged").ann(str), arg("unprivileged").ann(str),
                 arg("positive_outcome_label").ann(str), arg("negative_outcome_label").ann(str), star("args"),
                 starstar("kwargs")},
                nullptr,
                native::import("builtins", "float")},
               spark_metric_diff, unchecked);
}

}  // namespace spark

// spark.metrics: accuracy and fairness metrics on Spark frames, each
// registered with the host for the Spark frame type.
#include "frames.h"
#include "modules.h"

namespace spark {
namespace {

// Computes accuracy and fairness metrics as shares of rows, by averaging a 1-or-0 column in Spark
// and rounding the result. init_metrics attaches M to the module, fills in its imports and then
// registers the calculations. The accuracy, parity and true-rate calculations go straight through
// rate, while the odds and opportunity ones look up a true-rate function in M at call time.
// metric_diff takes a metric as an argument, runs it on a privileged and an unprivileged group and
// subtracts the two results.
native::Namespace M("spark.metrics");

using native::arg;
using native::star;
using native::starstar;

// The share of the rows of `frame` on which `condition` holds, rounded to 2
// places by the interpreter's round; NaN when the frame has no rows.
py::object rate(const Frame &frame, const Col &condition) {
    // A comparison with a null in it is not true, so such a row falls to otherwise(0): it lowers
    // the share and still counts as a row. With 2 matches in 3 rows the average is 0.666..., which
    // rounds to 0.67.
    py::object share = first_value(frame.attr("select")(F("avg")(F("when")(condition, 1).attr("otherwise")(0))));
    // Spark's avg over no rows is null, which arrives here as None; round would raise a TypeError
    // on it.
    if (share.is_none()) return nan();
    return native::builtin("round")(share, 2);
}

// The rate among the rows whose label is `outcome`.
py::object rate_among_labels(py::object pred, py::object label, py::object outcome, Frame data) {
    // Rows with a null label are dropped here too, since a filter keeps only rows whose condition
    // is true. If no row carries the outcome, the subset is empty and rate gives NaN.
    Frame subset = data.attr("filter")(column(label) == F("lit")(outcome));
    return rate(subset, subset[pred] == subset[label]);
}

// The calculation `name` that calls the module's current binding of a rate
// (the registered object) with its four arguments by keyword.
auto delegating(const char *name, const char *rate, const char *outcome_keyword) {
    // The lambda copies the three pointers, not the text, so the names must outlive the registered
    // function; the callers pass string literals, which do.
    return [=](py::object pred, py::object label, py::object outcome, py::object data) {
        require_frame(data, "data", name);
        // The outcome keyword varies because the two rates name that parameter differently:
        // positive_outcome_label for one, negative_outcome_label for the other.
        return M[rate](**native::kw({{"pred", pred}, {"label", label}, {outcome_keyword, outcome}, {"data", data}}));
    };
}

py::object metric_diff(py::object metric, py::object pred, py::object label, py::object protected_name, Frame data,
                       py::object privileged, py::object unprivileged, py::object positive_outcome_label,
                       py::object negative_outcome_label) {
    // Decided on the metric's name alone and before the frame check, so this metric gives NaN
    // whatever data holds.
    if (py::object(metric.attr("__name__")).equal(py::str("individual_fairness_cf"))) return nan();
    require_frame(data, "data", "spark_metric_diff");
    Col protected_column = column(protected_name);
    // Rows whose protected value is in neither list, or is null, belong to neither group and do
    // not affect the result.
    py::object priv_data = data.attr("filter")(protected_column.attr("isin")(privileged));
    py::object unpriv_data = data.attr("filter")(protected_column.attr("isin")(unprivileged));

    auto evaluate = [&](py::object group) {
        // Both outcome labels are passed whatever the metric needs. The metrics registered below
        // declare **kwargs, so the true positive rate, for instance, accepts
        // negative_outcome_label and ignores it.
        py::object result = metric(**native::kw({{"data", group},
                                                 {"pred", pred},
                                                 {"label", label},
                                                 {"positive_outcome_label", positive_outcome_label},
                                                 {"negative_outcome_label", negative_outcome_label}}));
        // The metric must return a mapping that holds its value under its own __name__; a bare
        // number would fail on this lookup.
        return py::object(result[metric.attr("__name__")]);
    };
    py::object res_priv = evaluate(priv_data);
    py::object res_unpriv = evaluate(unpriv_data);
    // Only a zero for the unprivileged group gives NaN. Otherwise the sign shows the direction:
    // 0.75 privileged against 0.5 unprivileged gives 0.25, and 0 against 0.4 gives -0.4. A NaN
    // from either group is not equal to 0 and carries through the subtraction.
    if (res_unpriv.equal(py::int_(0))) return nan();
    return res_priv - res_unpriv;
}

}  // namespace

void init_metrics(py::module_ &m) {
    M.attach(m);
    m.attr("__doc__") = "\nMetric calculations for spark dataframes\n";
    native::imports(m, {
        {"math"},
        {"typing", {"Any", "Callable"}},
        {"tovaq.calculation_handlers", {"proxy_calculation_for_type"}},
        {"pyspark.sql.dataframe", {{"DataFrame", "SparkDataframe"}}},
        {"pyspark.sql.functions", {"col", "lit", "avg", {"when", "spark_when"}}},
    });

    // Any and SparkDataframe are read back from the module, so the imports above have to run
    // first.
    py::object str = native::builtin("str"), Any = m.attr("Any"), frame = m.attr("SparkDataframe");
    // The lambda takes three of the four declared parameters. A trailing **kwargs may be left out
    // of an implementation, so extra keywords are accepted by the signature and never reach the
    // C++ code.
    calculation(m, "accuracy",
                {"spark_accuracy", {arg("pred").ann(str), arg("label").ann(str), arg("data").ann(frame), starstar("kwargs")}},
                [](py::object pred, py::object label, Frame data) {
                    require_frame(data, "data", "spark_accuracy");
                    return rate(data, data[pred] == data[label]);
                });
    calculation(m, "true_pos_rate",
                {"spark_true_pos_rate",
                 {arg("pred").ann(str), arg("label").ann(str), arg("positive_outcome_label").ann(str), arg("data").ann(frame),
                  starstar("kwargs")}},
                [](py::object pred, py::object label, py::object positive_outcome_label, Frame data) {
                    require_frame(data, "data", "spark_true_pos_rate");
                    return rate_among_labels(pred, label, positive_outcome_label, data);
                });
    // Uses the same helper as the true positive rate with the other label: the share of negatively
    // labelled rows that were also predicted negative.
    calculation(m, "true_neg_rate",
                {"spark_true_neg_rate",
                 {arg("pred").ann(str), arg("label").ann(str), arg("negative_outcome_label").ann(str), arg("data").ann(frame),
                  starstar("kwargs")}},
                [](py::object pred, py::object label, py::object negative_outcome_label, Frame data) {
                    require_frame(data, "data", "spark_true_neg_rate");
                    return rate_among_labels(pred, label, negative_outcome_label, data);
                });
    // Needs no label column, and the denominator is the whole frame: 30 positive predictions in
    // 120 rows give 0.25.
    calculation(m, "demographic_parity",
                {"spark_demographic_parity",
                 {arg("pred").ann(str), arg("positive_outcome_label").ann(Any), arg("data").ann(frame), starstar("kwargs")},
                 "Demographic parity = nr of predicted positive labels /\nnr of predictions"},
                [](py::object pred, py::object positive_outcome_label, Frame data) {
                    require_frame(data, "data", "spark_demographic_parity");
                    return rate(data, data[pred] == F("lit")(positive_outcome_label));
                });
    // The second name given to delegating has to match the name under which the rate is bound in
    // the module, or the lookup fails when the metric is called, not at import.
    calculation(m, "equal_odds_tpr",
                {"spark_equal_odds_tpr",
                 {arg("pred").ann(str), arg("label").ann(str), arg("positive_outcome_label").ann(Any), arg("data").ann(frame),
                  starstar("kwargs")}},
                delegating("spark_equal_odds_tpr", "spark_true_pos_rate", "positive_outcome_label"));
    calculation(m, "equal_odds_tnr",
                {"spark_equal_odds_tnr",
                 {arg("pred").ann(str), arg("label").ann(str), arg("negative_outcome_label").ann(Any), arg("data").ann(frame),
                  starstar("kwargs")}},
                delegating("spark_equal_odds_tnr", "spark_true_neg_rate", "negative_outcome_label"));
    calculation(m, "equal_opportunity",
                {"spark_equal_opportunity",
                 {arg("pred").ann(str), arg("label").ann(str), arg("positive_outcome_label").ann(Any), arg("data").ann(frame),
                  starstar("kwargs")},
                 "Equal opportunity metric is the same as true_pos_rate",
                 native::builtin("dict")},
                delegating("spark_equal_opportunity", "spark_true_pos_rate", "positive_outcome_label"));
    // Registered so that the name exists and can be called, but a call that binds data and pred
    // ends in NotImplementedError.
    calculation(m, "individual_fairness", {"spark_individual_fairness", {arg("data"), arg("pred"), star("args"), starstar("kwargs")}},
                [](py::object, py::object) -> py::object {
                    native::raise(PyExc_NotImplementedError, "Individual fairness not implemented for spark datasets.");
                });
    // Arguments reach metric_diff by position, so its nine parameters must stay in the order
    // declared here. The null doc only fills its place so that float lands in the return
    // annotation.
    calculation(m, "metric_diff",
                {"spark_metric_diff",
                 {arg("metric").ann(m.attr("Callable")), arg("pred").ann(str), arg("label").ann(str), arg("protected").ann(str),
                  arg("data").ann(frame), arg("privileged").ann(str), arg("unprivileged").ann(str),
                  arg("positive_outcome_label").ann(str), arg("negative_outcome_label").ann(str), star("args"),
                  starstar("kwargs")},
                 nullptr,
                 native::builtin("float")},
                metric_diff);
}

}  // namespace spark

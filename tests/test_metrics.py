"""Accuracy and fairness rates, their delegations and the metric difference between groups."""
import math

import pytest
from pyspark.errors import AnalysisException
from pyspark.sql.dataframe import DataFrame

import spark.metrics as metrics
from tovaq import registry

RATES = ["spark_accuracy", "spark_true_pos_rate", "spark_true_neg_rate", "spark_demographic_parity"]


def frame(session, rows, schema="pred string, label string"):
    return session.createDataFrame(rows, schema)


def hits_frame(session, name, hits, total):
    """A frame on which the rate `name` (outcomes "y"/"n") counts `hits` of `total` rows."""
    if name == "spark_accuracy":
        rows = [("y", "y")] * hits + [("n", "y")] * (total - hits)
    elif name == "spark_true_pos_rate":
        # rows labelled "n" must not be counted, whatever their prediction
        rows = [("y", "y")] * hits + [("n", "y")] * (total - hits) + [("n", "n"), ("y", "n"), ("n", "n")]
    elif name == "spark_true_neg_rate":
        rows = [("n", "n")] * hits + [("y", "n")] * (total - hits) + [("y", "y"), ("n", "y"), ("y", "y")]
    else:
        # prediction "y" with a different label: accuracy would be 0 here
        rows = [("y", "n")] * hits + [("n", "y")] * (total - hits)
    return frame(session, rows)


def call_rate(name, data, **extra):
    arguments = {"pred": "pred", "data": data}
    if name != "spark_demographic_parity":
        arguments["label"] = "label"
    if name in ("spark_true_pos_rate", "spark_demographic_parity"):
        arguments["positive_outcome_label"] = "y"
    if name == "spark_true_neg_rate":
        arguments["negative_outcome_label"] = "n"
    arguments.update(extra)
    return getattr(metrics, name)(**arguments)


# ---------------------------------------------------------------- registrations


CALCULATIONS = [
    "accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity", "equal_odds_tpr", "equal_odds_tnr",
    "equal_opportunity", "individual_fairness", "metric_diff",
]


def test_nine_calculations_registered_in_order_as_the_undecorated_functions():
    ours = [r for r in registry.registrations if r.kind == "calculation" and r.name in CALCULATIONS]
    assert [r.name for r in ours] == CALCULATIONS
    for record in ours:
        bound = getattr(metrics, "spark_" + record.name)
        assert record.frame_type is DataFrame
        assert bound.__wrapped__ is record.function
        assert record.function.__name__ == "spark_" + record.name
        assert record.function.__module__ == "spark.metrics"


# ---------------------------------------------------------------- rates


@pytest.mark.parametrize("name", RATES)
@pytest.mark.parametrize(
    "hits, total, expected",
    # the interpreter's round, ties to even on the stored float: the engine's round would give 0.13 and 0.63
    [(1, 8, 0.12), (3, 8, 0.38), (5, 8, 0.62), (2, 3, 0.67), (0, 4, 0.0), (4, 4, 1.0)],
)
def test_rate_values_rounded_by_the_interpreter(session, name, hits, total, expected):
    value = call_rate(name, hits_frame(session, name, hits, total))
    assert type(value) is float
    assert value == expected


@pytest.mark.parametrize("name", RATES)
def test_rate_of_an_empty_frame_is_nan(session, name):
    assert math.isnan(call_rate(name, frame(session, [])))


@pytest.mark.parametrize(
    "name, rows",
    [
        ("spark_true_pos_rate", [("y", "n"), ("n", "n"), ("y", None)]),
        ("spark_true_neg_rate", [("n", "y"), ("y", "y"), ("n", None)]),
    ],
)
def test_rate_without_a_row_of_the_outcome_is_nan(session, name, rows):
    assert math.isnan(call_rate(name, frame(session, rows)))


@pytest.mark.parametrize(
    "name, rows, expected",
    [
        # a null prediction is wrong and stays in the denominator
        ("spark_accuracy", [("y", "y"), (None, "y")], 0.5),
        ("spark_accuracy", [("y", "y"), ("y", None), (None, None)], 0.33),
        ("spark_true_pos_rate", [("y", "y"), (None, "y"), ("y", None), ("n", None)], 0.5),
        ("spark_true_neg_rate", [("n", "n"), ("y", "n"), (None, "n"), ("n", None)], 0.33),
        ("spark_demographic_parity", [("y", "y"), (None, "y"), ("n", None)], 0.33),
    ],
)
def test_null_values(session, name, rows, expected):
    assert call_rate(name, frame(session, rows)) == expected


def test_outcome_of_none_selects_no_row(session):
    data = frame(session, [("y", "y"), ("n", None)])
    assert math.isnan(metrics.spark_true_pos_rate(pred="pred", label="label", positive_outcome_label=None, data=data))
    assert metrics.spark_demographic_parity(pred="pred", positive_outcome_label=None, data=data) == 0.0


def test_outcome_compared_as_an_engine_literal(session):
    data = frame(session, [(1, 1), (0, 1), (1, 0), (1, 1)], "pred int, label int")
    assert metrics.spark_true_pos_rate(pred="pred", label="label", positive_outcome_label=1, data=data) == 0.67
    assert metrics.spark_demographic_parity(pred="pred", positive_outcome_label=1, data=data) == 0.75


@pytest.mark.parametrize("name", RATES)
def test_extra_keyword_arguments_are_ignored(session, name):
    data = hits_frame(session, name, 3, 8)
    other_outcome = {"positive_outcome_label": "n"} if name == "spark_true_neg_rate" else {"negative_outcome_label": "y"}
    assert call_rate(name, data, **other_outcome, foo=None) == 0.38


def test_positional_arguments_in_parameter_order(session):
    data = hits_frame(session, "spark_true_pos_rate", 5, 8)
    assert metrics.spark_true_pos_rate("pred", "label", "y", data) == 0.62


@pytest.mark.parametrize(
    "pred, label",
    [("p.x", "l y"), ("p`x", "l``y"), ("a.b.c", "`q`")],
)
def test_column_names_are_taken_as_single_names(session, pred, label):
    data = session.createDataFrame(
        [("y", "y", "a"), ("n", "y", "b"), ("y", "n", "a"), ("y", "y", "b")],
        ["p", "l", "g.r"],
    ).toDF(pred, label, "g.r")
    assert metrics.spark_accuracy(pred=pred, label=label, data=data) == 0.5
    assert metrics.spark_true_pos_rate(pred=pred, label=label, positive_outcome_label="y", data=data) == 0.67
    assert metrics.spark_true_neg_rate(pred=pred, label=label, negative_outcome_label="n", data=data) == 0.0
    assert metrics.spark_demographic_parity(pred=pred, positive_outcome_label="y", data=data) == 0.75
    diff = metrics.spark_metric_diff(host_metric("accuracy"), pred, label, "g.r", data, "b", "a", "y", "n")
    assert diff == pytest.approx(0.0)


@pytest.mark.parametrize("name", ["spark_accuracy", "spark_true_pos_rate", "spark_demographic_parity"])
def test_missing_column_passes_the_engine_error(session, name):
    data = frame(session, [("y", "y")], "prediction string, label string")
    with pytest.raises(AnalysisException):
        call_rate(name, data)


def test_called_through_the_host(session):
    data = hits_frame(session, "spark_true_pos_rate", 1, 8)
    assert registry.calculate("true_pos_rate", data, pred="pred", label="label", positive_outcome_label="y") == 0.12
    assert registry.calculate("accuracy", hits_frame(session, "spark_accuracy", 5, 8), pred="pred", label="label") == 0.62


@pytest.mark.quiet
def test_no_console_output(session):
    data = hits_frame(session, "spark_accuracy", 3, 8)
    for name in RATES:
        call_rate(name, data)
    metrics.spark_metric_diff(host_metric("accuracy"), "pred", "label", "label", data, "y", "n", "y", "n")


# ---------------------------------------------------------------- delegating metrics

DELEGATES = [
    ("spark_equal_odds_tpr", "spark_true_pos_rate", "positive_outcome_label", "y"),
    ("spark_equal_opportunity", "spark_true_pos_rate", "positive_outcome_label", "y"),
    ("spark_equal_odds_tnr", "spark_true_neg_rate", "negative_outcome_label", "n"),
]


@pytest.mark.parametrize("name, target, outcome, value", DELEGATES)
def test_delegate_gives_the_registered_rate(session, name, target, outcome, value):
    data = hits_frame(session, target, 5, 8)
    arguments = {"pred": "pred", "label": "label", outcome: value, "data": data}
    expected = getattr(metrics, target)(**arguments)
    assert expected == 0.62
    assert getattr(metrics, name)(**arguments) == expected
    assert getattr(metrics, name)("pred", "label", value, data) == expected


@pytest.mark.parametrize("name, target, outcome, value", DELEGATES)
def test_delegate_looks_the_binding_up_at_call_time_and_passes_four_keywords(
    session, monkeypatch, name, target, outcome, value
):
    calls = []
    result = object()

    def rate(*args, **kwargs):
        calls.append((args, list(kwargs.items())))
        return result

    monkeypatch.setattr(metrics, target, rate)
    data = frame(session, [("y", "y")])
    # positional call, with extra keywords that are not passed on
    other_outcome = "positive_outcome_label" if outcome == "negative_outcome_label" else "negative_outcome_label"
    assert getattr(metrics, name)("p", "l", value, data, **{other_outcome: "x"}, other=1) is result
    assert calls == [((), [("pred", "p"), ("label", "l"), (outcome, value), ("data", data)])]


def test_delegate_passes_the_rate_error(session, monkeypatch):
    def rate(**kwargs):
        raise KeyError("from the rate")

    monkeypatch.setattr(metrics, "spark_true_neg_rate", rate)
    with pytest.raises(KeyError, match="from the rate"):
        metrics.spark_equal_odds_tnr(pred="p", label="l", negative_outcome_label=0, data=frame(session, []))


# ---------------------------------------------------------------- individual fairness


@pytest.mark.parametrize(
    "args, kwargs",
    [((None, None), {}), ((), {"data": None, "pred": None}), ((object(), "p", 1, 2), {"label": "l"})],
)
def test_individual_fairness_refuses(args, kwargs):
    with pytest.raises(NotImplementedError) as caught:
        metrics.spark_individual_fairness(*args, **kwargs)
    assert str(caught.value) == "Individual fairness not implemented for spark datasets."
    assert type(caught.value) is NotImplementedError


def test_individual_fairness_through_the_host(session):
    with pytest.raises(NotImplementedError, match="^Individual fairness not implemented for spark datasets.$"):
        registry.calculate("individual_fairness", frame(session, []), pred="pred")


# ---------------------------------------------------------------- metric difference


def host_metric(name, rate="spark_accuracy"):
    """A metric as the host hands it in: a callable returning {its __name__: value}."""

    def metric(data, pred, label, positive_outcome_label, negative_outcome_label):
        arguments = {"pred": pred, "label": label, "data": data}
        if rate == "spark_true_pos_rate":
            arguments["positive_outcome_label"] = positive_outcome_label
        return {name: getattr(metrics, rate)(**arguments)}

    metric.__name__ = name
    return metric


class Recorded:
    """A metric returning given values in turn and recording each call's keywords and rows."""

    def __init__(self, *values, name="recorded"):
        self.values = list(values)
        self.calls = []
        self.name = name
        self.name_reads = 0

    @property
    def __name__(self):
        self.name_reads += 1
        return self.name

    def __call__(self, *args, **kwargs):
        rows = None
        if isinstance(kwargs.get("data"), DataFrame):
            rows = sorted(tuple(r) for r in kwargs["data"].collect())
        self.calls.append((args, list(kwargs), rows))
        return {self.name: self.values.pop(0)}


def groups_frame(session):
    return session.createDataFrame(
        [("y", "y", "a"), ("y", "y", "a"), ("y", "y", "a"), ("y", "y", "a"), ("n", "y", "a"),
         ("y", "y", "b"), ("n", "y", "b"), ("y", "n", None), ("n", "n", "c")],
        "pred string, label string, grp string",
    )


def diff(metric, data, privileged="a", unprivileged="b", *args, **kwargs):
    return metrics.spark_metric_diff(metric, "pred", "label", "grp", data, privileged, unprivileged, "y", "n", *args, **kwargs)


def test_metric_diff_with_a_host_style_metric(session):
    data = groups_frame(session)
    # privileged a: 4 of 5 right, 0.8; unprivileged b: 1 of 2, 0.5
    assert diff(host_metric("accuracy"), data) == pytest.approx(0.3)
    assert diff(host_metric("accuracy"), data, "b", "a") == pytest.approx(-0.3)
    assert diff(host_metric("true_pos_rate", "spark_true_pos_rate"), data) == pytest.approx(0.3)


def test_metric_diff_through_the_host(session):
    value = registry.calculate(
        "metric_diff", groups_frame(session), metric=host_metric("accuracy"), pred="pred", label="label",
        protected="grp", privileged="a", unprivileged="b", positive_outcome_label="y", negative_outcome_label="n",
    )
    assert value == pytest.approx(0.3)


def test_metric_diff_calls_privileged_first_with_five_keywords(session):
    metric = Recorded(0.8, 0.5)
    value = diff(metric, groups_frame(session), "a", "b", "extra positional", extra="keyword")
    assert value == pytest.approx(0.3)
    keywords = ["data", "pred", "label", "positive_outcome_label", "negative_outcome_label"]
    assert [(args, names) for args, names, _ in metric.calls] == [((), keywords), ((), keywords)]
    privileged_rows, unprivileged_rows = (rows for _, _, rows in metric.calls)
    assert {row[2] for row in privileged_rows} == {"a"} and len(privileged_rows) == 5
    assert {row[2] for row in unprivileged_rows} == {"b"} and len(unprivileged_rows) == 2
    # read once before anything else and once after each call
    assert metric.name_reads == 3


def test_metric_diff_passes_other_values_through(session):
    seen = []

    def metric(**kwargs):
        seen.append({k: v for k, v in kwargs.items() if k != "data"})
        return {"metric": 1}

    metrics.spark_metric_diff(metric, "P", "L", "grp", groups_frame(session), "a", "b", 7, [0])
    assert seen == [{"pred": "P", "label": "L", "positive_outcome_label": 7, "negative_outcome_label": [0]}] * 2


@pytest.mark.parametrize(
    "privileged, unprivileged, sizes",
    [
        (["a", "c"], "b", (6, 2)),  # a list selects rows having either value
        ("a", "a", (5, 5)),  # a value in both groups puts its rows in both
        ("x", "b", (0, 2)),
    ],
)
def test_metric_diff_groups(session, privileged, unprivileged, sizes):
    metric = Recorded(1.0, 0.25)
    assert diff(metric, groups_frame(session), privileged, unprivileged) == 0.75
    assert tuple(len(rows) for _, _, rows in metric.calls) == sizes
    # rows whose protected value is null are in neither group
    assert all(row[2] is not None for _, _, rows in metric.calls for row in rows)


@pytest.mark.parametrize(
    "privileged_value, unprivileged_value",
    [(0.7, 0), (0.7, 0.0), (0.7, False), (0, 0), (0.7, math.nan), (math.nan, 0.5)],
)
def test_metric_diff_nan_results(session, privileged_value, unprivileged_value):
    metric = Recorded(privileged_value, unprivileged_value)
    assert math.isnan(diff(metric, groups_frame(session)))
    assert len(metric.calls) == 2


def test_metric_diff_is_a_plain_difference(session):
    assert diff(Recorded(0.25, 0.5), groups_frame(session)) == -0.25
    assert diff(Recorded(3, 2), groups_frame(session)) == 1
    # the interpreter's subtraction: int.__sub__ alone gives NotImplemented for a float
    assert diff(Recorded(3, 0.5), groups_frame(session)) == 2.5


def test_metric_diff_of_individual_fairness_cf_is_nan_without_a_call():
    metric = Recorded(1.0, 0.5, name="individual_fairness_cf")
    assert math.isnan(metrics.spark_metric_diff(metric, "p", "l", "g", None, "a", "b", 1, 0))
    assert metric.calls == [] and metric.name_reads == 1


def test_metric_diff_of_a_bare_number_fails_at_the_subscript(session):
    def metric(**kwargs):
        return 0.5

    with pytest.raises(TypeError, match="^'float' object is not subscriptable$"):
        diff(metric, groups_frame(session))


def test_metric_diff_errors_pass_unchanged(session):
    class Nameless:
        def __call__(self, **kwargs):
            return {}

    with pytest.raises(AttributeError):
        diff(Nameless(), groups_frame(session))
    def metric(**kwargs):
        return {"another name": 1.0}

    with pytest.raises(KeyError, match="^'metric'$"):
        diff(metric, groups_frame(session))
    with pytest.raises(AnalysisException):
        metrics.spark_metric_diff(host_metric("accuracy"), "pred", "label", "missing", groups_frame(session), "a", "b", "y", "n")

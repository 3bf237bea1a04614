"""Integrity checks: column ordering, duplicate rows and missing ids, returned as pandas row iterators."""
import datetime

import pandas as pd
import pytest
from pyspark.errors import AnalysisException

from spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

D = datetime.date
# A space and a percent sign in names: references are quoted and the identifier format escapes "%".
SCHEMA = "`cust id` string, region string, start int, end int, kind string, `share%` double, day date, pred int, label int"
NAMES = ["cust id", "region", "start", "end", "kind", "share%", "day", "pred", "label"]
FEATURES = NAMES[:-1]
ALL_FEATURES = NAMES[:-2]  # the prediction is restricted

TRAINING = [
    ("c1", "EU", 1, 5, "x", 0.5, D(2024, 1, 1), 0, 0),
    ("c2", "EU", 7, 3, "y", 0.5, D(2024, 1, 2), 1, 1),  # start > end
    ("c3", "US", 4, 4, "x", 1.5, D(2024, 1, 3), 0, 1),  # equal: no violation
    ("c4", None, 9, None, "y", 2.0, D(2024, 1, 4), 1, 0),  # null end: no violation
    (None, "US", 8, 2, "x", 2.5, D(2024, 1, 5), 0, 0),  # start > end, missing id
    ("c7", "US", 2, 3, "z", 0.5, D(2024, 1, 7), 0, 1),  # duplicate of a testing row
]
VALIDATION = [
    ("c6", "EU", 6, 1, None, 1.0, D(2024, 1, 6), 1, 1),  # start > end
    ("c9", None, 3, 4, None, 1.0, None, 0, 0),  # duplicate pair holding nulls
    ("c9", None, 3, 4, None, 1.0, None, 1, 1),
]
TESTING = [
    ("c7", "US", 2, 3, "z", 0.5, D(2024, 1, 7), 1, 0),
    (None, None, 5, 5, "x", 3.0, D(2024, 1, 8), 0, 0),  # missing id
]
ROWS = TRAINING + VALIDATION + TESTING


def as_dict(row):
    return dict(zip(NAMES, row))


def render(value):
    """A value as the engine's format_string writes it for %s."""
    if value is None:
        return "null"
    if isinstance(value, D):
        return str((value - D(1970, 1, 1)).days)  # the engine writes a date for %s as its day number
    return str(value)


def identifier(row, names):
    if not names:
        return None
    return "|".join(f"{name}={render(row[name])}" for name in names)


def plain(value):
    if pd.isna(value):
        return None
    return value.item() if hasattr(value, "item") else value


def records(result):
    """The items of a check, each checked to be (int, Series), as (label, dict) pairs."""
    items = list(result)
    for label, series in items:
        assert type(label) is int and isinstance(series, pd.Series)
    return [(label, {name: plain(v) for name, v in series.items()}) for label, series in items]


def columns_of(result_items):
    return [list(series.index) for _, series in result_items]


@pytest.fixture(scope="module")
def frames(session):
    return tuple(session.createDataFrame(rows, SCHEMA) for rows in (TRAINING, VALIDATION, TESTING))


def make_dataset(frames, **changes):
    training, validation, testing = frames
    kwargs = dict(training_data=training, validation_data=validation, testing_data=testing,
                  feature_names=list(FEATURES), categorical_features=["kind", "pred"],
                  continuous_features=["start", "end", "share%"], id_features=["cust id", "region"],
                  date_features=["day"], target_name="label", prediction_name="pred")
    kwargs.update(changes)
    return BaseSparkDatasetMixin(**kwargs)


@pytest.fixture(scope="module")
def ds(frames):
    return make_dataset(frames)


def canonical(value):
    """Numbers as floats: pandas holds an integer column with nulls as floats."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    return value


def unordered(items):
    return sorted(repr(sorted((k, canonical(v)) for k, v in d.items())) for _, d in items)


# ----------------------------------------------------------- column ordering


def ordering_violations(lt, gt):
    return [as_dict(r) for r in ROWS if r[NAMES.index(lt)] is not None and r[NAMES.index(gt)] is not None
            and r[NAMES.index(lt)] > r[NAMES.index(gt)]]


@pytest.mark.parametrize(
    "ids, identifying, extra_columns",
    [
        (None, ["cust id", "region"], ["cust id", "region"]),
        (("region",), ["region"], ["region"]),
        (("region", "cust id"), ["region", "cust id"], ["region", "cust id"]),
        ((), ["cust id", "day", "kind", "region", "share%"], []),
    ],
)
def test_column_ordering_reports_strictly_greater_lower_bounds(ds, ids, identifying, extra_columns):
    items = list(ds.check_column_ordering_violations("end", "start", ids))
    result = records(items)
    expected_columns = ["order_violation_id", "start", "end"] + extra_columns
    assert all(columns == expected_columns for columns in columns_of(items))
    assert [label for label, _ in result] == list(range(len(result)))
    expected = [{"order_violation_id": identifier(row, identifying), **{n: row[n] for n in expected_columns[1:]}}
                for row in ordering_violations("start", "end")]
    assert unordered(result) == unordered(enumerate(expected))
    assert len(result) == 3


def test_column_ordering_identifier_texts(ds):
    ids = {d["order_violation_id"] for _, d in records(ds.check_column_ordering_violations("end", "start"))}
    assert ids == {"cust id=c2|region=EU", "cust id=null|region=US", "cust id=c6|region=EU"}
    names = {d["order_violation_id"] for _, d in records(ds.check_column_ordering_violations("end", "start", ()))}
    # a "%" in a name stays as it is in the identifier
    assert "cust id=c2|day=19724|kind=y|region=EU|share%=0.5" in names


def test_column_ordering_with_the_target_as_either_bound(ds):
    above = records(ds.check_column_ordering_violations("label", "start", ()))
    assert sorted(d["start"] for _, d in above) == sorted(r[2] for r in ROWS if r[2] > r[8])
    below = records(ds.check_column_ordering_violations("start", "label", ()))
    assert below == []


@pytest.mark.parametrize(
    "gt, lt, ids, message",
    [
        ("nothing", "start", None, "Feature or target nothing does not exist."),
        ("nothing", "other", None, "Feature or target nothing does not exist."),
        ("end", "other", None, "Feature or target other does not exist."),
        ("pred", "start", None, "Feature or target pred does not exist."),
        ("end", "pred", None, "Feature or target pred does not exist."),
        ("end", "start", ("region", "kind"), "kind is not a valid id feature."),
        ("end", "start", ("region", "kind", "other"), "kind is not a valid id feature."),
        ("end", "start", ("label",), "label is not a valid id feature."),
    ],
)
def test_column_ordering_refusals(ds, gt, lt, ids, message):
    with pytest.raises(ValueError) as raised:
        ds.check_column_ordering_violations(gt, lt, ids)
    assert str(raised.value) == message


def test_column_ordering_without_other_features_has_null_identifiers(session):
    frame = session.createDataFrame([(1, 0, 0), (0, 1, 1), (2, 1, 0)], "low int, high int, y int")
    ds = BaseSparkDatasetMixin(training_data=frame, feature_names=["low", "high"],
                               continuous_features=["low", "high"], target_name="y")
    result = records(ds.check_column_ordering_violations(gt_feature="high", lt_feature="low"))
    assert unordered(result) == unordered(enumerate(
        [{"order_violation_id": None, "low": 1, "high": 0}, {"order_violation_id": None, "low": 2, "high": 1}]))


def test_no_violation_gives_an_empty_iterator(ds):
    assert list(ds.check_column_ordering_violations("share%", "share%")) == []
    assert list(ds.check_column_ordering_violations("start", "end", ())) != []


# -------------------------------------------------------------- duplicates


def duplicates(subset):
    key = lambda row: tuple(row[n] for n in subset)
    counts = {}
    for row in map(as_dict, ROWS):
        counts[key(row)] = counts.get(key(row), 0) + 1
    return [row for row in map(as_dict, ROWS) if counts[key(row)] > 1]


def sort_key(subset):
    # ascending, nulls first
    return lambda row: tuple((row[n] is not None, row[n] if row[n] is not None else 0) for n in subset)


@pytest.mark.parametrize(
    "subset, ids, compared, identifying",
    [
        (None, None, ["start", "end", "kind", "share%", "day"], ["cust id", "region"]),
        (None, ("region",), ["cust id", "start", "end", "kind", "share%", "day"], ["region"]),
        (None, (), ALL_FEATURES, []),
        (("kind",), (), ["kind"], ["cust id", "day", "end", "region", "share%", "start"]),
        (("share%", "region", "share%"), ("cust id",), ["share%", "region"], ["cust id"]),
        (("start", "end"), None, ["start", "end"], ["cust id", "region"]),
    ],
)
def test_duplicate_rows(ds, subset, ids, compared, identifying):
    items = list(ds.check_duplicate_row_violations(subset, ids))
    result = records(items)
    assert all(columns == ALL_FEATURES + ["duplicate_record_id"] for columns in columns_of(items))
    expected = [{**{n: row[n] for n in ALL_FEATURES}, "duplicate_record_id": identifier(row, identifying)}
                for row in duplicates(compared)]
    assert unordered(result) == unordered(enumerate(expected))
    # sorted ascending by the compared columns
    got = [d for _, d in result]
    assert got == sorted(got, key=sort_key(compared))
    assert [label for label, _ in result] == list(range(len(expected)))


def test_duplicates_across_splits_and_with_nulls_are_reported(ds):
    found = records(ds.check_duplicate_row_violations())
    ids = sorted(d["duplicate_record_id"] for _, d in found)
    # c7 is once in training and once in testing; the c9 pair holds nulls in region, kind and day
    assert ids == ["cust id=c7|region=US", "cust id=c7|region=US", "cust id=c9|region=null", "cust id=c9|region=null"]


def test_a_group_of_three_gives_three_records(session):
    frame = session.createDataFrame([("a", 1), ("a", 0), ("a", 1), ("b", 0), (None, 1)], "k string, y int")
    ds = BaseSparkDatasetMixin(training_data=frame, feature_names=["k"], categorical_features=["k"], target_name="y")
    assert records(ds.check_duplicate_row_violations()) == [
        (i, {"k": "a", "duplicate_record_id": None}) for i in range(3)]


def test_duplicate_identifier_escapes_a_percent_sign(ds):
    found = records(ds.check_duplicate_row_violations(("cust id", "region", "start", "end", "kind", "day"), ()))
    assert sorted(d["duplicate_record_id"] for _, d in found) == ["share%=0.5", "share%=0.5", "share%=1.0",
                                                                  "share%=1.0"]


@pytest.mark.parametrize(
    "subset, ids, message",
    [
        (None, ("kind",), "kind is not a valid id feature."),
        (None, ("region", "label", "kind"), "label is not a valid id feature."),
        ((), None, "No columns to compare for duplicate rows: the subset of features is empty."),
        ((), ("other",), "other is not a valid id feature."),
    ],
)
def test_duplicate_refusals(ds, subset, ids, message):
    with pytest.raises(ValueError) as raised:
        ds.check_duplicate_row_violations(duplicate_features_subset=subset, ids=ids)
    assert str(raised.value) == message


def test_duplicates_when_every_feature_is_an_id(session):
    frame = session.createDataFrame([("a", "b", 1)], "p string, q string, y int")
    ds = BaseSparkDatasetMixin(training_data=frame, feature_names=["p", "q"], id_features=["p", "q"], target_name="y")
    with pytest.raises(ValueError) as raised:
        ds.check_duplicate_row_violations()
    assert str(raised.value) == "No columns to compare for duplicate rows: the subset of features is empty."


def test_duplicate_subset_name_that_is_no_column_passes_the_engine_error(ds):
    with pytest.raises(AnalysisException):
        list(ds.check_duplicate_row_violations(("nothing",)))


# -------------------------------------------------------------- missing ids


@pytest.mark.parametrize(
    "id_feature, primary_ids, identifying",
    [
        ("cust id", None, ["region"]),
        ("cust id", ["kind", "start"], ["kind", "start"]),
        ("cust id", [], ["day", "end", "kind", "region", "share%", "start"]),
        ("region", None, ["cust id"]),
        ("kind", None, ["cust id", "region"]),
    ],
)
def test_missing_ids(ds, id_feature, primary_ids, identifying):
    items = list(ds.check_missing_ids(id_feature, primary_ids))
    result = records(items)
    assert all(columns == ALL_FEATURES + ["missing_record_id"] for columns in columns_of(items))
    expected = [{**{n: row[n] for n in ALL_FEATURES}, "missing_record_id": identifier(row, identifying)}
                for row in map(as_dict, ROWS) if row[id_feature] is None]
    assert unordered(result) == unordered(enumerate(expected))
    assert len(result) > 0


def test_missing_ids_with_a_single_id_feature_use_every_other_feature(session):
    frame = session.createDataFrame([(None, "x", 2.5, 1), ("k", "y", 1.0, 0)], "key string, `c%` string, v double, y int")
    ds = BaseSparkDatasetMixin(training_data=frame, feature_names=["key", "c%", "v"], id_features=["key"],
                               categorical_features=["c%"], continuous_features=["v"], target_name="y")
    assert records(ds.check_missing_ids("key")) == [(0, {"key": None, "c%": "x", "v": 2.5,
                                                         "missing_record_id": "c%=x|v=2.5"})]


def test_missing_ids_without_a_null_give_nothing(ds):
    assert list(ds.check_missing_ids("start")) == []


def test_missing_ids_of_no_column_pass_the_engine_error(ds):
    with pytest.raises(AnalysisException):
        list(ds.check_missing_ids("nothing"))


# ------------------------------------------------------------- arguments


def test_bad_arguments_raise_ordinary_errors(ds):
    with pytest.raises(ValueError) as raised:
        ds.check_column_ordering_violations(None, "start")
    assert str(raised.value) == "Feature or target None does not exist."
    with pytest.raises(TypeError):
        ds.check_column_ordering_violations("end")
    with pytest.raises(TypeError):
        ds.check_duplicate_row_violations(ids=5)
    with pytest.raises(AnalysisException):
        list(ds.check_missing_ids(None))

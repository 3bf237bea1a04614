"""The histogram of one column of a dataset: value counts, one bucket per whole value, or equal-width buckets."""
import datetime
import decimal

import pytest

from spark.datasets import base_spark_dataset as base
from spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from support import WIDE_RANGES, JobCounter, check_wide_edges, exact_bin_counts

N = 202
COLOURS = ["red"] * 5 + ["blue"] * 3 + ["green"] + [None] * 2
CODES = [0, 0, 0, 1, 1, 10, 10, 10, 10, None]


def make_row(i):
    return (
        COLOURS[i % len(COLOURS)],
        None if i % 7 == 0 else i % 2 == 0,
        datetime.date(2024, 1, 1 + i % 3),
        CODES[i % len(CODES)],
        None if i % 5 == 0 else (i % 40) * 0.25 + 0.1,  # 0.1 .. 9.85, not whole
        float(1 + i % 3),  # 1.0, 2.0, 3.0
        i % 100,
        i % 101,
        7,
        1.5,
        None,
        None,
        decimal.Decimal(2 + i % 2),
        i % 2,
        str(i % 3),
        (i % 4) * 0.3,
        i % 5,
        i % 6,
    )


SCHEMA = (
    "colour string, flag boolean, day date, code int, ratio double, whole double, hundred int, big long, "
    "const int, half double, nulls int, snulls string, m decimal(5,2), `a.b` int, `c d` string, `e``f` double, "
    "pred int, label int"
)
NAMES = ["colour", "flag", "day", "code", "ratio", "whole", "hundred", "big", "const", "half", "nulls", "snulls", "m",
         "a.b", "c d", "e`f", "pred", "label"]
ROWS = [make_row(i) for i in range(N)]
CATEGORICAL = ["colour", "flag", "code", "snulls", "pred"]


def column(name):
    position = NAMES.index(name)
    return [row[position] for row in ROWS]


@pytest.fixture(scope="module")
def ds(session):
    frame = session.createDataFrame(ROWS, SCHEMA)
    training, validation, testing = frame.randomSplit([0.6, 0.2, 0.2], seed=3)
    features = NAMES[:-1]
    return BaseSparkDatasetMixin(
        training_data=training, validation_data=validation, testing_data=testing, feature_names=features,
        # "code" is listed as categorical and "c d" as continuous: the engine type alone picks the path
        categorical_features=CATEGORICAL,
        continuous_features=[n for n in features if n not in CATEGORICAL + ["day"]],
        date_features=["day"], target_name="label", prediction_name="pred")


def value_counts(values):
    counts = {}
    for value in values:
        if value is not None:
            counts[value] = counts.get(value, 0) + 1
    return counts


def binned(values, bins):
    """Equal-width buckets from the minimum to the maximum, the maximum in the last one."""
    present = [v for v in values if v is not None]
    low, high = min(present), max(present)
    step = (high - low) / bins
    counts = [0] * bins
    for v in present:
        counts[min(int(bins * (v - low) / (high - low)), bins - 1)] += 1
    return [str(round(low + i * step, 2)) for i in range(bins + 1)], counts


# ------------------------------------------------------------- categorical


@pytest.mark.parametrize("name, text", [("colour", str), ("flag", str), ("day", str), ("c d", str)])
def test_categorical_path_counts_values_most_frequent_first(ds, name, text):
    result = ds.histogram(name)
    assert type(result) is tuple and len(result) == 2
    labels, counts = result
    expected = value_counts(column(name))
    assert dict(zip(labels, counts)) == {text(k): v for k, v in expected.items()}
    assert list(counts) == sorted(counts, reverse=True)
    assert all(type(label) is str for label in labels)


def test_categorical_labels(ds):
    labels, counts = ds.histogram("colour")
    expected = value_counts(column("colour"))
    assert (labels, list(counts)) == (["red", "blue", "green"], [expected["red"], expected["blue"], expected["green"]])
    assert set(ds.histogram("day")[0]) == {"2024-01-01", "2024-01-02", "2024-01-03"}
    assert set(ds.histogram("flag")[0]) == {"True", "False"}


def test_categorical_column_of_nulls_gives_empty_lists(ds):
    assert ds.histogram("snulls") == ([], [])


# ---------------------------------------------------------------- encoded


@pytest.mark.parametrize("name", ["code", "whole", "hundred", "const", "m", "pred", "label", "a.b"])
def test_encoded_path_has_one_bucket_per_value(ds, name):
    result = ds.histogram(name)
    assert type(result) is list and len(result) == 2
    labels, counts = result
    expected = sorted(value_counts(column(name)).items())
    assert labels == [str(int(value)) for value, _ in expected]
    assert counts == [count for _, count in expected]


def test_encoded_values_unevenly_spaced_keep_their_own_labels(ds):
    # 0, 1 and 10 are not evenly spaced: each still gets its own bucket and label
    assert ds.histogram("code") == [["0", "1", "10"], [62, 40, 80]]
    assert ds.histogram("whole") == [["1", "2", "3"], [68, 67, 67]]
    assert ds.histogram("m") == [["2", "3"], [101, 101]]


def test_constant_whole_column_counts_its_rows(ds):
    assert ds.histogram("const") == [["7"], [N]]


def test_exactly_100_distinct_whole_values_are_encoded(ds):
    labels, counts = ds.histogram("hundred")
    assert labels == [str(i) for i in range(100)]
    assert len(counts) == 100 and sum(counts) == N


@pytest.mark.parametrize("bins", [3, 15, 40])
def test_bins_do_not_change_categorical_or_encoded_results(ds, bins):
    for name in ("colour", "code", "hundred"):
        assert ds.histogram(name, bins) == ds.histogram(name)


def test_numeric_column_of_nulls_gives_empty_lists(ds):
    assert ds.histogram("nulls") == [[], []]


# ----------------------------------------------------------------- binned


@pytest.mark.parametrize("name, bins", [("ratio", 15), ("ratio", 4), ("big", 15), ("big", 1), ("e`f", 3)])
def test_binned_path_labels_edges_and_counts_buckets(ds, name, bins):
    labels, counts = result = ds.histogram(name, bins)
    assert type(result) is list
    assert len(labels) == bins + 1 and len(counts) == bins
    assert (labels, counts) == binned(column(name), bins)


def test_101_distinct_values_are_binned(ds):
    labels, counts = ds.histogram("big")
    assert labels[0] == "0.0" and labels[-1] == "100.0" and len(labels) == 16
    assert sum(counts) == N


def test_binned_labels_round_edges_to_two_places(ds):
    labels, _ = ds.histogram("ratio", 7)
    present = [v for v in column("ratio") if v is not None]
    low, high = min(present), max(present)
    edges = [low + i * (high - low) / 7 for i in range(8)]
    assert any(len(repr(edge).split(".")[1]) > 2 for edge in edges)  # rounding has work to do
    assert labels == [str(round(edge, 2)) for edge in edges]
    assert all(len(label.split(".")[1]) <= 2 for label in labels)


def test_constant_column_that_is_not_whole_counts_its_rows(ds):
    labels, counts = ds.histogram("half", 4)
    assert labels == ["1.5"] * 5
    assert counts == [N, 0, 0, 0]


@pytest.mark.parametrize("bins", [1, 4, 15])
@pytest.mark.parametrize("spark_type, value", [("double", 2.5), ("float", 2.5), ("decimal(4,2)", decimal.Decimal("2.50"))])
def test_constant_column_is_binned_as_the_numeric_histogram_bins_it(session, spark_type, value, bins):
    from spark.utils import computeNumericHistogram

    frame = session.createDataFrame([(value, 7, i % 2) for i in range(6)] + [(None, None, 0)],
                                    f"v {spark_type}, w int, y int")
    dataset = BaseSparkDatasetMixin(training_data=frame, feature_names=["v", "w"], continuous_features=["v", "w"],
                                    target_name="y")
    assert dataset.number_of_samples == 7  # the combined data read once, before the jobs are counted
    with JobCounter(session) as counted:
        labels, counts = dataset.histogram("v", bins)
    edges, expected = computeNumericHistogram(frame.select("v").na.drop(), "v", bins)
    assert counts == expected == [6] + [0] * (bins - 1)
    assert labels == [str(round(edge, 2)) for edge in edges]
    # the distinct values tell that the column is constant: no query beyond them, as for an encoded column
    with JobCounter(session) as encoded:
        assert dataset.histogram("w", bins) == [["7"], [6]]
    assert counted.count == encoded.count > 0


@pytest.mark.parametrize("values, bins, counts", WIDE_RANGES)
def test_binned_path_near_the_largest_double(session, values, bins, counts):
    frame = session.createDataFrame([(v, i % 2) for i, v in enumerate(values)] + [(None, 0), (float("nan"), 1)],
                                    "v double, y int")
    dataset = BaseSparkDatasetMixin(training_data=frame, feature_names=["v"], continuous_features=["v"],
                                    target_name="y")
    labels, found = dataset.histogram("v", bins)
    low, high = min(values), max(values)
    assert found == exact_bin_counts(values, low, high, bins)
    edges = [float(label) for label in labels]
    check_wide_edges(edges, low, high, bins)


def test_binned_path_uses_the_module_numeric_histogram(ds, monkeypatch):
    calls = []
    real = base.computeNumericHistogram

    def recording(*args, **kwargs):
        calls.append((args[0].columns, args[1:], kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(base, "computeNumericHistogram", recording)
    ds.histogram("ratio", 5)
    ds.histogram("code", 5)  # encoded: no numeric histogram needed
    assert calls == [(["ratio"], ("ratio", 5), {})]


@pytest.mark.parametrize("bins", [0, -2])
def test_bins_below_one_are_refused(ds, bins):
    with pytest.raises(ValueError, match="^bins must be at least 1$"):
        ds.histogram("ratio", bins)


# ------------------------------------------------------------------ names


@pytest.mark.parametrize("name", ["nothing", "Colour", "label ", "a", "`a.b`"])
def test_unknown_name_is_refused_before_any_job(ds, jobs, name):
    with jobs as counted:
        with pytest.raises(ValueError) as raised:
            ds.histogram(name)
    assert str(raised.value) == f"No feature, protected feature or target {name} in dataset."
    assert counted.count == 0


def test_target_and_prediction_are_accepted(ds):
    assert ds.histogram("label")[0] == ["0", "1", "2", "3", "4", "5"]
    assert ds.histogram("pred")[0] == ["0", "1", "2", "3", "4"]


def test_bad_arguments(ds):
    with pytest.raises(ValueError) as raised:
        ds.histogram(None)
    assert str(raised.value) == "No feature, protected feature or target None in dataset."
    with pytest.raises(TypeError):
        ds.histogram("ratio", "3")
    with pytest.raises(TypeError):
        ds.histogram()

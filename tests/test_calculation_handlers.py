"""The distribution histogram handler, range scaling and the two-sample Kolmogorov-Smirnov test."""
import math
import types
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
import scipy.stats
from pyspark.errors import AnalysisException
from pyspark.sql import functions as F
from pyspark.sql.dataframe import DataFrame

import spark
import spark.calculation_handlers as ch
from support import (LARGEST, WIDE_RANGES, JobCounter, ansi, check_wide_edges, exact_bin_counts, ks_statistic,
                     warnings_raised)
from tovaq import registry


def values(session, items, kind="double", name="x"):
    """A one-column frame of the given values."""
    if kind == "double":
        items = [None if v is None else float(v) for v in items]
    return session.createDataFrame([(v,) for v in items], f"`{name.replace('`', '``')}` {kind}")


def pairs(result):
    expected, new = result
    assert len(expected) == len(new)
    return list(zip(expected, new))


# ---------------------------------------------------------------- module


def test_handler_is_plain_and_ks_is_registered():
    assert not hasattr(ch.spark_histogram_handler, "__wrapped__")
    records = [r for r in registry.registrations if r.name == "ks_2samp"]
    assert len(records) == 1
    assert records[0].frame_type is DataFrame
    assert records[0].function is ch.spark_ks_2samp.__wrapped__
    assert spark.spark_ks_2samp is ch.spark_ks_2samp
    assert spark.spark_histogram_handler is ch.spark_histogram_handler


def test_id_func():
    marker = object()
    assert ch.id_func(marker) is marker
    assert ch.id_func(x=None) is None


@pytest.mark.parametrize(
    "items, low, high, expected",
    [
        ([0.0, 50.0, 100.0], 2, 4, [2.0, 3.0, 4.0]),
        ([10.0, 20.0, 30.0], 0, 1, [0.0, 0.5, 1.0]),
        ([5.0, 0.0, 20.0], -1.0, 3.0, [0.0, -1.0, 3.0]),
    ],
)
def test_scale_range_in_place(items, low, high, expected):
    array = np.array(items)
    scaled = ch.scale_range(array, low, high)
    assert type(scaled) is list
    assert scaled == pytest.approx(expected)
    assert list(array) == scaled


@pytest.mark.parametrize(
    "items, low, high",
    [
        ([0.0, 25.0, 50.0, 75.0, 100.0], -1e308, 1e308),  # high - low is beyond the largest double
        ([0.0, 12.5, 100.0, 37.5], -LARGEST, LARGEST),
        ([0.0, 1.0, 2.0, 3.0], -LARGEST, 1e-300),  # the distance is not, its last step rounds past it
        ([10.0, 20.0, 30.0], 1e308, -1e308),
    ],
)
def test_scale_range_near_the_largest_double(items, low, high):
    array = np.array(items)
    with warnings_raised():
        scaled = ch.scale_range(array, low, high)
    assert list(array) == scaled and all(np.isfinite(scaled))
    # Each element by its share of the way, within two units in the last place of the exact point.
    first, last = Fraction(min(items)), Fraction(max(items))
    unit = math.ulp(max(abs(low), abs(high)))
    for item, found in zip(items, scaled):
        exact = Fraction(low) + (Fraction(item) - first) / (last - first) * (Fraction(high) - Fraction(low))
        assert abs(Fraction(found) - exact) <= 2 * unit, (item, found, float(exact))
    assert scaled[items.index(min(items))] == low


# ---------------------------------------------------------------- categorical


def test_categorical_proportions_over_the_combined_categories(session):
    result = ch.spark_histogram_handler(
        values(session, list("aaab"), "string"), values(session, list("bbcc"), "string"), is_categorical=True
    )
    assert all(type(share) is float for side in result for share in side)
    found = pairs(result)
    # a and b in the expected frame's order, then c, which only the new frame has
    assert sorted(found) == sorted([(0.75, 0.0), (0.25, 0.5), (0.0, 0.5)])
    assert found[-1] == (0.0, 0.5)


def test_categorical_nulls_are_no_category(session):
    expected = values(session, ["a", None, None, "b", "a", "a"], "string")
    result = ch.spark_histogram_handler(expected, values(session, [None, "b"], "string"), is_categorical=1)
    assert sorted(pairs(result)) == [(0.25, 1.0), (0.75, 0.0)]


@pytest.mark.parametrize(
    "expected_items, new_items, result",
    [
        ([None, None], ["b", "b"], ([], [1.0])),
        ([], [1, 1], ([], [1.0])),
        ([2, 2], [], ([1.0], [])),
        ([None], [None, None], ([], [])),
        ([], [], ([], [])),
    ],
)
def test_categorical_side_without_values_gives_an_empty_list(session, expected_items, new_items, result):
    kind = "string" if "b" in new_items else "int"
    assert ch.spark_histogram_handler(
        values(session, expected_items, kind), values(session, new_items, kind), is_categorical=True
    ) == result


NAN = float("nan")


@pytest.mark.parametrize("items", [[1.0, NAN, NAN], [NAN, None, 1.0, NAN, None]])
def test_categorical_nan_is_one_category_and_a_frame_matches_itself(session, jobs, items):
    frame = values(session, items)
    without_nan = values(session, [2.0 if v != v else v for v in items])
    with jobs as counted:
        expected, new = ch.spark_histogram_handler(frame, frame, is_categorical=True)
    with jobs as plain:
        ch.spark_histogram_handler(without_nan, without_nan, is_categorical=True)
    # one NaN category holding both NaN rows; the nulls are no category
    assert expected == new and sorted(expected) == [1 / 3, 2 / 3]
    assert counted.count == plain.count


def test_categorical_nan_of_either_frame_is_the_same_category(session):
    result = ch.spark_histogram_handler(
        values(session, [NAN, 1.0]), values(session, [NAN, None, NAN, 2.0]), is_categorical=True
    )
    assert sorted(pairs(result)) == sorted([(0.5, 2 / 3), (0.5, 0.0), (0.0, 1 / 3)])


def test_categorical_ignores_the_numeric_arguments(session):
    expected, new = values(session, [1, 1, 2, 9], "int"), values(session, [9, 9], "int")
    plain = ch.spark_histogram_handler(expected, new, is_categorical=True)
    assert ch.spark_histogram_handler(
        expected, new, 3, "quantiles", True, breakpoints=[0, 1], other="ignored"
    ) == plain
    assert sorted(pairs(plain)) == [(0.25, 0.0), (0.25, 1.0), (0.5, 0.0)]


# ---------------------------------------------------------------- numeric with edges


def test_breakpoints_give_equal_width_bins_between_first_and_last(session):
    expected = values(session, [5, 15, 50, 70, 100])
    new = values(session, [33, 34, 99, None])
    # three bins of width 100/3; the inner breakpoints play no part
    result = ch.spark_histogram_handler(expected, new, breakpoints=[0, 10, 20, 100])
    assert result == ([0.4, 0.2, 0.4], [pytest.approx(1 / 3), pytest.approx(1 / 3), pytest.approx(1 / 3)])
    assert all(type(share) is np.float64 for side in result for share in side)
    assert ch.spark_histogram_handler(expected, new, 7, "quantiles", breakpoints=[0, 10, 20, 100], other=1) == result


def test_values_outside_the_edges_are_not_counted(session):
    expected = values(session, [-5, 0, 4, 10, 10.5, 7])
    new = values(session, [20, 30])
    # 10 lies on the last edge and is counted in the last bin
    assert ch.spark_histogram_handler(expected, new, breakpoints=(0, 5, 10)) == ([0.5, 0.5], [])


@pytest.mark.parametrize("breakpoints, error, message", [([], IndexError, "list index out of range"), ([5], ValueError, "bins must be at least 1")])
def test_too_few_breakpoints(session, breakpoints, error, message):
    frame = values(session, [1, 2])
    with pytest.raises(error) as caught:
        ch.spark_histogram_handler(frame, frame, breakpoints=breakpoints)
    assert str(caught.value) == message


# ---------------------------------------------------------------- numeric from the data


def test_bins_span_both_frames_and_count_the_maximum(session):
    expected = values(session, [0, 1, 2, 3, 4])
    new = values(session, [5, 6, 7, 8, 9, None])
    result = ch.spark_histogram_handler(expected, new, number_of_bins=10)
    # edges 0, 0.9, ..., 9.0; the 9 on the last edge belongs to the last bin
    assert result == ([0.2] * 5 + [0.0] * 5, [0.0] * 5 + [0.2] * 5)
    assert ch.spark_histogram_handler(expected, new, number_of_bins=3) == (
        [0.6, 0.4, 0.0], [0.0, pytest.approx(1 / 5), pytest.approx(4 / 5)]
    )


@pytest.mark.quiet
@pytest.mark.parametrize("items, bins, counts", WIDE_RANGES)
def test_bins_from_data_near_the_largest_double(session, items, bins, counts):
    expected, new = values(session, items[::2] + [None]), values(session, items[1::2])
    with warnings_raised():
        result = ch.spark_histogram_handler(expected, new, number_of_bins=bins)
    low, high = min(items), max(items)
    shares = [list(np.array(counts) / np.sum(counts))
              for counts in (exact_bin_counts(items[::2], low, high, bins), exact_bin_counts(items[1::2], low, high, bins))]
    assert result == tuple(shares)


def test_integer_column(session):
    expected, new = values(session, [1, 3, None], "int"), values(session, [3, 3], "int")
    assert ch.spark_histogram_handler(expected, new, number_of_bins=2) == ([0.5, 0.5], [0.0, 1.0])


@pytest.fixture
def bin_counts(monkeypatch):
    """Replaces the numeric histogram by one that records the bin count and puts one value in each bin."""
    seen = []

    def histogram(df, value_col, max_val, min_val, bins):
        seen.append(bins)
        return [], [1] * bins

    monkeypatch.setattr(ch, "computeNumericHistogram2", histogram)
    return seen


@pytest.mark.parametrize(
    "size, bins",
    # max(10, round(1 + 3.322 * log10(N))): 7.644 -> 10, 10.966 -> 11, 17.61 -> 18
    [(10, 10), (100, 10), (1000, 11), (100000, 18)],
)
def test_default_bin_count(session, bin_counts, size, bins):
    half = size // 2
    expected = session.range(half).selectExpr("id as x")
    new = session.range(half, size).selectExpr("id as x")
    result = ch.spark_histogram_handler(expected, new)
    assert bin_counts == [bins, bins]
    assert result == ([1 / bins] * bins, [1 / bins] * bins)


def test_default_bin_count_counts_rows_with_nulls(session, bin_counts):
    # 724 rows give 1 + 3.322 * log10(724) = 10.5001 -> 11; the 723 values alone would give 10
    expected = values(session, list(range(723)))
    ch.spark_histogram_handler(expected, values(session, [None]))
    ch.spark_histogram_handler(expected, values(session, []))
    assert bin_counts == [11, 11, 10, 10]


def test_quantile_bins_lie_between_the_extreme_quantiles(session):
    expected = values(session, [0, 0, 0, 0, 0, 0, 0, 0, 1, 10])
    new = values(session, [3, 5, 8, None])
    # the range of the lowest and highest quantile, 0 and 10, in 4 equal bins
    result = ch.spark_histogram_handler(expected, new, number_of_bins=4, bucket_type="quantiles")
    assert result == ([0.9, 0.0, 0.0, 0.1], [0.0, pytest.approx(1 / 3), pytest.approx(1 / 3), pytest.approx(1 / 3)])
    assert ch.spark_histogram_handler(expected, new, number_of_bins=4) == result


def test_quantile_bins_with_the_default_count(session):
    expected = values(session, range(50))
    result = ch.spark_histogram_handler(expected, values(session, range(50, 100)), bucket_type="quantiles")
    assert result == ([0.2] * 5 + [0.0] * 5, [0.0] * 5 + [0.2] * 5)


def test_other_bucket_type_bins_the_fixed_range_0_to_100(session):
    expected = values(session, [5, 30, 99, 100, 150, -1])
    new = values(session, [1000])
    assert ch.spark_histogram_handler(expected, new, number_of_bins=4, bucket_type="deciles") == (
        [0.25, 0.25, 0.0, 0.5], []
    )


def test_numeric_side_without_counted_values(session):
    expected = values(session, [1, 2, 3])
    assert ch.spark_histogram_handler(expected, values(session, []), number_of_bins=2) == ([pytest.approx(1 / 3), pytest.approx(2 / 3)], [])
    assert ch.spark_histogram_handler(values(session, [None]), expected, number_of_bins=2) == ([], [pytest.approx(1 / 3), pytest.approx(2 / 3)])


@pytest.mark.parametrize("bucket_type", ["bins", "quantiles", "other"])
@pytest.mark.parametrize("items", [[], [None, None]])
def test_numeric_frames_without_values_give_two_empty_lists(session, bucket_type, items):
    frame = values(session, items)
    with warnings_raised():
        assert ch.spark_histogram_handler(frame, frame, bucket_type=bucket_type) == ([], [])
        assert ch.spark_histogram_handler(frame, frame, number_of_bins=3, bucket_type=bucket_type) == ([], [])


@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
def test_bins_from_data_keep_the_largest_value(session, bucket_type):
    # Scaled onto -3.0 .. 1.1 the last edge would round to just below 1.1
    expected, new = values(session, [-3.0, 1.1]), values(session, [1.1, 1.1])
    assert ch.spark_histogram_handler(expected, new, number_of_bins=2, bucket_type=bucket_type) == (
        [0.5, 0.5], [0.0, 1.0])


@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
def test_constant_data_falls_in_the_first_bin(session, bucket_type):
    # The numeric histogram's rule for a constant column, here too
    expected, new = values(session, [2.5, 2.5, 2.5]), values(session, [2.5])
    assert ch.spark_histogram_handler(expected, new, number_of_bins=3, bucket_type=bucket_type) == (
        [1.0, 0.0, 0.0], [1.0, 0.0, 0.0])


def test_equal_bounds_count_their_value_in_the_first_bin(session):
    frame = values(session, [2.5, 2.5, 1.0, None])
    assert ch.computeNumericHistogram2(frame, "x", 2.5, 2.5, 4)[1] == [2, 0, 0, 0]


@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
def test_bins_from_data_span_the_finite_values(session, bucket_type):
    # NaN and the infinities bound no range and lie in no bin; the finite values are counted as ever
    nan, inf = float("nan"), float("inf")
    expected, new = values(session, [1, 2, nan, None]), values(session, [1.5, 3, inf, -inf, nan])
    with warnings_raised():
        result = ch.spark_histogram_handler(expected, new, number_of_bins=2, bucket_type=bucket_type)
    assert result == ([0.5, 0.5], [0.5, 0.5])


@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
def test_decimal_column_from_the_data(session, bucket_type):
    from decimal import Decimal

    expected = values(session, [Decimal("1.00"), Decimal("2.50"), None], "decimal(10,2)")
    new = values(session, [Decimal("3.25")], "decimal(10,2)")
    # bins 1.00-1.75, 1.75-2.50, 2.50-3.25; 3.25 on the last edge is in the last bin
    result = ch.spark_histogram_handler(expected, new, number_of_bins=3, bucket_type=bucket_type)
    assert result == ([0.5, 0.0, 0.5], [0.0, 0.0, 1.0])


def test_frames_without_finite_values_give_two_empty_lists(session):
    nan, inf = float("nan"), float("inf")
    frame = values(session, [nan, inf, -inf, None])
    with warnings_raised():
        assert ch.spark_histogram_handler(frame, frame, number_of_bins=3) == ([], [])
        assert ch.spark_histogram_handler(frame, frame, bucket_type="quantiles") == ([], [])


@pytest.mark.parametrize("bins", [0, -2])
def test_bin_count_below_one_is_refused(session, bins):
    frame = values(session, [1, 2])
    with pytest.raises(ValueError) as caught:
        ch.spark_histogram_handler(frame, frame, number_of_bins=bins)
    assert str(caught.value) == "number_of_bins must be at least 1"


def test_handler_counts_through_the_module_binding(session, monkeypatch):
    calls = []

    def histogram(**kwargs):
        calls.append(kwargs)
        return [], [1, 3]

    monkeypatch.setattr(ch, "computeNumericHistogram2", histogram)
    expected, new = values(session, [1.0]), values(session, [2.0])
    assert ch.spark_histogram_handler(expected, new, breakpoints=[0, 1, 4]) == ([0.25, 0.75], [0.25, 0.75])
    assert calls == [
        {"df": expected, "value_col": "x", "max_val": 4, "min_val": 0, "bins": 2},
        {"df": new, "value_col": "x", "max_val": 4, "min_val": 0, "bins": 2},
    ]
    assert [list(c) for c in calls] == [["df", "value_col", "max_val", "min_val", "bins"]] * 2


@pytest.mark.parametrize("name", ["a.b c", "back`tick"])
def test_column_names_are_taken_as_single_names(session, name):
    expected = values(session, [1, 1, 1.5, None], name=name)
    new = values(session, [2.5, 3], name=name)
    assert sorted(pairs(ch.spark_histogram_handler(expected, new, is_categorical=True))) == [
        (0.0, 0.5), (0.0, 0.5), (pytest.approx(1 / 3), 0.0), (pytest.approx(2 / 3), 0.0)
    ]
    # the minimum, the maximum, the quantiles and the bin counts all read the column
    assert ch.spark_histogram_handler(expected, new, number_of_bins=2, bucket_type="quantiles") == ([1.0, 0.0], [0.0, 1.0])
    assert ch.spark_ks_2samp(expected, new) == (1.0, pytest.approx(expected_p_value(1.0, 3, 2)))


def test_missing_column_passes_the_engine_error(session):
    expected = values(session, [1.0])
    with pytest.raises(AnalysisException):
        ch.spark_histogram_handler(expected, values(session, ["a"], "string", name="y"), is_categorical=True)
    with pytest.raises(AnalysisException):
        ch.spark_histogram_handler(expected, values(session, [1.0], name="y"), breakpoints=[0, 2])


def test_handler_through_the_host(session):
    expected, new = values(session, list("aab"), "string"), values(session, list("b"), "string")
    handler = registry.get_histogram_handler(expected)
    assert handler is ch.spark_histogram_handler
    assert sorted(pairs(handler(expected, new, is_categorical=True))) == [(pytest.approx(1 / 3), 1.0), (pytest.approx(2 / 3), 0.0)]


# ---------------------------------------------------------------- distribution function


def test_get_cdf(session):
    frame = session.createDataFrame(
        [(3.0, "a"), (1.0, "b"), (1.0, "c"), (None, "d"), (float("nan"), "e"), (2.0, "f")], "`v.1` double, other string"
    )
    cdf = ch.get_cdf(frame, "fraction")
    assert isinstance(cdf, DataFrame)
    assert cdf.columns == ["v.1", "fraction"]
    assert sorted(tuple(row) for row in cdf.collect()) == [(1.0, 0.5), (2.0, 0.75), (3.0, 1.0)]


# ---------------------------------------------------------------- Kolmogorov-Smirnov


def expected_p_value(statistic, n1, n2):
    en = np.sqrt(n1 * n2 / float(n1 + n2))
    return scipy.stats.kstwobign.sf((en + 0.12 + 0.11 / en) * statistic)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_ks_statistic_equals_scipy_on_samples_with_ties(session, seed):
    rng = np.random.default_rng(seed)
    first = rng.integers(0, 15, size=40).tolist()
    second = (rng.integers(0, 12, size=57) + rng.choice([0.0, 0.5], size=57)).tolist()
    statistic, p_value = ch.spark_ks_2samp(values(session, first), values(session, second))
    assert type(statistic) is float
    assert statistic == pytest.approx(scipy.stats.ks_2samp(first, second).statistic, abs=1e-12)
    assert p_value == pytest.approx(expected_p_value(statistic, 40, 57), rel=1e-12)


def test_ks_integer_samples(session):
    first, second = [1, 5, 5, 7, 2], [5, 6, 9, 9, 9, 0]
    statistic, _ = ch.spark_ks_2samp(values(session, first, "int"), values(session, second, "bigint"))
    assert statistic == pytest.approx(scipy.stats.ks_2samp(first, second).statistic)


@pytest.mark.parametrize(
    "first, second, statistic, p_value",
    [
        ([1, 2], [3, 4], 1.0, 0.0970),
        ([1, 1, 2, 3], [2, 3, 3, 4], 0.5, 0.534),
        ([4, 1, 3], [3, 1, 4], 0.0, 1.0),
    ],
)
def test_ks_worked_examples(session, first, second, statistic, p_value):
    result = ch.spark_ks_2samp(values(session, first), values(session, second))
    assert result == (statistic, pytest.approx(p_value, abs=5e-4))
    assert type(result[1]) is np.float64


def test_ks_ignores_nulls_and_nan(session):
    nan = float("nan")
    plain = ch.spark_ks_2samp(values(session, [1, 1, 2, 3]), values(session, [2, 3, 3, 4]))
    dirty = ch.spark_ks_2samp(values(session, [None, 1, nan, 1, 2, 3, nan]), values(session, [2, None, 3, 3, 4, None]))
    assert dirty == plain


def test_ks_reads_the_second_frame_by_the_first_frames_name(session):
    first = session.createDataFrame([(1.0, 9.0), (2.0, 9.0)], "x double, y double")
    second = session.createDataFrame([(3.0, 0.0), (4.0, 0.0)], "x double, z double")
    assert ch.spark_ks_2samp(first, second)[0] == 1.0


@pytest.mark.parametrize("first, second", [([], []), ([None], [None, None]), ([float("nan")], [])])
def test_ks_of_two_empty_samples_fails(session, first, second):
    with pytest.raises(ZeroDivisionError) as caught:
        ch.spark_ks_2samp(values(session, first), values(session, second))
    assert str(caught.value) == "float division by zero"


@pytest.mark.quiet
@pytest.mark.parametrize("empty_first", [True, False])
def test_ks_with_one_empty_sample_warns_nothing(session, empty_first):
    empty, full = values(session, [None]), values(session, [1, 2, 2])
    samples = (empty, full) if empty_first else (full, empty)
    with warnings_raised():
        assert ch.spark_ks_2samp(*samples) == (1.0, 1.0)


def test_ks_of_the_same_frame_twice(session):
    frame = values(session, [3, 1, 2, 2, None])
    assert ch.spark_ks_2samp(frame, frame) == (0.0, 1.0)


def test_ks_of_two_filters_of_one_frame(session):
    items = [i % 9 for i in range(60)]
    frame = session.createDataFrame([(float(v), i) for i, v in enumerate(items)], "x double, row int")
    low, high = frame.filter("x < 5"), frame.filter("row % 2 = 0")
    statistic, p_value = ch.spark_ks_2samp(low, high)
    first = [v for v in items if v < 5]
    second = [v for i, v in enumerate(items) if i % 2 == 0]
    assert statistic == pytest.approx(scipy.stats.ks_2samp(first, second).statistic, abs=1e-12)
    assert p_value == pytest.approx(expected_p_value(statistic, len(first), len(second)))


def failing(exception):
    def sf(argument):
        raise exception

    return types.SimpleNamespace(stats=types.SimpleNamespace(kstwobign=types.SimpleNamespace(sf=sf)))


@pytest.mark.parametrize("replacement", [types.SimpleNamespace(), failing(ValueError("no")), failing(ArithmeticError())])
def test_ks_p_value_is_one_when_its_computation_fails(session, monkeypatch, replacement):
    monkeypatch.setattr(ch, "sp", replacement)
    assert ch.spark_ks_2samp(values(session, [1, 2]), values(session, [3, 4])) == (1.0, 1.0)


def test_ks_p_value_guard_lets_non_exceptions_pass(session, monkeypatch):
    monkeypatch.setattr(ch, "sp", failing(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        ch.spark_ks_2samp(values(session, [1, 2]), values(session, [3, 4]))


@pytest.fixture
def cdf_names(monkeypatch):
    """The column names of the calls of the module's get_cdf, in order."""
    names = []
    original = ch.get_cdf

    def recording(df, col_name):
        names.append(col_name)
        return original(df, col_name)

    monkeypatch.setattr(ch, "get_cdf", recording)
    return names


def test_ks_calls_get_cdf_through_the_module(session, monkeypatch, cdf_names):
    # Values of numbers within the bound are merged in the driver; the sorted plan runs beyond it.
    monkeypatch.setattr(ch, "_KS_DRIVER_BYTES", 0)
    names = cdf_names
    assert ch.spark_ks_2samp(values(session, [1, 2]), values(session, [3, 4]))[0] == 1.0
    assert names == ["cdf_1", "cdf_2"]


def test_ks_missing_column_passes_the_engine_error(session):
    with pytest.raises(AnalysisException):
        ch.spark_ks_2samp(values(session, [1.0]), values(session, [1.0], name="y"))


# ---------------------------------------------------------------- Kolmogorov-Smirnov from the values in the driver

INF = float("inf")


@pytest.mark.parametrize(
    "kind, first, second",
    [
        # signs, both zeros and the extreme magnitudes
        ("double", [-3.5, -0.0, 0.0, 2.0, -1e-300, 1e300, 5e-324], [0.0, -0.0, -2.0, -5e-324, 7.0, -1.7976931348623157e308]),
        # ties within and across the samples
        ("double", [1, 1, 2, 2, 3, 3, 3], [2, 2, 2, 3, 3, 4]),
        ("double", [-INF, -INF, 0.0, INF], [INF, INF, -1.0, 1.0, -INF]),
        ("double", [2.5, None, NAN, 1.0, NAN], [None, 1.0, 3.0, None]),
        ("float", [0.1, 0.2, 0.30000001, -1e-30], [0.2, 0.3, 1e30]),
        ("tinyint", [-128, 127, 0, 0], [0, 1, -128]),
        ("smallint", [5, -5, 300], [300, 300, -32768]),
        ("int", [1, 5, 5, 7, 2], [5, 6, 9, 9, 9, 0]),
        # 64-bit integers that no double tells apart, compared exactly
        ("bigint", [2**63 - 1, 2**63 - 2, -(2**63), 2**62 + 1, 2**53 + 1], [2**63 - 1, 2**63 - 3, -(2**63) + 1, 2**53]),
    ],
)
def test_ks_in_the_driver_equals_scipy(session, jobs, kind, first, second):
    dtype = {"double": np.float64, "float": np.float32}.get(kind, np.int64)
    def present(items):
        return np.array([v for v in items if v is not None and v == v], dtype=dtype)
    frames = values(session, first, kind), values(session, second, kind)
    with jobs as counted:
        result = ch.spark_ks_2samp(*frames)
    assert_same_test(result, present(first), present(second))
    # the sizes (one aggregate: two jobs under adaptive execution), then each sample's values in one collect
    assert counted.count <= 4


@pytest.mark.parametrize("empty_first", [True, False])
def test_ks_in_the_driver_with_one_empty_sample(session, jobs, empty_first):
    empty, full = values(session, [None, NAN]), values(session, [-INF, 0.0, 0.0, 3.0])
    samples = (empty, full) if empty_first else (full, empty)
    with jobs as counted, warnings_raised():
        # all of the full sample's fraction against 0: D is 1; the p-value's scaling fails
        assert ch.spark_ks_2samp(*samples) == (1.0, 1.0)
    assert counted.count <= 4


@pytest.mark.parametrize(
    "first, second",
    [
        # integers against doubles, compared as doubles as the engine and NumPy compare them
        ((("x", "int", [3, 1, 2, 2, None, 7]),), (("x", "double", [2.0, 2.5, NAN, -1.0, 7.0]),)),
        ((("x", "double", [0.5, 3.0, INF]),), (("x", "bigint", [2**53 + 1, 3, 0]),)),
        # the column among others: the first sample's first column, wherever the second holds it
        ((("x", "double", [1.0, 2.0, 4.0]), ("y", "string", ["a", "b", None])),
         (("y", "bigint", [9, 9, 9, 9]), ("x", "double", [2.0, None, 3.0, 1.5]))),
        # a name that the engine resolves regardless of case
        ((("x", "int", [4, 5, 6]),), (("X", "int", [5, 5, 1]),)),
    ],
)
def test_ks_of_numbers_of_two_types_and_of_wider_frames(session, jobs, plan, first, second):
    def frame(columns):
        rows = list(zip(*[items for _, _, items in columns]))
        return session.createDataFrame(rows, ", ".join(f"{name} {kind}" for name, kind, _ in columns))
    def present(columns):
        items = next(items for name, _, items in columns if name.lower() == "x")
        return np.array([float(v) for v in items if v is not None and v == v])
    # more values than the sorted plan's few, so that the buckets run when the driver may not hold them
    first, second = [tuple((n, k, items * 1000) for n, k, items in c) for c in (first, second)]
    frames = frame(first), frame(second)
    with jobs as counted:
        result = ch.spark_ks_2samp(*frames)
    assert_same_test(result, present(first), present(second))
    if plan == "driver":
        # the sizes (two jobs), then each sample's values in one collect
        assert counted.count <= 4


@pytest.mark.parametrize("spare, in_driver", [(0, True), (-1, False)])
def test_ks_fetches_the_values_up_to_the_bound(session, monkeypatch, cdf_names, spare, in_driver):
    # 8 bytes a value of both samples together; nulls and NaN are no values
    monkeypatch.setattr(ch, "_KS_DRIVER_BYTES", 8 * 7 + spare)
    first, second = values(session, [1, 1, None, 2, 3]), values(session, [2, NAN, 3, 3, None])
    assert ch.spark_ks_2samp(first, second) == (0.5, pytest.approx(expected_p_value(0.5, 4, 3)))
    assert cdf_names == ([] if in_driver else ["cdf_1", "cdf_2"])


# ---------------------------------------------------------------- Kolmogorov-Smirnov on large samples


@pytest.fixture(params=["driver", "buckets"])
def plan(request, monkeypatch):
    """The test once with the values fetched into the driver, as samples of this size are, and once
    with no value allowed there, so that the bucketed search settles D."""
    if request.param == "buckets":
        monkeypatch.setattr(ch, "_KS_DRIVER_BYTES", 0)
    return request.param


def frame_of(session, array, kind="double"):
    """A one-column frame `x` of the NumPy array."""
    return session.createDataFrame(pd.DataFrame({"x": array}), f"x {kind}")


def assert_same_test(result, first, second):
    """The statistic is to the last bit the largest difference of the two fractions, each one double
    division as the distribution frames make it (and as SciPy forms it before any exact rescaling);
    the p-value is the asymptotic one of it."""
    statistic, p_value = result
    assert type(statistic) is float
    assert statistic == ks_statistic(first, second)
    assert statistic == pytest.approx(scipy.stats.ks_2samp(first, second, method="asymp").statistic, rel=1e-15)
    assert p_value == expected_p_value(statistic, len(first), len(second))


@pytest.mark.parametrize("sizes", [(2400, 2500), (6000, 7000)])
def test_ks_of_samples_without_ties_small_and_large(session, jobs, plan, sizes):
    # Beyond the driver's bound: up to 5000 values D comes from cumulative fractions over the sorted
    # values; beyond, bucket counts settle it.
    rng = np.random.default_rng(11)
    first, second = rng.normal(size=sizes[0]), rng.normal(0.02, 1.0, size=sizes[1])
    with jobs as counted:
        result = ch.spark_ks_2samp(frame_of(session, first), frame_of(session, second))
    assert_same_test(result, first, second)
    if plan == "driver":
        # the sizes (one aggregate: two jobs under adaptive execution), then each sample's values in one collect
        assert counted.count <= 4
    elif sum(sizes) > 5000:
        # the sizes, the bucket counts and the values of the few buckets that can hold D
        assert counted.count <= 5


def test_ks_of_large_samples_with_ties(session, jobs, plan):
    rng = np.random.default_rng(12)
    first, second = rng.integers(0, 100, size=5000), rng.integers(3, 90, size=4000)
    with jobs as counted:
        result = ch.spark_ks_2samp(frame_of(session, first.astype(np.int32), "int"), frame_of(session, second, "bigint"))
    assert_same_test(result, first, second)
    # the sizes (two jobs), then the values of each sample in one collect, or the bucket counts (two jobs)
    assert counted.count <= 4


def test_ks_of_large_samples_across_signs_and_magnitudes(session, plan):
    rng = np.random.default_rng(13)
    def sample(size):
        spread = rng.choice([-1.0, 1.0], size) * 10.0 ** rng.uniform(-300, 300, size)
        special = [0.0, -0.0, np.inf, -np.inf, 5e-324, -5e-324, 1.7976931348623157e308]
        return np.concatenate([spread, rng.choice(special, size // 10), rng.normal(size=size)])
    first, second = sample(3000), sample(2500)
    assert_same_test(ch.spark_ks_2samp(frame_of(session, first), frame_of(session, second)), first, second)


def test_ks_of_large_samples_ignores_nulls_and_nan(session, plan):
    rng = np.random.default_rng(14)
    first, second = rng.integers(0, 40, size=4000) / 4, rng.normal(5, 3, size=3000)
    dirty = [None, float("nan")] * 500
    frames = [values(session, list(first) + dirty), values(session, dirty + list(second))]
    assert_same_test(ch.spark_ks_2samp(*frames), first, second)


@pytest.mark.parametrize("empty_first", [True, False])
def test_ks_of_a_large_sample_and_an_empty_one(session, plan, empty_first):
    full, empty = frame_of(session, np.arange(6000.0)), values(session, [None, None])
    samples = (empty, full) if empty_first else (full, empty)
    with warnings_raised():
        assert ch.spark_ks_2samp(*samples) == (1.0, 1.0)


@pytest.mark.parametrize("enabled", [False, True])
def test_ks_of_large_samples_in_a_narrow_range(session, plan, enabled):
    # All values in one first-level bucket: finer buckets find the few that can hold D.
    rng = np.random.default_rng(16)
    first, second = 1e6 + rng.normal(size=30000) * 1e-3, 1e6 + rng.normal(size=30000) * 1e-3
    with ansi(session, enabled):
        result = ch.spark_ks_2samp(frame_of(session, first), frame_of(session, second))
    assert_same_test(result, first, second)


@pytest.mark.parametrize("enabled", [False, True])
def test_ks_of_large_samples_in_far_apart_narrow_ranges(session, plan, enabled):
    # Two first-level buckets, 200 decades apart, each with the first sample's values below the
    # second's: their values are fetched through a coarsened map of the buckets.
    steps = 1 + np.arange(12000) * 1e-10
    first = np.concatenate([1e-100 * steps[:3000], -1e100 * steps[3000:6000]])
    second = np.concatenate([1e-100 * steps[6000:9000], -1e100 * steps[9000:]])
    with ansi(session, enabled):
        result = ch.spark_ks_2samp(frame_of(session, first), frame_of(session, second))
    assert_same_test(result, first, second)


def test_ks_of_large_integers_that_no_bucket_tells_apart(session, plan):
    # Integers near 2^60 share their doubles, so no bucket separates them; the sorted plan settles D.
    rng = np.random.default_rng(17)
    first, second = 2**60 + rng.permutation(27000), 2**60 + 13 + rng.permutation(26000)
    assert_same_test(ch.spark_ks_2samp(frame_of(session, first, "bigint"), frame_of(session, second, "bigint")), first, second)


# ---------------------------------------------------------------- Kolmogorov-Smirnov: the route from the plans


def arrow_of(frame):
    """The frame's rows through Arrow, as the driver route collects them."""
    import pyarrow

    if hasattr(frame, "toArrow"):
        return frame.toArrow()
    return pyarrow.Table.from_batches(frame._collect_as_arrow())


def fetch_jobs(session, *frames):
    """The jobs of collecting each frame through Arrow once more, after a first time: all that the test runs
    when no count comes first. (A second run of a frame's query reuses the shuffles of the first.)"""
    for frame in frames:
        arrow_of(frame)
    counter = JobCounter(session)
    with counter:
        for frame in frames:
            arrow_of(frame)
    return counter.count


def plan_nodes(frame):
    """The class names of the nodes of the frame's optimized logical plan, depth first."""
    names, pending = [], [frame._jdf.queryExecution().optimizedPlan()]
    while pending:
        node = pending.pop()
        names.append(node.nodeName())
        children = node.children()
        pending += [children.apply(i) for i in reversed(range(children.length()))]
    return names


def present_values(frame):
    """The frame's first column without nulls and NaN, as a NumPy array."""
    values = frame.select(frame.columns[0]).toPandas().iloc[:, 0].to_numpy()
    return values[~pd.isna(values)]


@pytest.fixture
def cached(session):
    """`cached(frame)`: the frame persisted and filled by a count (`fill=False`: not filled); every frame is
    unpersisted at the end."""
    made = []

    def cache(frame, fill=True):
        frame = frame.persist()
        if fill:
            frame.count()
        made.append(frame)
        return frame

    yield cache
    for frame in made:
        frame.unpersist()


def from_range(session, rows, offset=0):
    """A range's values, made in the engine: x = (id * 7919) mod 10007 / 8 + offset."""
    x = (F.col("id") * 7919 % 10007).cast("double") / 8 + offset
    return session.range(rows).select(x.alias("x"))


def range_values(rows, offset=0):
    """The values of from_range(session, rows, offset), made by NumPy."""
    return (np.arange(rows) * 7919 % 10007).astype(float) / 8 + offset


def known_pair(kind, session, cached):
    rng = np.random.default_rng(31)
    first, second = rng.normal(size=3000), rng.normal(0.05, 1.0, size=2500)
    if kind == "cached":
        return cached(frame_of(session, first)), cached(frame_of(session, second))
    if kind == "local":
        return frame_of(session, first), frame_of(session, second)
    if kind == "range":
        return from_range(session, 3000), from_range(session, 2600, offset=20.5)
    if kind == "cache and local":
        return cached(frame_of(session, first)), frame_of(session, second)
    if kind == "steps over caches":
        low = cached(frame_of(session, first)).filter(F.col("x") > -1.0).orderBy("x").limit(2000)
        high = cached(frame_of(session, second)).repartition(3).sample(False, 0.6, seed=5).alias("t").select("t.x")
        return low, high
    if kind == "union of caches":
        halves = cached(frame_of(session, first[:1000])), cached(frame_of(session, first[1000:]))
        return halves[0].union(halves[1]), from_range(session, 500)
    if kind == "split of a cache":
        return tuple(cached(frame_of(session, first)).randomSplit([0.6, 0.4], seed=7))
    if kind == "wider cached frame":
        wide = pd.DataFrame({"x": first, "y": np.arange(len(first))})
        return cached(session.createDataFrame(wide, "x double, y long")), cached(frame_of(session, second))
    raise AssertionError(kind)


@pytest.mark.parametrize(
    "kind, leaves",
    [
        ("cached", {"InMemoryRelation"}),
        ("local", {"LocalRelation"}),
        ("range", {"Range"}),
        ("cache and local", {"InMemoryRelation", "LocalRelation"}),
        ("steps over caches", {"InMemoryRelation"}),
        ("union of caches", {"InMemoryRelation", "Range"}),
        ("split of a cache", {"InMemoryRelation"}),
        ("wider cached frame", {"InMemoryRelation"}),
    ],
)
def test_ks_route_without_a_count_where_the_plans_know_their_rows(session, jobs, cached, kind, leaves):
    frames = known_pair(kind, session, cached)
    assert {name for frame in frames for name in plan_nodes(frame)} >= leaves
    first, second = (present_values(frame) for frame in frames)
    # the values of a frame wider than the one column are fetched as that column alone
    fetched = [frame.select("x") if len(frame.columns) > 1 else frame for frame in frames]
    expected_jobs = fetch_jobs(session, *fetched)
    with jobs as counted:
        result = ch.spark_ks_2samp(*frames)
    assert_same_test(result, first, second)
    assert counted.count == expected_jobs


def unknown_pair(kind, session, cached, tmp_path):
    """Two frames of which the first's plan does not bound its rows, and their values (None: the frame's own)."""
    rng = np.random.default_rng(32)
    first, second = rng.normal(size=3000), rng.normal(0.05, 1.0, size=2500)
    if kind == "parquet files":
        for name, items in (("first", first), ("second", second)):
            frame_of(session, items).write.parquet(str(tmp_path / name))
        return (session.read.parquet(str(tmp_path / "first")), session.read.parquet(str(tmp_path / "second"))), None
    if kind == "cache not yet filled":
        # the plan cached is a range, whose statistics give its rows: the cached relation's statistics until
        # it is filled; collecting the values would fill it, so the oracle makes them
        unfilled = cached(from_range(session, 3000), fill=False)
        return (unfilled, cached(frame_of(session, second))), (range_values(3000), second)
    if kind == "table with stale statistics":
        # the catalog's row count (which the plan's statistics carry under cost-based optimization), taken
        # before more files came into the table's folder, is no bound
        session.sql("DROP TABLE IF EXISTS ks_stale")
        frame_of(session, first[:100]).write.saveAsTable("ks_stale")
        session.sql("ANALYZE TABLE ks_stale COMPUTE STATISTICS")
        location = session.sql("DESCRIBE TABLE EXTENDED ks_stale").where("col_name = 'Location'").first()[1]
        frame_of(session, first[100:]).write.mode("append").parquet(location)
        session.catalog.refreshTable("ks_stale")
        return (session.table("ks_stale"), from_range(session, 2000)), (first, range_values(2000))
    if kind == "sampling with replacement":
        return (from_range(session, 3000).sample(True, 0.8, seed=3), from_range(session, 2000, offset=3.25)), None
    if kind == "join":
        keyed = cached(session.createDataFrame(pd.DataFrame({"k": np.arange(3000), "x": first}), "k long, x double"))
        keys = cached(session.range(0, 3000, 2).withColumnRenamed("id", "k"))
        return (keyed.join(keys, "k").select("x"), cached(frame_of(session, second))), None
    raise AssertionError(kind)


@pytest.mark.parametrize(
    "kind", ["parquet files", "table with stale statistics", "cache not yet filled", "sampling with replacement", "join"]
)
def test_ks_route_keeps_the_count_where_a_plan_does_not_know_its_rows(session, jobs, cached, tmp_path, kind):
    # cost-based optimization puts the catalog's row counts and estimates into the plans' statistics
    cbo = session.conf.get("spark.sql.cbo.enabled")
    session.conf.set("spark.sql.cbo.enabled", "true")
    try:
        frames, oracle = unknown_pair(kind, session, cached, tmp_path)
        first, second = oracle or [present_values(frame) for frame in frames]
        if kind == "cache not yet filled":
            assert plan_nodes(frames[0]) == ["InMemoryRelation"]
        if kind == "table with stale statistics":
            stale = frames[0]._jdf.queryExecution().optimizedPlan().stats().rowCount()
            assert stale.isDefined() and stale.get() == 100
        with jobs as counted:
            result = ch.spark_ks_2samp(*frames)
        assert_same_test(result, first, second)
        # the count's job(s) before the values' collects
        assert counted.count > fetch_jobs(session, *frames)
    finally:
        session.sql("DROP TABLE IF EXISTS ks_stale")
        session.conf.set("spark.sql.cbo.enabled", cbo)


def aggregate_jobs(session, first, second):
    """The jobs of one count aggregate over both frames' rows, after a first one."""
    def count():
        return first.select(F.lit(1)).union(second.select(F.lit(1))).count()
    count()
    counter = JobCounter(session)
    with counter:
        count()
    return counter.count


@pytest.mark.parametrize("source", ["cached", "local data in an RDD"])
@pytest.mark.parametrize(
    "driver_bytes, values_counted, in_driver",
    [
        (8 * 10, False, True),  # the 10 rows fit: the plans' bound, or a count of each frame's rows
        (8 * 10 - 1, True, True),  # they do not, but the 7 values do: the values counted too
        (8 * 7, True, True),
        (8 * 7 - 1, True, False),  # nor do these: the values stay in the engine
    ],
)
def test_ks_route_by_the_rows_is_the_one_the_count_of_the_values_gives(session, monkeypatch, cdf_names, cached,
                                                                       source, driver_bytes, values_counted,
                                                                       in_driver):
    # 5 rows a side, of which 4 and 3 are values
    monkeypatch.setattr(ch, "_KS_DRIVER_BYTES", driver_bytes)
    first, second = values(session, [1, 1, None, 2, 3]), values(session, [2, NAN, 3, 3, None])
    if source == "cached":
        first, second = cached(first), cached(second)
    counter = JobCounter(session)
    with counter:
        result = ch.spark_ks_2samp(first, second)
    assert result == (0.5, pytest.approx(expected_p_value(0.5, 4, 3)))
    assert cdf_names == ([] if in_driver else ["cdf_1", "cdf_2"])
    if in_driver:
        # the rows of a frame whose plan tells nothing: one job over its own plan, which has no shuffle here
        row_counts = 0 if source == "cached" else 2
        values_count = aggregate_jobs(session, first, second) if values_counted else 0
        assert counter.count == row_counts + values_count + fetch_jobs(session, first, second)


def test_ks_rows_counted_through_a_shuffle_are_read_once_with_the_values(session, cached):
    # a join, whose plan tells nothing of its rows: the count of its rows runs the plan the fetch of its values
    # then runs again, and that fetch reuses the count's shuffle, so the join keys before the shuffle (which
    # the count needs too) are read once
    reads = session.sparkContext.accumulator(0)

    def count_read(key):
        reads.add(1)
        return key

    # nondeterministic, so that the optimizer does not copy it into the join's inferred null filter
    read = F.udf(count_read, "long").asNondeterministic()

    rng = np.random.default_rng(33)
    first, second = rng.normal(size=400), rng.normal(0.1, 1.0, size=300)
    keyed = cached(session.createDataFrame(pd.DataFrame({"k": np.arange(400), "x": first}), "k long, x double"))
    keys = cached(session.range(0, 400, 2).withColumnRenamed("id", "k"))
    joined = keyed.select(read("k").alias("k"), "x").join(keys.hint("shuffle_hash"), "k").select("x")
    result = ch.spark_ks_2samp(joined, cached(frame_of(session, second)))
    assert_same_test(result, first[::2], second)
    assert reads.value == 400


def test_ks_rows_of_one_plan_beyond_the_bound_count_only_the_values(session, monkeypatch, cached):
    # the cached sample's 6 rows alone take more than the bound: the other's rows are not counted, the
    # values of both are (2 and 3 of them, which fit)
    monkeypatch.setattr(ch, "_KS_DRIVER_BYTES", 8 * 5)
    first = cached(values(session, [1, None, None, None, None, 2]))
    second = values(session, [2, 3, 3])
    counter = JobCounter(session)
    with counter:
        result = ch.spark_ks_2samp(first, second)
    assert_same_test(result, np.array([1.0, 2.0]), np.array([2.0, 3.0, 3.0]))
    assert counter.count == aggregate_jobs(session, first, second) + fetch_jobs(session, first, second)


@pytest.mark.quiet
def test_no_console_output(session):
    expected, new = values(session, [1, 2, 2, 5]), values(session, [2, 7])
    ch.spark_histogram_handler(expected, new, bucket_type="quantiles")
    ch.spark_histogram_handler(expected, new, is_categorical=True)
    ch.spark_ks_2samp(expected, new)

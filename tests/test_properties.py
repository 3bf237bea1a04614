"""Property tests: every calculation of the package on generated frames, against an oracle written
here in plain Python, NumPy and SciPy, with the engine's ANSI mode off and on.

The generated frames hold doubles with NaN, infinities, -0.0 and nulls, doubles up to the largest
one (ranges whose width, or whose bucket arithmetic, passes it), integer and long columns near
their limits, decimals of up to 38 digits, strings and column names with "%", dots, spaces,
backticks and non-ASCII letters (and names that the calculations use for columns of their own),
text labels of numbers, repeated values, empty frames and empty splits. Feature lists are built
in fresh interpreters of two hash seeds.

CI runs a bounded number of examples (profile "spark-ci"); for a longer local search set
SPARK_PROPERTY_EXAMPLES, e.g. SPARK_PROPERTY_EXAMPLES=500, which loads the profile "spark-local".
"""
import datetime
import json
import math
import os
import select
import struct
import subprocess
import sys
import tempfile
from collections import Counter
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
import scipy.stats
import xxhash
from hypothesis import HealthCheck, Phase, assume, example, given, note, settings
from hypothesis import strategies as st
from hypothesis.database import DirectoryBasedExampleDatabase
from pyspark.sql import functions as F
from pyspark.sql.types import (
    BooleanType,
    DateType,
    DecimalType,
    DoubleType,
    FloatType,
    IntegerType,
    LongType,
    StringType,
    StructField,
    StructType,
)
from tovaq.dataprofile import FeatureType

import spark.calculation_handlers as handlers
import spark.metrics as metrics
from support import LARGEST, WIDE_RANGES, ansi, check_wide_edges, ks_statistic
from spark import SimpleSparkDataset
from spark.utils import computeNumericHistogram, computeNumericHistogram2, hash_df, predictions_from_sklearn

# ------------------------------------------------------------------ settings

_SHARED = dict(
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow, HealthCheck.data_too_large],
)
# Every engine job costs a fifth of a second or so: CI runs the same few examples of each property
# (chosen below by its cost) and reports a failing one as found, without shrinking it.
settings.register_profile("spark-ci", derandomize=True, database=None,
                          phases=[Phase.explicit, Phase.reuse, Phase.generate], **_SHARED)
settings.register_profile(
    "spark-local",
    max_examples=int(os.environ.get("SPARK_PROPERTY_EXAMPLES") or 500),
    database=DirectoryBasedExampleDatabase(os.path.join(tempfile.gettempdir(), "spark-property-examples")),
    **_SHARED,
)
LOCAL = bool(os.environ.get("SPARK_PROPERTY_EXAMPLES"))


def examples(count):
    """A property's settings: `count` examples in CI, SPARK_PROPERTY_EXAMPLES of them locally."""
    if LOCAL:
        return settings(settings.get_profile("spark-local"))
    return settings(settings.get_profile("spark-ci"), max_examples=count)


@pytest.fixture(params=[False, True], ids=["ansi-off", "ansi-on"])
def ansi_mode(request, session):
    """The engine's ANSI mode for the whole test, the session's own value restored after it."""
    with ansi(session, request.param):
        yield request.param


# ------------------------------------------------------------------ values

NAN, INF = float("nan"), float("inf")
INT32 = (-(2**31), 2**31 - 1)
INT64 = (-(2**63), 2**63 - 1)

# Letters, digits and the characters that a column reference or a format text must not take for
# syntax; no capitals, since the engine compares names without regard to case.
NAME_TEXT = st.text(alphabet="abxyz09 ._%`é中ß-", min_size=1, max_size=5)
# Names of columns that the calculations make for themselves.
OWN_NAMES = ["value", "bucket", "count", "hash", "side", "id", "position", "entry", "group_size", "cdf_1", "cdf_2",
             "value_1", "value_2", "filled_cdf_1", "is_duplicate", "s0", "x"]
NAMES = st.one_of(st.sampled_from(OWN_NAMES), NAME_TEXT)


def distinct_names(count):
    return st.lists(NAMES, min_size=count, max_size=count, unique_by=str.lower)


def integers_within(low, high):
    edges = [low, low + 1, -1, 0, 1, high - 1, high]
    return st.one_of(st.sampled_from(edges), st.integers(low, high), st.integers(-5, 5))


DOUBLE_SPECIALS = [NAN, INF, -INF, -0.0, 0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                   -1.7976931348623157e308]
DOUBLES = st.one_of(st.sampled_from(DOUBLE_SPECIALS), st.floats(width=64), st.integers(-12, 12).map(lambda k: k / 4))
STRINGS = st.one_of(
    st.sampled_from(["", "%", "%s", "%%", "a.b", " ", "`", "é", "x y", "中文", "null", "NaN", "a|b=c"]),
    st.text(alphabet="ab %.`é中|=", max_size=4),
)
DATES = st.dates(min_value=datetime.date(1900, 1, 1), max_value=datetime.date(2100, 12, 31))

TYPES = {"int": IntegerType(), "bigint": LongType(), "double": DoubleType(), "string": StringType(),
         "date": DateType(), "float": FloatType(), "boolean": BooleanType(), "decimal": DecimalType(10, 2),
         # wide decimals: that of Python's decimals, and one of whole numbers up to 38 digits
         "decimal(38,18)": DecimalType(38, 18), "decimal(38,0)": DecimalType(38, 0)}
CENT = Decimal("0.01")
# Decimals of two places, as a decimal(10,2) column holds them (the engine has no negative zero).
DECIMALS = st.one_of(
    st.sampled_from([Decimal("-99999999.99"), Decimal("99999999.99"), Decimal("0.01"), Decimal("1.50")]),
    st.decimals(Decimal("-99999999.99"), Decimal("99999999.99"), places=2),
).map(lambda d: (d + 0).quantize(CENT) if d else Decimal("0.00"))
VALUES = {
    "int": integers_within(*INT32),
    "bigint": integers_within(*INT64),
    "double": DOUBLES,
    "string": STRINGS,
    "date": DATES,
    "float": st.one_of(st.sampled_from([NAN, INF, -INF, -0.0, 1.5]), st.floats(width=32)),
    "boolean": st.booleans(),
    "decimal": DECIMALS,
}


@st.composite
def repeated(draw, values, min_size=0, max_size=20, missing=(None,)):
    """A list drawn from a few values, so that values repeat, with missing values among them."""
    pool = draw(st.lists(values, min_size=1, max_size=4))
    return draw(st.lists(st.sampled_from(pool + list(missing)), min_size=min_size, max_size=max_size))


def quoted(name):
    """The column of that name, however it is spelt."""
    return F.col("`" + name.replace("`", "``") + "`")


def make_frame(session, names, kinds, rows):
    schema = StructType([StructField(name, TYPES[kind], True) for name, kind in zip(names, kinds)])
    return session.createDataFrame([tuple(row) for row in rows], schema)


def is_nan(value):
    return isinstance(value, float) and math.isnan(value)


def is_missing(value):
    return value is None or is_nan(value)


def same_value(actual, expected):
    """Equal, NaN equal to NaN, and of the same type."""
    if type(actual) is not type(expected):
        return False
    if is_nan(expected):
        return is_nan(actual)
    return actual == expected


def same_values(actual, expected):
    return len(actual) == len(expected) and all(same_value(a, e) for a, e in zip(actual, expected))


# --------------------------------------------------- the engine's comparisons


def engine_equal(left, right):
    """The engine's `=`: null when either side is null; NaN equal to NaN; -0.0 equal to 0.0; an integer
    compared with a double as the double it casts to."""
    if left is None or right is None:
        return None
    if is_nan(left) or is_nan(right):
        return is_nan(left) and is_nan(right)
    if isinstance(left, float) or isinstance(right, float):
        return float(left) == float(right)
    return left == right


def engine_min_max(values):
    """The engine's minimum and maximum: nulls skipped, NaN above every number; None without values."""
    present = [v for v in values if v is not None]
    if not present:
        return None, None
    numbers = [v for v in present if not is_nan(v)]
    minimum = min(numbers) if numbers else NAN
    maximum = NAN if len(numbers) < len(present) else max(numbers)
    return minimum, maximum


def group_key(value):
    """The key by which the engine groups a value: NaN is one value and -0.0 is 0.0."""
    if is_nan(value):
        return ("NaN",)
    if isinstance(value, float) and value == 0:
        return 0.0
    return value


def sort_key(value):
    """The engine's ascending order: nulls first, NaN after every number, -0.0 equal to 0.0."""
    if value is None:
        return (0, 0)
    if is_nan(value):
        return (2, 0)
    return (1, value + 0.0 if isinstance(value, float) else value)


# ================================================================== metrics

RATE_KINDS = ["int", "bigint", "double", "string", "boolean", "date", "decimal"]


@st.composite
def labelled_frames(draw):
    """Prediction, label and protected columns, with the outcome and group values drawn from them."""
    kind, protected_kind = draw(st.sampled_from(RATE_KINDS)), draw(st.sampled_from(RATE_KINDS))
    names = draw(distinct_names(3))
    pool = draw(st.lists(VALUES[kind], min_size=1, max_size=3))
    groups = draw(st.lists(VALUES[protected_kind], min_size=1, max_size=3))
    cell, group = st.sampled_from(pool + [None]), st.sampled_from(groups + [None])
    rows = draw(st.lists(st.tuples(cell, cell, group), max_size=20))
    positive, negative = draw(st.sampled_from(pool + [None])), draw(st.sampled_from(pool))
    one_or_more = st.one_of(st.sampled_from(groups), st.lists(st.sampled_from(groups + [None]), min_size=1, max_size=2))
    privileged, unprivileged = draw(one_or_more), draw(one_or_more)
    return dict(names=names, kinds=[kind, kind, protected_kind], rows=rows, positive=positive, negative=negative,
                privileged=privileged, unprivileged=unprivileged)


def rounded_share(hits, rows):
    """The share rounded to 2 places by the interpreter's round; NaN without rows."""
    return math.nan if rows == 0 else round(hits / rows, 2)


def rate_oracle(name, rows, positive, negative):
    """The rate `name` of (prediction, label) pairs: a row counts when its condition is true."""
    if name == "accuracy":
        kept, hit = rows, lambda p, l: engine_equal(p, l)
    elif name == "demographic_parity":
        kept, hit = rows, lambda p, l: engine_equal(p, positive)
    else:
        outcome = positive if name == "true_pos_rate" else negative
        kept, hit = [(p, l) for p, l in rows if engine_equal(l, outcome) is True], lambda p, l: engine_equal(p, l)
    return rounded_share(sum(hit(p, l) is True for p, l in kept), len(kept))


def group_of(rows, members):
    """The rows whose protected value is one of `members` (the engine's isin)."""
    members = members if isinstance(members, list) else [members]
    return [(p, l) for p, l, g in rows if any(engine_equal(g, m) is True for m in members)]


def named_metric(name):
    """A metric of the host's kind: called with the group's frame, returns its value under its name."""
    rate = getattr(metrics, "spark_" + name)

    def metric(data, pred, label, positive_outcome_label, negative_outcome_label):
        value = rate(pred=pred, label=label, positive_outcome_label=positive_outcome_label,
                     negative_outcome_label=negative_outcome_label, data=data)
        return {name: value}

    metric.__name__ = name
    return metric


RATES = ["accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity"]
# The delegating metrics and the rate each gives.
DELEGATES = {"equal_odds_tpr": ("true_pos_rate", "positive"), "equal_odds_tnr": ("true_neg_rate", "negative"),
             "equal_opportunity": ("true_pos_rate", "positive")}


def labelled(kinds, rows, positive, negative, privileged, unprivileged, names=("p.red", "la`bel", "grou%p")):
    return dict(names=list(names), kinds=kinds, rows=rows, positive=positive, negative=negative,
                privileged=privileged, unprivileged=unprivileged)


@examples(2)
@given(case=labelled_frames(), delegate=st.sampled_from(sorted(DELEGATES)), compared=st.sampled_from(RATES))
@example(case=labelled(["double", "double", "string"],
                       [(NAN, NAN, "é"), (-0.0, 0.0, "é"), (NAN, 1.0, None), (None, NAN, "%"), (1.0, 1.0, "%")],
                       NAN, 0.0, "é", ["%", None]),
         delegate="equal_opportunity", compared="true_pos_rate")
@example(case=labelled(["bigint", "bigint", "int"],
                       [(INT64[1], INT64[1], INT32[0]), (INT64[0], INT64[1], INT32[1]), (INT64[0], INT64[0], INT32[0])],
                       INT64[1], INT64[0], [INT32[0]], INT32[1], names=("value", "count", "id")),
         delegate="equal_odds_tnr", compared="accuracy")
@example(case=labelled(["string", "string", "double"], [("a", "a", NAN), ("a", "b", NAN), ("b", "b", -0.0)], None, "b",
                       NAN, 0.0), delegate="equal_odds_tpr", compared="demographic_parity")
@example(case=labelled(["int", "int", "int"], [], 1, 0, 1, 0), delegate="equal_odds_tpr", compared="true_neg_rate")
def test_rates_and_their_difference(session, ansi_mode, case, delegate, compared):
    pred, label, protected = case["names"]
    frame = make_frame(session, case["names"], case["kinds"], case["rows"])
    pairs = [(p, l) for p, l, _ in case["rows"]]
    positive, negative = case["positive"], case["negative"]

    found = {
        "accuracy": metrics.spark_accuracy(pred, label, frame),
        "true_pos_rate": metrics.spark_true_pos_rate(pred, label, positive, frame),
        "true_neg_rate": metrics.spark_true_neg_rate(pred, label, negative, frame),
        "demographic_parity": metrics.spark_demographic_parity(pred, positive, frame),
    }
    rate, outcome = DELEGATES[delegate]
    found[delegate] = getattr(metrics, "spark_" + delegate)(pred, label, case[outcome], frame)
    expected = {name: rate_oracle(name, pairs, positive, negative) for name in RATES}
    expected[delegate] = expected[rate]
    assert all(same_value(found[name], expected[name]) for name in expected), (found, expected)

    result = metrics.spark_metric_diff(named_metric(compared), pred, label, protected, frame, case["privileged"],
                                       case["unprivileged"], positive, negative)
    privileged = rate_oracle(compared, group_of(case["rows"], case["privileged"]), positive, negative)
    unprivileged = rate_oracle(compared, group_of(case["rows"], case["unprivileged"]), positive, negative)
    difference = math.nan if unprivileged == 0 else privileged - unprivileged
    assert same_value(result, difference), (result, privileged, unprivileged)


# ================================================================== numeric histograms

# Doubles over the whole range: the distance of two of them, or the bucket arithmetic bins * (value -
# min), may pass the largest double. Some ranges stay within +-1e300, where neither does.
HUGE = st.one_of(st.sampled_from([LARGEST, 1e308, 8e307, 2.0**1023, math.nextafter(LARGEST, 0)]),
                 st.floats(1e306, LARGEST))
WIDE = [LARGEST, -LARGEST, 1e308, -1e308, 8e307, -6e307, LARGEST / 3, math.nextafter(LARGEST, 0), 2.0**1023]
WIDE_DOUBLES = st.one_of(
    st.sampled_from([NAN, INF, -INF, -0.0, 5e-324, 1e300, -1e300] + WIDE),
    st.floats(-1e300, 1e300),
    st.floats(allow_nan=False, allow_infinity=False),
    st.tuples(HUGE, st.booleans()).map(lambda pair: -pair[0] if pair[1] else pair[0]),
    st.integers(-12, 12).map(lambda k: k / 4),
)
NUMERIC = {"int": VALUES["int"], "bigint": VALUES["bigint"], "double": WIDE_DOUBLES, "decimal": DECIMALS}


@st.composite
def numeric_columns(draw, min_size=0):
    kind = draw(st.sampled_from(sorted(NUMERIC)))
    return draw(NAMES), kind, draw(repeated(NUMERIC[kind], min_size=min_size, max_size=40))


# Bounds of a range near the largest double or beyond it: a huge number of each sign.
HUGE_BOUNDS = st.tuples(HUGE, HUGE).map(lambda pair: [-pair[0], pair[1]])


def wide_pool(more=3):
    """A few doubles, a huge one of each sign among them."""
    return st.tuples(HUGE_BOUNDS, st.lists(WIDE_DOUBLES, max_size=more)).map(lambda parts: parts[0] + parts[1])


@st.composite
def wide_columns(draw, min_size=0):
    """A double column whose range is near the largest double or beyond it, with every value of its pool."""
    pool = draw(wide_pool())
    values = pool + draw(st.lists(st.sampled_from(pool + [None]), max_size=36))
    return draw(NAMES), "double", draw(st.permutations(values))


# A column of any numeric kind, or one of a range near the largest double.
ANY_NUMERIC_COLUMN = st.one_of(numeric_columns(), wide_columns())


def to_long(x):
    """The JVM's conversion of a double to a long."""
    if math.isnan(x):
        return 0
    if math.isinf(x):
        return INT64[1] if x > 0 else INT64[0]
    return max(INT64[0], min(INT64[1], int(x)))


def rounded(x):
    """The rational x rounded to 53 significant bits, ties to even: the double nearest to it, as if the
    doubles had no bound on their exponent."""
    if x == 0:
        return Fraction(0)
    size = abs(x)
    exponent = size.numerator.bit_length() - size.denominator.bit_length()
    if Fraction(2) ** exponent > size:
        exponent -= 1
    unit = Fraction(2) ** (exponent - 52)
    return round(size / unit) * unit * (1 if x > 0 else -1)


def width_bucket(value, low, high, bins):
    """The SQL standard's WIDTH_BUCKET as the engine computes it in doubles, bins * (value - min) / (max -
    min), here in exact fractions with each step rounded to a double but without any bound on the
    exponent: where the doubles would overflow near the largest double, the bucket of the rule min + (k -
    1)(max - min)/bins <= value < min + k(max - min)/bins all the same. None where the engine gives no
    bucket (a null or NaN value, equal bounds, a bound that is not finite)."""
    if value is None:
        return None
    v, lo, hi = float(value), float(low), float(high)
    if math.isnan(v) or lo == hi or not (math.isfinite(lo) and math.isfinite(hi)):
        return None
    if lo < hi:
        if v < lo:
            return 0
        if v >= hi:
            return bins + 1
        distance, width = Fraction(v) - Fraction(lo), Fraction(hi) - Fraction(lo)
    else:
        if v > lo:
            return 0
        if v <= hi:
            return bins + 1
        distance, width = Fraction(lo) - Fraction(v), Fraction(lo) - Fraction(hi)
    share = rounded(rounded(bins * rounded(distance)) / rounded(width))
    return math.floor(share) + 1


def histogram_edges(low, high, bins):
    step = (high - low) / bins
    return [low + i * step for i in range(bins + 1)]


def check_edges(edges, low, high, bins):
    """The edges low + i * ((high - low) / bins) in the interpreter's arithmetic, where that stays within
    the doubles; beyond the largest double, finite edges within two units in the last place of the exact
    points, from `low` (and to `high` when the distance itself is beyond)."""
    plain = histogram_edges(low, high, bins)
    bounded = all(math.isfinite(b) for b in (low, high))
    if bounded and not all(math.isfinite(e) for e in plain):
        check_wide_edges(edges, low, high, bins)
    else:
        assert same_values(edges, plain), (edges, plain)


def within(value, low, high):
    """The engine's `value between low and high`."""
    return value is not None and not engine_greater(low, value) and not engine_greater(value, high)


def counts_between(values, low, high, bins):
    """The counts of bins 1 ... bins between given bounds low < high. Values below the lower bound, above
    the upper one, NaN and null are not counted. Every value between the bounds is counted: one equal to
    the upper bound in the last bin (the package's kept rule, so that the largest value of the data is not
    lost), and so is one just below it whose bucket the arithmetic rounds up past the end."""
    counts = [0] * bins
    for v in values:
        k = width_bucket(v, low, high, bins)
        if k is not None and within(v, low, high):
            counts[min(k, bins) - 1] += 1
    return counts


def histogram_counts(present, low, high, bins):
    """The numeric histogram's counts of `present` between `low` and `high`."""
    if low == high:
        # Every value equals the minimum: all of them in the first bin.
        return [len(present)] + [0] * (bins - 1)
    # Bucket bins + 1 holds the values equal to the maximum, which join the last bin. A range that
    # is not finite (a NaN or an infinite value) gives the engine no bucket: nothing is counted.
    numbers = [0] * (bins + 1)
    for v in present:
        k = width_bucket(v, low, high, bins)
        if k is not None and 1 <= k <= bins + 1:
            numbers[k - 1] += 1
    return numbers[:-2] + [numbers[-2] + numbers[-1]]


@examples(4)
@given(column=ANY_NUMERIC_COLUMN, bins=st.integers(1, 80), partitions=st.integers(1, 5))
@example(column=("a`b.c d", "double", [1.5, NAN, None, -0.0, 3.25, 3.25]), bins=4, partitions=3)
@example(column=("bucket", "double", [1.0, INF, 2.0]), bins=3, partitions=3)
@example(column=("count", "bigint", [INT64[0], INT64[1], 0, None, INT64[1]]), bins=65, partitions=3)
@example(column=("é中", "int", [7, None, 7]), bins=3, partitions=3)
@example(column=("x", "int", [None]), bins=2, partitions=3)
def test_numeric_histogram_over_the_columns_range(session, ansi_mode, column, bins, partitions):
    name, kind, values = column
    # Partial counts of several partitions are merged.
    frame = make_frame(session, [name], [kind], [(v,) for v in values]).repartition(partitions)
    present = [v for v in values if v is not None]
    if not present:
        with pytest.raises(TypeError):
            computeNumericHistogram(frame, name, bins)
        return

    edges, counts = computeNumericHistogram(frame, name, bins)
    low, high = engine_min_max(present)
    expected = histogram_counts(present, low, high, bins)
    note(f"edges {edges} counts {counts}")
    check_edges(edges, low, high, bins)
    assert counts == expected and all(type(c) is int for c in counts)


@examples(3)
@given(column=numeric_columns(min_size=1), bins=st.integers(-3, 0))
def test_numeric_histogram_refuses_fewer_than_one_bin(session, column, bins):
    name, kind, values = column
    assume(any(v is not None for v in values))
    frame = make_frame(session, [name], [kind], [(v,) for v in values])
    with pytest.raises(ValueError):
        computeNumericHistogram(frame, name, bins)


BOUNDS = st.one_of(st.integers(-(10**6), 10**6), st.floats(-1e6, 1e6), st.integers(-12, 12).map(lambda k: k / 4))
# Bounds up to the largest double: their distance, or the bucket arithmetic, may pass it.
WIDE_BOUNDS = st.one_of(BOUNDS, st.sampled_from(WIDE + [-1.5e308, 1.7e308, 1e-300, -1e-300]),
                        st.floats(allow_nan=False, allow_infinity=False))


@examples(4)
@given(column=ANY_NUMERIC_COLUMN, bins=st.integers(1, 80),
       bounds=st.one_of(st.lists(WIDE_BOUNDS, min_size=2, max_size=2), HUGE_BOUNDS),
       from_data=st.booleans(), beside=st.booleans(), partitions=st.integers(1, 5))
@example(column=("v%s", "double", [0.0, 10.0, NAN, INF, -INF, None, 9.999, -0.0]), bins=5, bounds=[0, 10],
         from_data=False, beside=False, partitions=3)
@example(column=("bucket", "int", [INT32[0], INT32[1], 3, 3]), bins=80, bounds=[-2.5, 3.0], from_data=False,
         beside=False, partitions=3)
@example(column=("x", "double", [-LARGEST, -1.6e308, -1.5e308, 0.0, 1.69e308, 1.7e308, LARGEST]), bins=4,
         bounds=[-1.5e308, 1.7e308], from_data=False, beside=True, partitions=2)
def test_numeric_histogram_between_given_bounds(session, ansi_mode, column, bins, bounds, from_data, beside,
                                                partitions):
    name, kind, values = column
    finite = [v for v in values if v is not None and math.isfinite(v)]
    if from_data and len(set(finite)) >= 2:
        bounds = [finite[0], finite[-1]]
    low, high = sorted(bounds)
    assume(low < high)
    if beside and kind == "double":
        # The doubles next to the bounds, inside and outside the range.
        values = values + [math.nextafter(float(b), direction) for b in (low, high) for direction in (-INF, INF)]
    frame = make_frame(session, [name], [kind], [(v,) for v in values]).repartition(partitions)

    edges, counts = computeNumericHistogram2(df=frame, value_col=name, max_val=high, min_val=low, bins=bins)
    note(f"edges {edges} counts {counts}")
    check_edges(edges, low, high, bins)
    assert counts == counts_between(values, low, high, bins) and all(type(c) is int for c in counts)


# ================================================================== histogram handler

CATEGORY_KINDS = ["int", "bigint", "double", "string", "date", "decimal"]


@st.composite
def two_samples(draw, kinds, values=VALUES, max_size=20, pool=None):
    """Two one-column frames' values of one kind, drawn from a shared pool so that they overlap."""
    kind = draw(st.sampled_from(kinds))
    pool = draw(pool if pool is not None else st.lists(values[kind], min_size=1, max_size=5))
    cell = st.sampled_from(pool + [None])
    expected = draw(st.lists(cell, max_size=max_size))
    new = draw(st.one_of(st.just(list(expected)), st.lists(cell, max_size=max_size)))
    return draw(NAMES), kind, expected, new


@examples(4)
@given(case=two_samples(CATEGORY_KINDS))
@example(case=("value", "double", [NAN, NAN, 1.0, None], [NAN, NAN, 1.0, None]))
@example(case=("count(x)", "double", [-0.0, 0.0, None], [0.0, 2.5]))
@example(case=("a.b `c`", "string", ["%", "%s", "é", None], []))
@example(case=("x", "bigint", [None], [INT64[0], INT64[1]]))
def test_categorical_histogram_handler(session, ansi_mode, case):
    name, kind, expected_values, new_values = case
    expected_frame = make_frame(session, [name], [kind], [(v,) for v in expected_values])
    new_frame = make_frame(session, [name], [kind], [(v,) for v in new_values])
    expected_shares, new_shares = handlers.spark_histogram_handler(expected_frame, new_frame, is_categorical=True)

    # Null is no category; NaN is one category, and -0.0 the category of 0.0.
    expected_counts = Counter(group_key(v) for v in expected_values if v is not None)
    new_counts = Counter(group_key(v) for v in new_values if v is not None)
    categories = list(expected_counts) + [k for k in new_counts if k not in expected_counts]

    def shares(counts):
        total = sum(counts.values())
        return [counts[k] / total for k in categories] if total else []

    want_expected, want_new = shares(expected_counts), shares(new_counts)
    assert all(type(s) is float for s in expected_shares + new_shares)
    assert len(expected_shares) == len(want_expected) and len(new_shares) == len(want_new)
    if want_expected and want_new:
        # Position by position the two lists belong to one category: the expected frame's categories
        # first (in the order the engine gives them), then those only the new frame holds.
        assert sorted(zip(expected_shares, new_shares)) == sorted(zip(want_expected, want_new))
        known = len(expected_counts)
        assert all(s > 0 for s in expected_shares[:known]) and all(s == 0 for s in expected_shares[known:])
    else:
        assert sorted(expected_shares) == sorted(want_expected) and sorted(new_shares) == sorted(want_new)
    if expected_values == new_values:
        assert expected_shares == new_shares


def default_bin_count(rows):
    """Sturges' rule over all rows of both frames, nulls included."""
    return max(10, round(1 + 3.322 * np.log10(rows)))


def bin_shares(counts):
    total = np.sum(counts)
    return list(np.array(counts) / total) if total > 0 else []


@examples(3)
@given(case=st.one_of(two_samples(sorted(NUMERIC), values=NUMERIC), two_samples(["double"], pool=wide_pool())),
       number_of_bins=st.one_of(st.none(), st.integers(1, 30)),
       bucket_type=st.sampled_from(["bins", "quantiles", "deciles"]),
       breakpoints=st.one_of(st.none(), st.lists(WIDE_BOUNDS, min_size=2, max_size=4, unique=True).map(sorted),
                             st.tuples(HUGE_BOUNDS, st.lists(BOUNDS, min_size=1, max_size=2))
                             .map(lambda parts: sorted(set(parts[0] + parts[1])))))
@example(case=("v.1", "double", [0.0, 1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0, 9.0, None]), number_of_bins=10,
         bucket_type="bins", breakpoints=None)
@example(case=("value", "bigint", [INT64[0], 0, None], [INT64[1]]), number_of_bins=None, bucket_type="quantiles",
         breakpoints=None)
@example(case=("x", "double", [NAN, INF, -INF, 5.0, 99.5], [100.0, 0.0]), number_of_bins=4, bucket_type="deciles",
         breakpoints=[0, 10, 20, 100])
@example(case=("x", "int", [], [None]), number_of_bins=None, bucket_type="bins", breakpoints=None)
@example(case=("x", "double", [-3.0, 1.1], [1.1, 1.1]), number_of_bins=2, bucket_type="bins", breakpoints=None)
def test_numeric_histogram_handler(session, ansi_mode, case, number_of_bins, bucket_type, breakpoints):
    name, kind, expected_values, new_values = case
    everything = expected_values + new_values
    # Edges from the data span the finite values (NaN and the infinities lie in no bin); a constant
    # range has no width (a degenerate case, left out).
    finite = [v for v in everything if v is not None and math.isfinite(v)]
    if breakpoints is None and finite:
        low, high = min(finite), max(finite)
        assume(low < high)
    expected_frame = make_frame(session, [name], [kind], [(v,) for v in expected_values])
    new_frame = make_frame(session, [name], [kind], [(v,) for v in new_values])

    result = handlers.spark_histogram_handler(expected_frame, new_frame, number_of_bins=number_of_bins,
                                              bucket_type=bucket_type, breakpoints=breakpoints, ignored=1)

    if breakpoints is not None:
        first, last, bins = breakpoints[0], breakpoints[-1], len(breakpoints) - 1
    elif not finite:
        assert result == ([], [])
        return
    else:
        bins = number_of_bins if number_of_bins is not None else default_bin_count(len(everything))
        steps = np.arange(0, bins + 1) / bins * 100
        if bucket_type == "bins":
            # Equal-width bins from the smallest to the largest value (a decimal range as floats).
            first, last = (float(low), float(high)) if kind == "decimal" else (low, high)
        elif bucket_type == "quantiles":
            # The extreme quantiles, 0 and 1, are the smallest and the largest value, as the engine's
            # percentile gives them: it works in doubles, and a long comes back as its double made a long.
            first, last = (low, high) if kind in ("double", "decimal") else (to_long(float(low)), to_long(float(high)))
        else:
            first, last = steps[0], steps[-1]
    want = (bin_shares(counts_between(expected_values, first, last, bins)),
            bin_shares(counts_between(new_values, first, last, bins)))
    note(f"bins {bins} first {first!r} last {last!r}")
    assert result == want
    assert all(type(s) is np.float64 for side in result for s in side)


# ================================================================== row hash

HASHED_KINDS = ["int", "bigint", "double", "float", "string", "date", "boolean", "decimal"]
EPOCH = datetime.date(1970, 1, 1)


def hashed_bytes(value, kind):
    """The bytes that the engine's xxhash64 takes for a value: 4-byte integers (dates as their day,
    booleans as 1 or 0), 8-byte longs, the bits of a double or float (-0.0 as 0.0, one NaN), UTF-8."""
    if kind in ("int", "boolean"):
        return struct.pack("<i", int(value))
    if kind == "date":
        return struct.pack("<i", (value - EPOCH).days)
    if kind == "bigint":
        return struct.pack("<q", value)
    if kind == "decimal":  # of at most 18 digits: its unscaled long
        return struct.pack("<q", int(value.scaleb(2)))
    if kind == "double":
        return struct.pack("<d", NAN if is_nan(value) else value + 0.0)
    if kind == "float":
        return struct.pack("<f", NAN if is_nan(value) else value + 0.0)
    return value.encode("utf-8")


def signed64(number):
    return (number + 2**63) % 2**64 - 2**63


def row_hash(row, kinds):
    """xxhash64 of the row with seed 42: each column's hash seeds the next; a null leaves the seed."""
    seed = 42
    for value, kind in zip(row, kinds):
        if value is not None:
            seed = signed64(xxhash.xxh64_intdigest(hashed_bytes(value, kind), seed % 2**64))
    return seed


@st.composite
def hashed_frames(draw):
    kinds = draw(st.lists(st.sampled_from(HASHED_KINDS), min_size=1, max_size=5))
    names = draw(distinct_names(len(kinds)))
    cells = [st.sampled_from(draw(st.lists(VALUES[kind], min_size=1, max_size=3)) + [None]) for kind in kinds]
    rows = draw(st.lists(st.tuples(*cells), max_size=25))
    return names, kinds, rows


@examples(3)
@given(case=hashed_frames(), copies=st.integers(1, 3))
@example(case=(["hash", "a.b", "é %", "`", "d", "f", "t"], ["double", "bigint", "string", "int", "date", "float", "boolean"],
               [(NAN, INT64[0], "%s", INT32[0], datetime.date(1900, 1, 1), -0.0, True),
                (-0.0, INT64[1], "", None, None, NAN, False), (None, None, None, None, None, None, None),
                (INF, -1, "中文", INT32[1], datetime.date(2100, 12, 31), 1.5, None)]), copies=3)
@example(case=(["x"], ["int"], []), copies=1)
def test_row_hash(session, ansi_mode, case, copies):
    names, kinds, rows = case
    frame = make_frame(session, names, kinds, rows * copies)
    # The sum of the rows' hashes as a 64-bit sum gives it, wrapping around (a frame without rows: 0).
    expected = signed64(sum(row_hash(row, kinds) for row in rows) * copies)
    # The rows in another order and other partitions: the same sum.
    found = hash_df(frame.orderBy(F.rand(7)).repartition(3))
    assert type(found) is int and found == expected


# ================================================================== Kolmogorov-Smirnov

KS_KINDS = [("double", "double"), ("int", "int"), ("bigint", "bigint"), ("int", "bigint"), ("double", "int")]
# Samples of other orderable kinds, which only the sorted plan takes.
KS_ORDERED_KINDS = [("string", "string"), ("date", "date"), ("decimal", "decimal")]


def ranks(first, second):
    """Values of an orderable kind as their ranks among both samples' values: D depends on order alone."""
    order = {value: rank for rank, value in enumerate(sorted(set(first + second)))}
    return [order[v] for v in first], [order[v] for v in second]


def ks_oracle(first, second):
    """D on the non-missing values, and the p-value by the package's formula (Stephens'
    scaling of the Kolmogorov distribution's survival function)."""
    first, second = [v for v in first if not is_missing(v)], [v for v in second if not is_missing(v)]
    if any(isinstance(v, (str, datetime.date, Decimal)) for v in first + second):
        first, second = ranks(first, second)
    a, b = np.array(first), np.array(second)
    if len(a) == 0 or len(b) == 0:
        # One sample without values: the test has no meaning; the package gives D = 1 and p = 1.
        return 1.0, 1.0
    statistic = ks_statistic(a, b)
    n1, n2 = len(a), len(b)
    en = np.sqrt(n1 * n2 / float(n1 + n2))
    return statistic, scipy.stats.kstwobign.sf((en + 0.12 + 0.11 / en) * statistic)


def check_ks(result, first, second):
    statistic, p_value = result
    expected_statistic, expected_p = ks_oracle(first, second)
    note(f"found {result!r}, expected {(expected_statistic, expected_p)!r}")
    assert type(statistic) is float and statistic == expected_statistic
    assert type(p_value) in (float, np.float64) and p_value == expected_p


@st.composite
def ks_samples(draw, max_size=40):
    kinds = draw(st.sampled_from(KS_KINDS + KS_ORDERED_KINDS))
    first = draw(repeated(VALUES[kinds[0]], max_size=max_size, missing=(None, NAN) if kinds[0] == "double" else (None,)))
    second = draw(repeated(VALUES[kinds[1]], max_size=max_size, missing=(None, NAN) if kinds[1] == "double" else (None,)))
    return draw(NAMES), kinds, first, second


def one_lineage(session, name, kind, first, second):
    """The two samples as two filters of one frame (a column `side` tells them apart)."""
    side = "side" if name != "side" else "sides"
    rows = [(v, 0) for v in first] + [(v, 1) for v in second]
    both = make_frame(session, [name, side], [kind, "int"], rows)
    return [both.where(F.col(side) == k).select(quoted(name)) for k in (0, 1)]


@examples(2)
@given(case=ks_samples(), lineage=st.booleans())
@example(case=("value_1", ("double", "double"), [NAN, -0.0, 0.0, INF, -INF, None, 1.5, 1.5], [0.0, INF, NAN, 2.0]),
         lineage=True)
@example(case=("cdf_1", ("int", "bigint"), [INT32[0], INT32[1], None, 5], [INT64[0], INT64[1], 5]), lineage=False)
@example(case=("x", ("double", "double"), [None, NAN], [1.0, 2.0]), lineage=False)
@example(case=("x", ("int", "int"), [], [None]), lineage=True)
def test_ks_of_small_samples(session, ansi_mode, case, lineage):
    name, kinds, first, second = case
    if lineage and kinds[0] == kinds[1]:
        frames = one_lineage(session, name, kinds[0], first, second)
    else:
        frames = [make_frame(session, [name], [kind], [(v,) for v in values])
                  for kind, values in zip(kinds, (first, second))]
    if all(is_missing(v) for v in first + second):
        with pytest.raises(ZeroDivisionError):
            handlers.spark_ks_2samp(*frames)
        return
    check_ks(handlers.spark_ks_2samp(*frames), first, second)


@st.composite
def large_sample(draw, kind):
    """A few generated values, each repeated by the engine (and shifted by multiples of a step) to
    some thousands of values."""
    base = draw(st.lists(VALUES[kind], min_size=1, max_size=12))
    missing = draw(st.lists(st.sampled_from([None, NAN] if kind == "double" else [None]), max_size=2))
    present = sum(not is_missing(v) for v in base)
    copies = 2600 // max(present, 1) + 1 + draw(st.integers(0, 300))
    cycle = draw(st.integers(1, 40))
    step = draw(st.sampled_from([0.0, 0.5, 1e-9, 3.0, 1e6])) if kind == "double" else draw(st.sampled_from([0, 1, 7]))
    return base + missing, copies, cycle, step


def scaled_up(session, name, kind, sample):
    """The engine's frame of the sample, and the same values made here."""
    base, copies, cycle, step = sample
    limit = {"int": 2**30, "bigint": 2**62}.get(kind)
    if limit and any(v is not None and abs(v) > limit for v in base):
        step = 0  # no shift of values near the limits
    seeds = make_frame(session, ["v"], [kind], [(v,) for v in base])
    shift = (F.col("id") % cycle) * F.lit(step)
    frame = seeds.crossJoin(session.range(copies)).select((F.col("v") + shift).cast(TYPES[kind]).alias(name))
    values = [v + (i % cycle) * step if v is not None else None for v in base for i in range(copies)]
    return frame, values


@st.composite
def large_samples(draw):
    kinds = draw(st.sampled_from(KS_KINDS))
    return kinds, draw(large_sample(kinds[0])), draw(large_sample(kinds[1]))


@examples(1)
@given(name=NAMES, case=large_samples())
@example(name="value", case=(("double", "double"), ([NAN, -0.0, 0.0, 1.5, INF, -INF, None], 1000, 7, 0.5),
                             ([0.0, 2.0, 1e-300], 2000, 3, 1e-9)))
@example(name="side", case=(("int", "bigint"), ([INT32[0], INT32[1], None, 5], 1500, 1, 0),
                            ([INT64[0], INT64[1], 5], 1000, 1, 0)))
@example(name="x", case=(("double", "double"), ([None, NAN], 10, 1, 0.0), ([1.0], 6000, 40, 1e6)))
def test_ks_of_large_samples(session, ansi_mode, name, case):
    kinds, first, second = case
    first_frame, first_values = scaled_up(session, name, kinds[0], first)
    second_frame, second_values = scaled_up(session, name, kinds[1], second)
    present = sum(not is_missing(v) for v in first_values + second_values)
    assume(present > 5000)  # the bucketed plan
    check_ks(handlers.spark_ks_2samp(first_frame, second_frame), first_values, second_values)


# ================================================================== datasets

# The engine writes a double for "%s" as the JVM's Double.toString, which for some values holds more
# digits than the shortest text; the identifiers are checked on doubles of short decimal texts.
IDENTIFIED_DOUBLES = st.one_of(st.sampled_from([NAN, INF, -INF, -0.0, 1e10, 1.5e-5, 1e300, 5e-324, -5e-324,
                                                2.2250738585072014e-308, 1.7976931348623157e308,
                                                -1.7976931348623157e308, 1e308, -6e307]),
                               st.integers(-(10**6), 10**6).map(lambda k: k / 8))
DATASET_VALUES = dict(VALUES, double=IDENTIFIED_DOUBLES)
FEATURE_KINDS = ["int", "bigint", "double", "string", "date", "decimal"]


def dataset_case(features, target, rows, cuts, prediction=None, target_categorical=True):
    """A dataset's columns, values and constructor arguments: `features` holds (name, kind, role) for
    each feature; each row holds the features' values, the target's and, with a prediction, its value."""
    names = [name for name, _, _ in features]
    kinds = {name: kind for name, kind, _ in features}
    roles = {name: role for name, _, role in features}
    predicted = [prediction] if prediction is not None else []
    rows = [tuple(row) for row in rows]

    def role(wanted):
        return [name for name in names if roles[name] == wanted]

    return dict(
        columns=names + [target] + predicted, kinds=[kinds[n] for n in names] + ["int"] * (1 + len(predicted)),
        splits=[rows[: cuts[0]], rows[cuts[0]: cuts[1]], rows[cuts[1]:]], rows=rows,
        features=names, feature_kinds=kinds, roles=roles, target=target, prediction=prediction,
        arguments=dict(
            feature_names=names + predicted, categorical_features=role("categorical") + predicted,
            continuous_features=role("continuous"), id_features=role("id"), date_features=role("date"),
            target_name=target, prediction_name=prediction, target_categorical=target_categorical, name="generated",
        ),
    )


@st.composite
def datasets(draw):
    """A simple dataset of generated features of every kind, a target and perhaps a prediction, over
    three splits (any of them empty)."""
    count = draw(st.integers(1, 4))
    has_prediction = draw(st.booleans())
    names = draw(distinct_names(count + 2))
    kinds = [draw(st.sampled_from(FEATURE_KINDS)) for _ in range(count)]
    roles = [draw(st.sampled_from(["categorical", "continuous", "id"] + (["date"] if kind == "date" else [])))
             for kind in kinds]
    cells = []
    for kind in kinds:
        pool = draw(st.lists(DATASET_VALUES[kind], min_size=1, max_size=3))
        missing = draw(st.sampled_from([[None], [NAN], [None, NAN]])) if kind == "double" else [None]
        cells.append(st.sampled_from(pool + missing))
    labels = st.sampled_from([0, 1, 2, None])
    rows = draw(st.lists(st.tuples(*cells, labels, *([labels] if has_prediction else [])), max_size=16))
    cuts = sorted(draw(st.lists(st.integers(0, len(rows)), min_size=2, max_size=2)))
    case = dataset_case(list(zip(names, kinds, roles)), names[count], rows, cuts,
                        prediction=names[count + 1] if has_prediction else None,
                        target_categorical=draw(st.booleans()))
    return dict(case, lineage=draw(st.booleans()))


def build(session, case):
    if case.get("lineage"):
        # The splits as filters of one frame, as a random split makes them.
        position = "position" if "position" not in case["columns"] else "position_"
        rows = [row + (i,) for i, row in enumerate(case["rows"])]
        whole = make_frame(session, case["columns"] + [position], case["kinds"] + ["int"], rows)
        cuts = [0, len(case["splits"][0]), len(case["splits"][0]) + len(case["splits"][1]), len(rows)]
        frames = [whole.where(F.col(position).between(cuts[i], cuts[i + 1] - 1)).drop(position) for i in range(3)]
    else:
        frames = [make_frame(session, case["columns"], case["kinds"], rows) for rows in case["splits"]]
    return SimpleSparkDataset(training_data=frames[0], validation_data=frames[1], testing_data=frames[2],
                              **case["arguments"])


@pytest.fixture
def built(session):
    """Builds datasets and releases their persisted data after the test."""
    made = []

    def make(case):
        made.append(build(session, case))
        return made[-1]

    yield make
    for dataset in made:
        dataset._all_data.unpersist()


def column_values(case, name):
    position = case["columns"].index(name)
    return [row[position] for row in case["rows"]]


def midnight(day):
    return datetime.datetime.combine(day, datetime.time(), tzinfo=datetime.timezone.utc).timestamp()


def profile_oracle(case, name, kind):
    """The record of one column: a continuous column's minimum and maximum over its values that are not
    missing (None when none is left), a date column's as seconds since the epoch, NaN for the other
    kinds; a continuous column's row count in place of its distinct values."""
    values = column_values(case, name)
    samples = len(values)
    present = [v for v in values if not is_missing(v)]
    missing = samples - len(present)
    minimum = maximum = NAN
    if kind == FeatureType.Continuous:
        minimum, maximum = (min(present), max(present)) if present else (None, None)
    elif kind == FeatureType.Date:
        minimum, maximum = (midnight(min(present)), midnight(max(present))) if present else (None, None)
    distinct = samples if kind == FeatureType.Continuous else len({group_key(v) for v in present})
    # A dataset without rows has no share of missing values (the package's choice: NaN).
    share = missing / samples if samples else NAN
    return dict(feature=name, type=kind, minimum=minimum, maximum=maximum, distinct_values=distinct,
                missing_values=missing, missing_values_percentage=share)


ROLE_KINDS = {"categorical": FeatureType.Categorical, "continuous": FeatureType.Continuous, "id": FeatureType.ID,
              "date": FeatureType.Date}


def check_profile(case, dataset):
    profile = dataset.generate_data_profile()
    assert profile.name == "generated" and profile.hash == dataset.overall_checksum

    flag = lambda categorical: FeatureType.Categorical if categorical else FeatureType.Continuous
    columns = [(f, ROLE_KINDS[case["roles"][f]]) for f in case["features"]]
    columns.append((case["target"], flag(case["arguments"]["target_categorical"])))
    if case["prediction"] is not None:
        columns.append((case["prediction"], FeatureType.Categorical))
    records = profile.feature_profiles
    assert [(r.feature, r.type) for r in records] == columns
    for record, (name, kind) in zip(records, columns):
        found = {key: getattr(record, key) for key in ("feature", "type", "minimum", "maximum", "distinct_values",
                                                       "missing_values", "missing_values_percentage")}
        expected = profile_oracle(case, name, kind)
        # -0.0 and 0.0 are one value: either may be the minimum or the maximum.
        assert all(same_value(found[key], expected[key]) for key in expected), (found, expected)


def java_double_text(x):
    """Double.toString of the JVM for the doubles of IDENTIFIED_DOUBLES."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "Infinity" if x > 0 else "-Infinity"
    if x == 0:
        return "-0.0" if math.copysign(1, x) < 0 else "0.0"
    sign = "-" if x < 0 else ""
    if abs(x) == 5e-324:
        return sign + "4.9E-324"
    shortest = Decimal(repr(abs(x))).normalize().as_tuple()
    digits = "".join(map(str, shortest.digits))
    exponent = shortest.exponent + len(digits) - 1
    if 1e-3 <= abs(x) < 1e7:
        if exponent >= 0:
            whole, fraction = digits[: exponent + 1].ljust(exponent + 1, "0"), digits[exponent + 1:]
        else:
            whole, fraction = "0", "0" * (-exponent - 1) + digits
        return f"{sign}{whole}.{fraction or '0'}"
    return f"{sign}{digits[0]}.{digits[1:] or '0'}E{exponent}"


def engine_text(value, kind):
    """A value as the engine's format_string writes it for "%s"."""
    if value is None:
        return "null"
    if kind == "double":
        return java_double_text(value)
    if kind == "date":
        return str((value - EPOCH).days)
    return str(value)


def identifier(case, row, names):
    if not names:
        return None
    kinds = dict(zip(case["columns"], case["kinds"]))
    position = {name: case["columns"].index(name) for name in names}
    return "|".join(f"{name}={engine_text(row[position[name]], kinds[name])}" for name in names)


def comparable(value):
    """A value as it can be compared after pandas: missing values alike, numbers as floats."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    if hasattr(value, "item"):
        value = value.item()
    if isinstance(value, (int, float, Decimal)) and not isinstance(value, bool):
        return float(value)
    return value


def violation_rows(result, columns, id_column):
    items = list(result)
    for position, (label, series) in enumerate(items):
        assert label == position and list(series.index) == columns + [id_column]
    return [tuple(comparable(series[c]) for c in columns) + (series[id_column],) for _, series in items]


def expected_rows(case, rows, columns, id_column_names):
    positions = [case["columns"].index(c) for c in columns]
    return [tuple(comparable(row[p]) for p in positions) + (identifier(case, row, id_column_names),) for row in rows]


def ambiguous(case, name):
    """Whether pandas holds a feature's null and NaN alike: a double column holding both."""
    values = column_values(case, name)
    return any(v is None for v in values) and any(is_nan(v) for v in values)


def recovered(case, name, value):
    """A feature's value from a pandas row, for a column that is not ambiguous."""
    if value is None and any(is_nan(v) for v in column_values(case, name)):
        return NAN
    return value


def chosen(names, positions):
    """The names at the positions (taken round), as a tuple; None stays None."""
    if positions is None:
        return None
    return tuple(names[i % len(names)] for i in positions) if names else ()


POSITIONS = st.lists(st.integers(0, 7), max_size=3)


def check_duplicate_rows(case, dataset, subset, ids):
    features = case["features"]
    id_features = [f for f in features if case["roles"][f] == "id"]
    given_ids = id_features if ids is None else list(ids)
    compared = [f for f in features if f not in given_ids] if subset is None else list(dict.fromkeys(subset))
    if not compared:
        with pytest.raises(ValueError):
            dataset.check_duplicate_row_violations(subset, ids)
        return
    identifying = given_ids if given_ids else sorted(set(features) - set(compared))

    result = dataset.check_duplicate_row_violations(subset, ids)
    found = violation_rows(result, features, "duplicate_record_id")

    # Every row of a group of two or more rows equal on the compared columns, in any split; nulls
    # are equal to each other, as the grouping sees them (the package's kept rule), and so are NaN.
    positions = [case["columns"].index(c) for c in compared]
    key = lambda row: tuple(group_key(row[p]) for p in positions)
    sizes = Counter(key(row) for row in case["rows"])
    duplicates = [row for row in case["rows"] if sizes[key(row)] > 1]
    expected = expected_rows(case, duplicates, features, identifying)
    assert sorted(map(repr, found)) == sorted(map(repr, expected))

    # Ascending by the compared columns, in their order, as far as pandas tells their values apart.
    ordered = []
    for name in compared:
        if ambiguous(case, name):
            break
        ordered.append(name)
    at = {c: features.index(c) for c in ordered}
    order = [tuple(sort_key(recovered(case, c, row[at[c]])) for c in ordered) for row in found]
    assert order == sorted(order)


def check_missing_ids(case, dataset, id_feature, primary_ids):
    features = case["features"]
    result = dataset.check_missing_ids(id_feature, primary_ids)
    found = violation_rows(result, features, "missing_record_id")

    if primary_ids is None:
        # The other id features, in the order the dataset keeps them.
        primary_ids = [f for f in features if case["roles"][f] == "id" and f != id_feature]
    identifying = primary_ids if primary_ids else sorted(set(features) - {id_feature})
    position = case["columns"].index(id_feature)
    # Null is missing; NaN is a value.
    missing = [row for row in case["rows"] if row[position] is None]
    expected = expected_rows(case, missing, features, identifying)
    assert sorted(map(repr, found)) == sorted(map(repr, expected))


D = datetime.date


def whole(value):
    return math.isfinite(value) and value == int(value)


def check_histogram(case, dataset, name, bins):
    """Value counts of a column that is not numeric, the most frequent first; for a numeric column
    (its values neither null nor NaN) one bucket per value when it holds at most 100 distinct whole
    numbers, labelled by the value, else `bins` equal-width buckets labelled by their edges."""
    kind = dict(zip(case["columns"], case["kinds"]))[name]
    values = column_values(case, name)
    result = dataset.histogram(name, bins)
    if kind in ("string", "date"):
        counts = Counter(v for v in values if v is not None)
        assert type(result) is tuple
        labels, found = result
        assert all(type(label) is str for label in labels)
        assert dict(zip(labels, found)) == {str(k): v for k, v in counts.items()} and len(labels) == len(counts)
        assert list(found) == sorted(found, reverse=True)
        return

    present = [v for v in values if not is_missing(v)]
    distinct = Counter(group_key(v) for v in present)
    if len(distinct) <= 100 and all(whole(v) for v in distinct):
        ordered = sorted(distinct)
        assert result == [[str(round(v)) for v in ordered], [distinct[v] for v in ordered]]
        return
    low, high = min(present), max(present)
    assert type(result) is list and len(result) == 2
    labels, counts = result
    assert type(labels) is list and counts == histogram_counts(present, low, high, bins)
    plain = histogram_edges(low, high, bins)
    if not (math.isfinite(low) and math.isfinite(high)) or all(math.isfinite(edge) for edge in plain):
        assert labels == [str(round(edge, 2)) for edge in plain]
    else:
        # Beyond the largest double: the edges near the exact points, rounded to 2 places as ever, which
        # moves none of them but those near 0, by far less than a unit in the last place of the bounds.
        assert all(type(label) is str for label in labels)
        check_wide_edges([float(label) for label in labels], round(low, 2), high, bins)


def engine_greater(left, right):
    """The engine's `>`: never true with a null; NaN above every other number; -0.0 equal to 0.0."""
    if left is None or right is None:
        return False
    if is_nan(left) or is_nan(right):
        return is_nan(left) and not is_nan(right)
    if isinstance(left, float) or isinstance(right, float):
        return float(left) > float(right)
    return left > right


def check_column_ordering(case, dataset, pair, ids):
    """The rows whose lower-bound column holds a greater value than the upper-bound one."""
    lt_feature, gt_feature = pair
    features = case["features"]
    id_features = [f for f in features if case["roles"][f] == "id"]
    given_ids = id_features if ids is None else list(ids)
    identifying = given_ids if given_ids else sorted(set(features) - {lt_feature, gt_feature})
    shown = [lt_feature, gt_feature] + given_ids
    result = dataset.check_column_ordering_violations(gt_feature, lt_feature, ids)
    items = list(result)
    for position, (label, series) in enumerate(items):
        assert label == position and list(series.index) == ["order_violation_id"] + shown
    # By position: an id column may also be one of the two compared columns.
    found = [tuple(comparable(v) for v in list(series)[1:]) + (series.iloc[0],) for _, series in items]
    lt_at, gt_at = case["columns"].index(lt_feature), case["columns"].index(gt_feature)
    violating = [row for row in case["rows"] if engine_greater(row[lt_at], row[gt_at])]
    expected = expected_rows(case, violating, shown, identifying)
    assert sorted(map(repr, found)) == sorted(map(repr, expected))


COMPARABLE = {"int": "number", "bigint": "number", "double": "number", "decimal": "number", "string": "string",
              "date": "date"}


def ordering_pair(case, first, second):
    """Two columns of comparable kinds among the features and the target, or None."""
    names = case["features"] + [case["target"]]
    kinds = dict(zip(case["columns"], case["kinds"]))
    lt_feature = names[first % len(names)]
    partners = [n for n in names if COMPARABLE[kinds[n]] == COMPARABLE[kinds[lt_feature]]]
    return lt_feature, partners[second % len(partners)]


@examples(2)
@given(case=datasets(), subset=st.one_of(st.none(), POSITIONS), ids=st.one_of(st.none(), POSITIONS),
       id_feature=st.integers(0, 7), primary_ids=st.one_of(st.none(), POSITIONS),
       ordered=st.tuples(st.integers(0, 7), st.integers(0, 7)), shown=st.integers(0, 7), bins=st.integers(1, 20))
@example(
    case=dataset_case(
        [("am%ount", "double", "continuous"), ("c.d`e", "string", "categorical"), ("id", "bigint", "id"),
         ("day", "date", "date")], "label",
        [(NAN, "%s", INT64[0], D(2024, 1, 1), 0), (1.5, "%s", INT64[0], D(2024, 1, 1), 1),
         (None, "中", None, None, None), (-0.0, "中", INT64[1], D(1900, 1, 1), 0), (0.0, "中", INT64[1], D(1900, 1, 1), 2),
         (NAN, None, None, None, 1)], [2, 2]),
    subset=[1, 2], ids=[], id_feature=2, primary_ids=None, ordered=(0, 0), shown=0, bins=3)
@example(
    case=dataset_case([("value", "double", "categorical"), ("x y", "int", "continuous"), ("count", "double", "id")],
                      "bucket", [(NAN, INT32[0], 1e10, 1, 0), (NAN, INT32[0], 1e10, 0, 1), (-0.0, INT32[1], NAN, 1, 1),
                                 (0.0, INT32[1], NAN, 1, 1), (None, None, None, 1, 0)], [0, 5], prediction="pred",
                      target_categorical=False),
    subset=None, ids=None, id_feature=0, primary_ids=[0, 1], ordered=(2, 1), shown=1, bins=15)
@example(case=dataset_case([("hash", "string", "id"), ("é", "double", "continuous")], "y",
                           [(None, NAN, 0), ("a", 1.5, 1), (None, 1.5, 0)], [0, 0]),
         subset=None, ids=[], id_feature=0, primary_ids=[], ordered=(1, 0), shown=1, bins=2)
def test_dataset_profile_histogram_and_integrity_checks(session, ansi_mode, built, case, subset, ids, id_feature,
                                                        primary_ids, ordered, shown, bins):
    """The profile, a histogram, the column ordering, the duplicate rows and the missing ids of one
    dataset; every check runs, and all the failures are reported together."""
    note(f"columns {case['columns']} kinds {case['kinds']} roles {case['roles']} splits {case['splits']}")
    features = case["features"]
    id_features = [f for f in features if case["roles"][f] == "id"]
    duplicates = (chosen(features, subset), chosen(id_features, ids) if id_features else (None if ids is None else ()))
    missing = (features[id_feature % len(features)], None if primary_ids is None else list(chosen(features, primary_ids)))
    ordering = (ordering_pair(case, *ordered), duplicates[1])
    histogram = (case["columns"][shown % len(case["columns"])], bins)
    dataset = built(case)

    failures = {}
    checks = [("column ordering", check_column_ordering, ordering), ("duplicate rows", check_duplicate_rows, duplicates),
              ("missing ids", check_missing_ids, missing), ("histogram", check_histogram, histogram),
              ("profile", check_profile, ())]
    for name, check, arguments in checks:
        try:
            check(case, dataset, *arguments)
        except Exception as error:  # every check runs; all failures are reported together
            failures[name] = error
    assert not failures, failures


@examples(3)
@given(column=ANY_NUMERIC_COLUMN, target=NAMES, bins=st.integers(1, 80),
       cuts=st.lists(st.integers(0, 40), min_size=2, max_size=2).map(sorted), lineage=st.booleans())
@example(column=("v", "double", WIDE_RANGES[3][0] + [None, NAN]), target="y", bins=WIDE_RANGES[3][1], cuts=[3, 6],
         lineage=False)
@example(column=("a.b", "double", [-1e308, -7e307, -2e307, 0.5, 6e307, 1e308]), target="count", bins=3, cuts=[0, 2],
         lineage=True)
def test_dataset_histogram_of_a_numeric_column(session, ansi_mode, built, column, target, bins, cuts, lineage):
    """A continuous feature's histogram over the three splits: whole numbers by value, other numbers in
    equal-width bins, up to the largest double."""
    name, kind, values = column
    assume(name.lower() != target.lower())
    rows = [(v, i % 3) for i, v in enumerate(values)]
    case = dataset_case([(name, kind, "continuous")], target, rows, cuts, target_categorical=False)
    check_histogram(case, built(dict(case, lineage=lineage)), name, bins)


# Decimal columns (the kind, its precision and scale) whose means the engine's decimal sum, widened by 10
# digits to at most 38, or its decimal mean, 4 more digits and places within 38, may not hold.
MEAN_KINDS = {"decimal(38,18)": (38, 18), "decimal(38,0)": (38, 0), "decimal": (10, 2)}


def decimals_of(precision, scale):
    """Decimals of the type, up to its largest: the unscaled integer drawn, the decimal made exactly."""
    largest = 10**precision - 1
    unscaled = st.one_of(st.sampled_from([largest, -largest, largest // 2, -(10 ** (precision - 1)), 1, -1, 0]),
                         st.integers(-largest, largest), st.integers(-(10 ** (scale + 2)), 10 ** (scale + 2)))
    return unscaled.map(lambda k: Decimal(f"{k}e-{scale}"))


def round_half_up(x, places):
    """The rational x rounded to `places` decimal places, halves away from zero, as a Fraction."""
    scaled = abs(x) * 10**places
    return Fraction(math.floor(scaled + Fraction(1, 2)) * (1 if x >= 0 else -1), 10**places)


def double_mean_error(sizes, exact):
    """The most by which the engine's mean of the values as doubles may miss the exact mean, given the sum
    of the values' sizes: each value rounded to a double, summed in any order and divided by the count,
    each step within half a unit in the last place, bounded here with room to spare (for a few values of
    one sign, within 1e-15 of the mean, as the unit tests have it)."""
    return 2**-52 * (sizes + abs(exact))


@st.composite
def decimal_columns(draw):
    kind = draw(st.sampled_from(sorted(MEAN_KINDS)))
    values = draw(repeated(decimals_of(*MEAN_KINDS[kind]), max_size=20))
    return draw(NAMES), kind, values


@examples(4)
@given(column=decimal_columns(), target=NAMES, cuts=st.lists(st.integers(0, 20), min_size=2, max_size=2).map(sorted),
       lineage=st.booleans())
@example(column=("v", "decimal(38,18)", [Decimal("60000000000000000000.5"), Decimal("70000000000000000000.25"),
                                         Decimal("-1.000000000000000001"), None]),
         target="y", cuts=[1, 2], lineage=False)
@example(column=("mean", "decimal(38,18)", [Decimal("0.000000000000000001"), Decimal("0.000000000000000002"), None]),
         target="y", cuts=[0, 3], lineage=True)
def test_mean_of_decimals(session, ansi_mode, built, column, target, cuts, lineage):
    """A decimal feature's mean over the three splits: the engine's decimal mean, its exact value rounded
    half up to its places, where the engine's decimal sum and mean hold it; otherwise the mean as doubles,
    within their rounding of the exact one (never an overflow nor None)."""
    name, kind, values = column
    assume(name.lower() != target.lower())
    precision, scale = MEAN_KINDS[kind]
    case = dataset_case([(name, kind, "continuous")], target, [(v, 0) for v in values], cuts, target_categorical=False)
    found = built(dict(case, lineage=lineage)).mean(name)
    present = [v for v in values if v is not None]
    note(f"mean {found!r}")
    if not present:
        assert found is None
        return

    total, sizes = sum(map(Fraction, present)), sum(abs(Fraction(v)) for v in present)
    exact = total / len(present)
    mean_places = min(scale + 4, 38)
    decimal_mean = round_half_up(exact, mean_places)
    # The largest sizes that the engine's sum and mean hold: 10 ** (their integer digits).
    sum_limit, mean_limit = 10 ** (min(precision + 10, 38) - scale), 10 ** (min(precision + 4, 38) - mean_places)
    as_decimal = type(found) is Decimal and Fraction(found) == decimal_mean
    as_double = type(found) is float and abs(Fraction(found) - exact) <= double_mean_error(sizes, exact)
    if abs(decimal_mean) >= mean_limit or abs(total) >= sum_limit:
        assert as_double, (found, float(exact))
    elif sizes < sum_limit:
        # No partial sum of any partition can pass the sum's type either.
        assert as_decimal, (found, decimal_mean)
    else:
        # A partial sum may pass it, as the rows fall into partitions.
        assert as_decimal or as_double, (found, float(exact))


# ================================================================== predictions of a text label

# Texts of labels that a model's number can give back: integers (within 2^53, which doubles hold exactly),
# fractions as the engine writes a double, and whole doubles beyond the 64-bit integers, which the engine
# also writes as doubles.
LABEL_TEXTS = st.one_of(
    st.sampled_from([0, 1, -1, 10, -3, 2**53, -(2**53), 2**31, -(2**31) - 1]).map(str),
    st.integers(-(2**53), 2**53).map(str),
    st.integers(-(10**6), 10**6).filter(lambda k: k % 8).map(lambda k: java_double_text(k / 8)),
    st.sampled_from([1e20, -1e19, 2.0**63, -(2.0**64), 1.5e300]).map(java_double_text),
)
# How the model that gives back each row's label is fitted: a classifier of the label texts (it predicts
# text), one of the labels as integers (when they all are), or the nearest neighbour of the labels as
# doubles.
FITS = ["text classes", "integer classes", "numbers"]


def is_integer_text(text):
    return text.lstrip("-").isdigit()


@examples(3)
@given(names=distinct_names(2), labels=repeated(LABEL_TEXTS, min_size=1, max_size=12, missing=()),
       fit=st.sampled_from(FITS))
@example(names=["x", "y"], labels=["0", "1", "1", "0", "10", "-3"], fit="text classes")
@example(names=["x", "y"], labels=["0", "1", "1", "0", "9007199254740992"], fit="integer classes")
@example(names=["value", "a.b"], labels=["2.5", "-9007199254740992", "1.0E20", "0", "-1.8446744073709552E19"],
         fit="numbers")
def test_predictions_of_a_text_label_are_its_texts(session, ansi_mode, names, labels, fit):
    """A model that gives back each row's label, however it was fitted, predicts that label's text."""
    from sklearn.neighbors import KNeighborsRegressor
    from sklearn.tree import DecisionTreeClassifier

    assume(fit != "integer classes" or all(map(is_integer_text, labels)))
    feature, label = names
    frame = make_frame(session, [feature, label], ["double", "string"], [(float(i), t) for i, t in enumerate(labels)])
    inputs = pd.DataFrame({feature: np.arange(len(labels), dtype=float)})
    if fit == "text classes":
        model = DecisionTreeClassifier().fit(inputs, np.array(labels, dtype=object))
    elif fit == "integer classes":
        model = DecisionTreeClassifier().fit(inputs, np.array([int(t) for t in labels]))
    else:
        model = KNeighborsRegressor(n_neighbors=1).fit(inputs, np.array([float(t) for t in labels]))
    result, name = predictions_from_sklearn(model, frame, target_label=label)

    assert result.schema[name].dataType == StringType()
    rows = result.orderBy(quoted(feature)).select(quoted(label), quoted(name)).collect()
    assert [tuple(row) for row in rows] == [(t, t) for t in labels]


# ================================================================== feature lists under two hash seeds

# A fresh interpreter of a given hash seed that builds datasets with the one-frame factories: it reads
# one case a line (JSON) and writes back the dataset's categorical and continuous lists. The string
# hashes, and with them the order of any set of names, differ from seed to seed.
BUILDING_INTERPRETER = """
import json, os, sys, traceback

replies = os.fdopen(os.dup(1), "w")
os.dup2(2, 1)  # whatever else writes to standard output goes to standard error

from pyspark.sql import SparkSession

scratch = sys.argv[1]
session = (SparkSession.builder.master("local[1]").appName("spark-tests-hash-seed")
           .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
           .config("spark.driver.bindAddress", "127.0.0.1").config("spark.driver.host", "127.0.0.1")
           .config("spark.driver.memory", "512m").config("spark.sql.shuffle.partitions", "1")
           .config("spark.local.dir", os.path.join(scratch, "local"))
           .config("spark.sql.warehouse.dir", os.path.join(scratch, "warehouse"))
           .config("spark.driver.extraJavaOptions", "-Dderby.system.home=" + os.path.join(scratch, "derby"))
           .getOrCreate())
session.sparkContext.setLogLevel("ERROR")

from spark import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from tovaq.biasparams import BiasParams

for line in sys.stdin:
    case = json.loads(line)
    try:
        columns = case["columns"]
        schema = ", ".join("`" + name.replace("`", "``") + "` int" for name in columns)
        frame = session.createDataFrame([tuple((i + k) % 2 for k in range(len(columns))) for i in range(6)], schema)
        arguments = dict(label=case["label"], prediction=case["prediction"], register_creation=False)
        arguments[case["given"]] = case["chosen"]
        if case["builder"] == "bias":
            arguments["bias_params"] = BiasParams(protected=case["protected"])
            dataset = BiasSparkDatasetBuilder.dataset(frame, **arguments)
        else:
            dataset = SimpleSparkDatasetBuilder.dataset(frame, **arguments)
        reply = {"lists": [list(dataset.categorical_features), list(dataset.continuous_features)],
                 "set_order": list(set(columns))}
    except Exception:
        reply = {"error": traceback.format_exc()}
    reply["request"] = case["request"]
    print(json.dumps(reply), file=replies, flush=True)
session.stop()
"""
HASH_SEEDS = ["1", "2"]


class BuildingInterpreter:
    """One BUILDING_INTERPRETER of a hash seed, for the life of a test module."""

    def __init__(self, seed, scratch):
        self.seed, self.requests = seed, 0
        scratch.mkdir()
        self.errors = open(scratch / "stderr.txt", "w+")
        self.process = subprocess.Popen([sys.executable, "-c", BUILDING_INTERPRETER, str(scratch)], text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors,
                                        env=dict(os.environ, PYTHONHASHSEED=seed))

    def send(self, case):
        """Hands the case over; returns the number of the request, which its reply carries."""
        self.requests += 1
        self.process.stdin.write(json.dumps(dict(case, request=self.requests)) + "\n")
        self.process.stdin.flush()
        return self.requests

    def reply(self, request, timeout=180):
        """The reply to that request; those to earlier ones, which a failed test left unread, are passed by."""
        while True:
            ready, _, _ = select.select([self.process.stdout], [], [], timeout)
            line = self.process.stdout.readline() if ready else ""
            if not line:
                self.errors.seek(0)
                pytest.fail(f"the interpreter of hash seed {self.seed} gave no reply:\n{self.errors.read()[-3000:]}")
            answer = json.loads(line)
            if answer["request"] == request:
                return answer

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.errors.close()


@pytest.fixture(scope="module")
def seeded(tmp_path_factory):
    """An interpreter of each of HASH_SEEDS, started together."""
    folder = tmp_path_factory.mktemp("hash-seeds")
    interpreters = [BuildingInterpreter(seed, folder / f"seed-{seed}") for seed in HASH_SEEDS]
    yield interpreters
    for interpreter in interpreters:
        interpreter.close()


@st.composite
def builder_cases(draw):
    """A frame's columns (the label, the prediction, the protected column and features, in any order) and
    a list of continuous or categorical features, in an order of its own."""
    names = draw(distinct_names(draw(st.integers(6, 9))))
    label, prediction, protected = names[:3]
    columns = draw(st.permutations(names))
    features = [n for n in columns if n not in (label, prediction, protected)]
    chosen = draw(st.lists(st.sampled_from(features), min_size=1, max_size=len(features) - 1, unique=True))
    return dict(columns=columns, label=label, prediction=prediction, protected=protected, chosen=chosen,
                given=draw(st.sampled_from(["cont_col", "cat_col"])), builder=draw(st.sampled_from(["simple", "bias"])))


@examples(2)
@given(case=builder_cases())
@example(case=dict(columns=["f3", "a.b", "s", "p", "z`", "f1", "y", "k"], label="y", prediction="p", protected="s",
                   chosen=["k", "f1", "a.b"], given="cont_col", builder="bias"))
def test_feature_lists_are_the_same_under_every_hash_seed(seeded, case):
    """The one-frame factories' feature lists, alike under every hash seed: categorical features given
    stay as given, continuous ones come in the order of the frame's columns, and the other list (all the
    columns but those and the label) in the order of the frame's columns."""
    requests = [interpreter.send(case) for interpreter in seeded]
    replies = [interpreter.reply(request) for interpreter, request in zip(seeded, requests)]
    for seed, reply in zip(HASH_SEEDS, replies):
        assert "error" not in reply, f"hash seed {seed}:\n{reply.get('error')}"
    note(f"the columns as sets of them run: {[reply['set_order'] for reply in replies]}")

    columns, chosen = case["columns"], case["chosen"]
    complement = [n for n in columns if n not in chosen and n != case["label"]]
    if case["given"] == "cont_col":
        expected = [complement, [n for n in columns if n in chosen]]
    else:
        expected = [chosen, complement]
    for seed, reply in zip(HASH_SEEDS, replies):
        assert reply["lists"] == expected, f"hash seed {seed}"

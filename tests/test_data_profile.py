"""The data profile of a dataset: one record per feature, then the target, then the prediction."""
import datetime
import decimal
import math

import pytest
from tovaq.dataprofile import DataProfile, FeatureDataProfile, FeatureType

import spark.datasets.base_spark_dataset as base
from spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from support import JobCounter

NAN = float("nan")
UTC = datetime.timezone.utc

# Names with a space, a dot and a backtick: every column reference must be quoted.
SCHEMA = (
    "`customer id` string, amount double, `score.raw` int, `col``our` string, rate double, "
    "day date, seen timestamp, pred int, label int"
)
NAMES = ["customer id", "amount", "score.raw", "col`our", "rate", "day", "seen", "pred", "label"]
FEATURES = NAMES[:-1]
KINDS = {
    "customer id": FeatureType.ID,
    "amount": FeatureType.Continuous,
    "score.raw": FeatureType.Continuous,
    "col`our": FeatureType.Categorical,
    "rate": FeatureType.Categorical,
    "day": FeatureType.Date,
    "seen": FeatureType.Date,
    "pred": FeatureType.Categorical,
    "label": FeatureType.Categorical,
}
RATES = [0.5, -0.0, 0.0, NAN, None, 1.5]


def make_row(i):
    return (
        None if i % 17 == 0 else f"c{i // 2}",  # repeated ids: id columns count distinct values
        None if i % 10 == 0 else (NAN if i % 13 == 0 else i * 1.25 - 40),
        None if i in (3, 4) else (i * 7) % 31 - 5,
        None if i % 9 == 0 else "abcdefg"[i % 7],
        RATES[i % len(RATES)],
        None if i % 11 == 0 else datetime.date(2024, 3, 1) + datetime.timedelta(days=i % 40),
        None if i % 8 == 0 else datetime.datetime(2023, 5, 1, 6, 30) + datetime.timedelta(hours=5 * i),
        i % 3,
        i % 2,
    )


ROWS = [make_row(i) for i in range(100)]
SPLITS = (ROWS[:60], ROWS[60:85], ROWS[85:])


def is_missing(value):
    return value is None or (isinstance(value, float) and math.isnan(value))


def column(name, rows=ROWS):
    position = NAMES.index(name)
    return [row[position] for row in rows]


def present_min_max(values):
    """Minimum and maximum over the values that are not missing (null or NaN); None when there are none."""
    present = [v for v in values if not is_missing(v)]
    if not present:
        return None, None
    return min(present), max(present)


def midnight(day):
    return datetime.datetime.combine(day, datetime.time(), tzinfo=UTC).timestamp()


def expected_record(name, kind, rows=ROWS, samples=None):
    values = column(name, rows)
    samples = len(rows) if samples is None else samples
    missing = sum(is_missing(v) for v in values)
    minimum = maximum = NAN
    if kind == FeatureType.Continuous:
        minimum, maximum = present_min_max(values)
    elif kind == FeatureType.Date:
        present = [v for v in values if v is not None]
        to_seconds = midnight if isinstance(present[0], datetime.date) and not isinstance(present[0], datetime.datetime) \
            else datetime.datetime.timestamp
        minimum, maximum = to_seconds(min(present)), to_seconds(max(present))
    distinct = samples if kind == FeatureType.Continuous else len({v for v in values if not is_missing(v)})
    return dict(feature=name, type=kind, minimum=minimum, maximum=maximum, distinct_values=distinct,
                missing_values=missing, missing_values_percentage=missing / samples if samples else NAN)


def fields(record):
    assert type(record) is FeatureDataProfile
    return dict(feature=record.feature, type=record.type, minimum=record.minimum, maximum=record.maximum,
                distinct_values=record.distinct_values, missing_values=record.missing_values,
                missing_values_percentage=record.missing_values_percentage)


def same(actual, expected):
    """Equal field by field, NaN equal to NaN, and of the same type."""
    assert actual.keys() == expected.keys()
    for key in expected:
        a, e = actual[key], expected[key]
        assert type(a) is type(e), (key, a, e)
        if isinstance(e, float) and math.isnan(e):
            assert math.isnan(a), (key, a)
        else:
            assert a == e, (key, a, e)
    return True


def kind_lists(kinds):
    return dict(
        categorical_features=[n for n, k in kinds.items() if k == FeatureType.Categorical],
        continuous_features=[n for n, k in kinds.items() if k == FeatureType.Continuous],
        id_features=[n for n, k in kinds.items() if k == FeatureType.ID],
        date_features=[n for n, k in kinds.items() if k == FeatureType.Date],
    )


@pytest.fixture(scope="module")
def frames(session):
    return tuple(session.createDataFrame(rows, SCHEMA) for rows in SPLITS)


def dataset(frames, cls=BaseSparkDatasetMixin, **changes):
    training, validation, testing = frames
    kwargs = dict(training_data=training, validation_data=validation, testing_data=testing,
                  feature_names=list(FEATURES), target_name="label", prediction_name="pred", name="quality",
                  **kind_lists({n: KINDS[n] for n in FEATURES}))
    kwargs.update(changes)
    return cls(**kwargs)


@pytest.fixture(scope="module")
def ds(frames):
    return dataset(frames)


@pytest.fixture(scope="module")
def profile(ds):
    return ds.generate_data_profile()


# The two plans of the profile's distinct counts: in its one aggregate, or from
# a query of their own; the module attribute read at each call picks one.
PLAN_ATTRIBUTE = "_PROFILE_DISTINCT_IN_AGGREGATE_UP_TO"
PLANS = {"aggregate": 10**6, "separate query": 0}


def use_plan(monkeypatch, plan):
    monkeypatch.setattr(base, PLAN_ATTRIBUTE, PLANS[plan])


@pytest.fixture(params=list(PLANS))
def plan(request, monkeypatch):
    use_plan(monkeypatch, request.param)
    return request.param


# ------------------------------------------------------------------ records


def test_one_record_per_feature_then_the_target_then_the_prediction(profile):
    assert type(profile) is DataProfile
    names = [record.feature for record in profile.feature_profiles]
    assert names == [n for n in FEATURES if n != "pred"] + ["label", "pred"]
    assert [record.type for record in profile.feature_profiles] == [KINDS[n] for n in names]


@pytest.mark.parametrize("name", [n for n in NAMES if n != "pred"] + ["pred"])
def test_record_values(profile, name):
    record = next(r for r in profile.feature_profiles if r.feature == name)
    assert same(fields(record), expected_record(name, KINDS[name]))


def test_values_that_matter(profile):
    records = {r.feature: r for r in profile.feature_profiles}
    amount = records["amount"]
    # NaN counts as missing, and the range is that of the values that are not missing
    assert amount.missing_values == 10 + 7 and amount.missing_values_percentage == 0.17
    assert (amount.minimum, amount.maximum) == (-38.75, 83.75)
    # a continuous column reports the row count, not its distinct values
    assert records["score.raw"].distinct_values == 100
    assert (records["score.raw"].minimum, records["score.raw"].maximum) == (-5, 25)
    # -0.0 and 0.0 are one value; NaN and null are missing
    assert records["rate"].distinct_values == 3
    # a date column gives the midnight of its dates in seconds since the epoch
    assert records["day"].minimum == datetime.datetime(2024, 3, 1, tzinfo=UTC).timestamp()
    assert isinstance(records["seen"].minimum, float)


def test_profile_name_and_hash_come_from_the_dataset(frames):
    ds = dataset(frames, name="named")
    ds._overall_checksum = "00000000000000ff"
    profile = ds.generate_data_profile()
    assert (profile.name, profile.hash) == ("named", "00000000000000ff")
    unnamed = dataset(frames, name=None)
    assert unnamed.generate_data_profile().name == unnamed.id


def test_missing_values_are_counted_over_all_splits(frames, session):
    training, validation, _ = frames
    ds = dataset((training, validation, session.createDataFrame(SPLITS[2], SCHEMA)))
    records = {r.feature: r for r in ds.generate_data_profile().feature_profiles}
    assert records["col`our"].missing_values == sum(v is None for v in column("col`our"))
    assert records["col`our"].missing_values_percentage == records["col`our"].missing_values / 100


@pytest.mark.parametrize(
    "target_categorical, predictions_categorical, target_kind, prediction_kind",
    [
        (True, True, FeatureType.Categorical, FeatureType.Categorical),
        (False, True, FeatureType.Continuous, FeatureType.Categorical),
        (True, False, FeatureType.Categorical, FeatureType.Continuous),
        (False, False, FeatureType.Continuous, FeatureType.Continuous),
    ],
)
def test_kinds_of_target_and_prediction_come_from_the_flags(frames, target_categorical, predictions_categorical,
                                                            target_kind, prediction_kind):
    ds = dataset(frames, target_categorical=target_categorical, predictions_categorical=predictions_categorical)
    *_, target, prediction = ds.generate_data_profile().feature_profiles
    assert same(fields(target), expected_record("label", target_kind))
    assert same(fields(prediction), expected_record("pred", prediction_kind))


def test_without_predictions_the_target_comes_last(session):
    frame = session.createDataFrame([(1, "a", 0), (2, None, 1), (3, "a", 1)], "x int, c string, y int")
    ds = BaseSparkDatasetMixin(training_data=frame, feature_names=["x", "c"], continuous_features=["x"],
                               categorical_features=["c"], target_name="y")
    profile = ds.generate_data_profile()
    assert [(r.feature, r.type) for r in profile.feature_profiles] == [
        ("x", FeatureType.Continuous), ("c", FeatureType.Categorical), ("y", FeatureType.Categorical)]
    assert profile.feature_profiles[1].distinct_values == 1
    assert profile.feature_profiles[1].missing_values_percentage == 1 / 3


# --------------------------------------------------- columns without values


def test_columns_without_values(session):
    schema = "x double, c string, d date, t timestamp, y int"
    frame = session.createDataFrame([(None, None, None, None, 1), (NAN, None, None, None, 0)], schema)
    ds = BaseSparkDatasetMixin(training_data=frame, feature_names=["x", "c", "d", "t"], continuous_features=["x"],
                               categorical_features=["c"], date_features=["d", "t"], target_name="y")
    x, c, d, t, _ = ds.generate_data_profile().feature_profiles
    assert same(fields(x), dict(feature="x", type=FeatureType.Continuous, minimum=None, maximum=None,
                                distinct_values=2, missing_values=2, missing_values_percentage=1.0))
    assert (c.distinct_values, c.missing_values) == (0, 2)
    for date in (d, t):
        assert (date.minimum, date.maximum, date.distinct_values, date.missing_values) == (None, None, 0, 2)


def test_continuous_column_of_nulls_has_no_minimum_or_maximum(session):
    frame = session.createDataFrame([(None, 1), (None, 0), (None, 1)], "x double, y int")
    ds = BaseSparkDatasetMixin(training_data=frame, feature_names=["x"], continuous_features=["x"], target_name="y")
    x, _ = ds.generate_data_profile().feature_profiles
    assert (x.minimum, x.maximum, x.distinct_values, x.missing_values) == (None, None, 3, 3)


@pytest.mark.parametrize("values", [[1.0, NAN, 4.41, None], [NAN, 4.41, 1.0], [NAN, None, NAN]],
                         ids=["nan and null", "nan first", "nothing left"])
@pytest.mark.parametrize("spark_type", ["double", "float"])
@pytest.mark.parametrize("through", ["profile", "feature profile"])
def test_continuous_range_leaves_out_what_counts_as_missing(session, values, spark_type, through):
    frame = session.createDataFrame([(v, i % 2) for i, v in enumerate(values)], f"x {spark_type}, y int")
    ds = BaseSparkDatasetMixin(training_data=frame, feature_names=["x"], continuous_features=["x"], target_name="y")
    if through == "profile":
        x, _ = ds.generate_data_profile().feature_profiles
    else:
        x = ds.get_feature_profile("x", ds.feature("x"), FeatureType.Continuous)
    present = [v for v in values if not is_missing(v)]
    if present:
        # a float column holds 4.41 as the nearest single-precision number
        assert (x.minimum, x.maximum) == pytest.approx((min(present), max(present)), rel=1e-6)
    else:
        assert (x.minimum, x.maximum) == (None, None)
    assert x.missing_values == len(values) - len(present)


@pytest.mark.parametrize("spark_type, type_name, value", [("string", "string", "2024-03-01"),
                                                         ("int", "integer", 20240301), ("double", "double", 1.7e9)])
@pytest.mark.parametrize("through", ["profile", "feature profile"])
def test_date_feature_that_is_no_date_is_refused_before_any_job(session, jobs, spark_type, type_name, value, through):
    frame = session.createDataFrame([(value, 0), (None, 1)], f"`the day` {spark_type}, y int")
    ds = BaseSparkDatasetMixin(training_data=frame, feature_names=["the day"], date_features=["the day"],
                               target_name="y")
    with jobs as counted:
        with pytest.raises(TypeError) as raised:
            if through == "profile":
                ds.generate_data_profile()
            else:
                ds.get_feature_profile("the day", ds.feature("the day"), FeatureType.Date)
    assert str(raised.value) == (f'Date feature "the day" holds {type_name} values, not dates or timestamps: '
                                 "convert it first, for example with convert_date_cols=True in the dataset builders.")
    assert counted.count == 0


def test_date_feature_converted_by_the_builder_is_profiled(session):
    from spark.datasets.builders import SimpleSparkDatasetBuilder

    frame = session.createDataFrame([("2024-03-01", 0), ("2024-03-05", 1), (None, 1)], "d string, y int")
    converted = SimpleSparkDatasetBuilder.convert_date_columns(frame, ["d"], True, "yyyy-MM-dd")
    ds = BaseSparkDatasetMixin(training_data=converted, feature_names=["d"], date_features=["d"], target_name="y")
    d, _ = ds.generate_data_profile().feature_profiles
    assert (d.minimum, d.maximum) == (midnight(datetime.date(2024, 3, 1)), midnight(datetime.date(2024, 3, 5)))


def test_dataset_without_rows_gives_nan_shares(session):
    frame = session.createDataFrame([], "x double, c string, d date, y int")
    ds = BaseSparkDatasetMixin(training_data=frame, feature_names=["x", "c", "d"], continuous_features=["x"],
                               categorical_features=["c"], date_features=["d"], target_name="y")
    records = ds.generate_data_profile().feature_profiles
    assert [(r.distinct_values, r.missing_values) for r in records] == [(0, 0)] * 4
    assert all(math.isnan(r.missing_values_percentage) for r in records)
    assert (records[0].minimum, records[2].minimum) == (None, None)


# ------------------------------------------------------- get_feature_profile


def test_get_feature_profile_divides_by_the_dataset_row_count(ds, frames):
    training = frames[0]
    record = ds.get_feature_profile("amount", ds.feature_training("amount"), FeatureType.Categorical)
    assert same(fields(record), expected_record("amount", FeatureType.Categorical, rows=SPLITS[0], samples=100))
    record = ds.get_feature_profile("day", training.select("day"), FeatureType.Date)
    assert same(fields(record), expected_record("day", FeatureType.Date, rows=SPLITS[0], samples=100))


def test_get_feature_profile_counts_missing_over_the_whole_frame(ds, session):
    # dropna and drop_duplicates see every column of the frame given
    frame = session.createDataFrame([(1, "a"), (1, "a"), (2, None), (None, "b"), (3, "b")], "v int, w string")
    record = ds.get_feature_profile("v", frame, FeatureType.Categorical)
    assert (record.distinct_values, record.missing_values) == (2, 2)
    assert record.missing_values_percentage == 2 / 100


def test_get_feature_profile_passes_the_engine_error_for_a_missing_column(ds, session):
    from pyspark.errors import AnalysisException

    with pytest.raises(AnalysisException):
        ds.get_feature_profile("nothing", ds.feature("amount"), FeatureType.Continuous)


MIXED_SCHEMA = "f float, d double, m decimal(6,2), b boolean, s string, t timestamp, y int"
MIXED_ROWS = [
    (1.5, -0.0, decimal.Decimal("1.10"), True, "x", datetime.datetime(2024, 1, 1, 1, 2, 3), 0),
    (NAN, 0.0, decimal.Decimal("1.1"), False, "x ", datetime.datetime(2024, 1, 1, 1, 2, 3), 1),
    (NAN, NAN, None, None, "", None, 0),
    (None, 2.0, decimal.Decimal("-3.00"), True, None, datetime.datetime(2024, 1, 1, 1, 2, 4), 1),
    (1.5, 2.0, decimal.Decimal("-3.01"), True, "X", datetime.datetime(2024, 1, 1, 1, 2, 3, 5), 0),
]
MIXED_NAMES = ["f", "d", "m", "b", "s", "t"]


def mixed_dataset(session):
    frame = session.createDataFrame(MIXED_ROWS, MIXED_SCHEMA)
    return frame, BaseSparkDatasetMixin(training_data=frame, feature_names=MIXED_NAMES,
                                        categorical_features=MIXED_NAMES, target_name="y")


def test_distinct_values_agree_with_dropping_duplicates(session, plan):
    frame, ds = mixed_dataset(session)
    names = MIXED_NAMES
    records = ds.generate_data_profile().feature_profiles
    for name, record in zip(names + ["y"], records):
        single = frame.select(name)
        assert record.distinct_values == single.dropna().drop_duplicates().count(), name
        assert record.missing_values == single.count() - single.dropna().count(), name


# ------------------------------------------------------------- overrides


def test_an_overridden_get_feature_profile_is_called_for_every_column(frames):
    calls = []

    class Recording(BaseSparkDatasetMixin):
        def get_feature_profile(self, feature, feature_vals, atype):
            calls.append((feature, feature_vals.columns, atype))
            return super().get_feature_profile(feature, feature_vals, atype)

    profile = dataset(frames, cls=Recording).generate_data_profile()
    names = [n for n in FEATURES if n != "pred"] + ["label", "pred"]
    assert calls == [(n, [n], KINDS[n]) for n in names]
    for name, record in zip(names, profile.feature_profiles):
        assert same(fields(record), expected_record(name, KINDS[name]))


def test_an_overridden_feature_accessor_gives_the_frames(frames):
    class Masked(BaseSparkDatasetMixin):
        def feature(self, name, mask=""):
            return super().feature(name, mask="`score.raw` > 0")

    records = {r.feature: r for r in dataset(frames, cls=Masked).generate_data_profile().feature_profiles}
    kept = [row for row in ROWS if row[2] is not None and row[2] > 0]
    assert records["col`our"].missing_values == sum(v is None for v in column("col`our", kept))
    assert records["col`our"].missing_values_percentage == records["col`our"].missing_values / 100
    assert records["label"].missing_values == 0  # the target frame is not masked


# ---------------------------------------------------------------- passes


def test_profile_jobs_do_not_grow_with_the_number_of_columns(session, plan):
    def profile_jobs(width):
        names = [f"c{i}" for i in range(width)]
        rows = [tuple(i % (k + 2) for k in range(width)) + (i % 2,) for i in range(30)]
        frame = session.createDataFrame(rows, ", ".join(f"{n} int" for n in names) + ", y int")
        half = width // 2
        ds = BaseSparkDatasetMixin(training_data=frame, feature_names=names, categorical_features=names[:half],
                                   continuous_features=names[half:], target_name="y")
        assert ds.number_of_samples == 30
        with JobCounter(session) as counted:
            ds.generate_data_profile()
        return counted.count

    assert profile_jobs(2) == profile_jobs(12) > 0


def profile_records(ds):
    return [fields(record) for record in ds.generate_data_profile().feature_profiles]


@pytest.mark.parametrize("example", ["splits", "mixed types"])
def test_both_plans_give_the_same_records(session, frames, monkeypatch, example):
    # nulls, NaN, -0.0 beside 0.0, strings, dates, timestamps, decimals, booleans
    ds = dataset(frames) if example == "splits" else mixed_dataset(session)[1]
    by_plan = {}
    for plan in PLANS:
        use_plan(monkeypatch, plan)
        by_plan[plan] = profile_records(ds)
    aggregate, separate = by_plan.values()
    assert len(aggregate) == len(separate) > 0
    for one, other in zip(aggregate, separate):
        assert same(one, other)
    if example == "splits":
        names = [n for n in FEATURES if n != "pred"] + ["label", "pred"]
        for name, record in zip(names, aggregate):
            assert same(record, expected_record(name, KINDS[name]))


def categorical_dataset(session, width):
    """`width` categorical features and a categorical target: width + 1 columns need distinct counts."""
    names = [f"c{i}" for i in range(width)]
    rows = [tuple(f"v{i % (k + 2)}" for k in range(width)) + (i % 2,) for i in range(40)]
    frame = session.createDataFrame(rows, ", ".join(f"{n} string" for n in names) + ", y int")
    ds = BaseSparkDatasetMixin(training_data=frame, feature_names=names, categorical_features=names, target_name="y")
    assert ds.number_of_samples == 40
    return ds


def profile_jobs_by_plan(session, monkeypatch, ds):
    """The jobs of one profile with the default plan and with each plan forced."""
    counted = {}
    for plan in ["default", *PLANS]:
        monkeypatch.undo()
        if plan != "default":
            use_plan(monkeypatch, plan)
        with JobCounter(session) as jobs:
            ds.generate_data_profile()
        counted[plan] = jobs.count
    return counted


def test_the_plan_follows_the_number_of_columns_needing_distinct_counts(session, monkeypatch):
    up_to = getattr(base, PLAN_ATTRIBUTE)
    assert isinstance(up_to, int) and up_to > 1
    # up to the limit the counts join the one aggregate, with fewer jobs than a query of their own
    at_limit = profile_jobs_by_plan(session, monkeypatch, categorical_dataset(session, up_to - 1))
    assert at_limit["default"] == at_limit["aggregate"] < at_limit["separate query"]
    beyond = profile_jobs_by_plan(session, monkeypatch, categorical_dataset(session, up_to))
    assert beyond["default"] == beyond["separate query"] > beyond["aggregate"]


@pytest.mark.parametrize("retain", [False, True])
def test_concrete_datasets_inherit_the_profile(session, retain):
    from spark import BiasSparkDataset, SimpleSparkDataset

    frame = session.createDataFrame([(1.0, "a", "m", 0), (2.0, "b", "f", 1), (None, "a", "f", 1)],
                                    "x double, c string, sex string, y int")
    kinds = dict(feature_names=["x", "c", "sex"], continuous_features=["x"], categorical_features=["c", "sex"],
                 target_name="y")
    simple = SimpleSparkDataset(training_data=frame, **kinds)
    profile = simple.generate_data_profile()
    assert profile.hash == simple.overall_checksum and len(profile.hash) == 16
    assert [r.feature for r in profile.feature_profiles] == ["x", "c", "sex", "y"]
    bias = BiasSparkDataset(training_data=frame, protected_name="sex", retain_protected_feature=retain, **kinds)
    records = bias.generate_data_profile().feature_profiles
    assert [r.feature for r in records] == (["x", "c", "sex", "y"] if retain else ["x", "c", "y"])
    assert same(fields(records[0]), dict(feature="x", type=FeatureType.Continuous, minimum=1.0, maximum=2.0,
                                         distinct_values=3, missing_values=1, missing_values_percentage=1 / 3))

"""The simple dataset: its constructor and its checksums."""
import pytest
from pyspark.sql import functions as F

from spark.datasets import simple_spark_dataset as simple
from spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from spark.datasets.simple_spark_dataset import SimpleSparkDataset
from support import ansi
from tovaq.datasets import SimpleDataset

MASK = 2**64 - 1
SPLIT_NAMES = ["training_data", "validation_data", "testing_data"]


def row_hash_sum(frame):
    """The exact sum of the 64-bit xxHash of every row, computed on its own."""
    hashed = frame.select(F.xxhash64(*(F.col(f"`{name}`") for name in frame.columns)).alias("h"))
    return sum(row.h for row in hashed.collect())


def kwargs_for(frames, **changes):
    training, validation, testing = frames
    kwargs = dict(
        training_data=training,
        validation_data=validation,
        testing_data=testing,
        feature_names=["n", "s.t"],
        categorical_features=["s.t"],
        continuous_features=["n"],
        target_name="y",
    )
    kwargs.update(changes)
    return kwargs


@pytest.fixture(scope="module")
def frames(session):
    # large enough that the row hashes' sum leaves the signed 64-bit range
    big = session.range(3000).selectExpr("id as n", "cast(id * 7 as string) as `s.t`", "cast(id % 2 as int) as y")
    small = session.createDataFrame([(1, "a", 0), (2, "b", 1), (2, "b", 1)], "n long, `s.t` string, y int")
    empty = session.createDataFrame([], big.schema)
    return big, small, empty


# ------------------------------------------------------------------ the constructor


def test_base_constructor_is_the_next_one_and_gets_thirteen_keywords(frames):
    calls = []

    class Recorder(BaseSparkDatasetMixin):
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))
            super().__init__(*args, **kwargs)

    class Probe(SimpleSparkDataset, Recorder):
        pass

    history = []
    Probe(*frames[1:2], None, None, ["n", "s.t"], ["s.t"], ["n"], None, None, history, "y", None, "x", False, True)
    [(args, kwargs)] = calls
    assert args == ()
    assert list(kwargs) == [
        "training_data", "validation_data", "testing_data", "feature_names", "categorical_features",
        "continuous_features", "id_features", "date_features", "history", "target_name", "prediction_name",
        "target_categorical", "name",
    ]
    assert kwargs["training_data"] is frames[1] and kwargs["history"] is history
    assert (kwargs["target_categorical"], kwargs["name"]) == (False, "x")


# ----------------------------------------------------------------- checksums


def test_checksums_are_the_wrapped_row_hash_sums(frames):
    data = SimpleSparkDataset(**kwargs_for(frames))
    sums = [row_hash_sum(frame) for frame in frames]
    assert abs(sums[0]) >= 2**63  # the sum really leaves the 64-bit range
    assert data.checksum == {name: format(total & MASK, "016x") for name, total in zip(SPLIT_NAMES, sums)}
    assert list(data.checksum) == SPLIT_NAMES
    assert data.overall_checksum == format(sum(sums) & MASK, "016x")
    assert data.checksum["testing_data"] == "0" * 16
    for text in list(data.checksum.values()) + [data.overall_checksum]:
        assert len(text) == 16 and text == text.lower() and int(text, 16) >= 0


def test_duplicated_rows_add_their_hash_again(session, frames):
    one = session.createDataFrame([(2, "b", 1)], frames[1].schema)
    data = SimpleSparkDataset(**kwargs_for((one.union(one), one, None)))
    assert data.checksum["training_data"] == format(2 * row_hash_sum(one) & MASK, "016x")
    assert data.checksum["validation_data"] == format(row_hash_sum(one) & MASK, "016x")


def test_checksums_ignore_row_order_and_partitioning(frames):
    reference = SimpleSparkDataset(**kwargs_for(frames))
    big, small, empty = frames
    shuffled = (big.orderBy(F.col("n").desc()).repartition(5), small.repartition(3).orderBy("`s.t`"), empty)
    moved = SimpleSparkDataset(**kwargs_for(shuffled))
    assert moved.checksum == reference.checksum and moved.overall_checksum == reference.overall_checksum


@pytest.mark.parametrize("enabled", [True, False])
def test_checksums_in_either_ansi_mode(session, frames, enabled):
    expected = SimpleSparkDataset(**kwargs_for(frames))
    with ansi(session, enabled):
        data = SimpleSparkDataset(**kwargs_for(frames))
    assert data.checksum == expected.checksum and data.overall_checksum == expected.overall_checksum


WORKED = [
    ([-1, 1, 0], ["ffffffffffffffff", "0000000000000001", "0000000000000000"], "0000000000000000"),
    ([2**63 - 1, 2**63 - 1, 3], ["7fffffffffffffff", "7fffffffffffffff", "0000000000000003"], "0000000000000001"),
    ([-(2**63), -(2**63), -5], ["8000000000000000", "8000000000000000", "fffffffffffffffb"], "fffffffffffffffb"),
]


@pytest.mark.parametrize("hashes,split_checksums,overall", WORKED)
def test_worked_examples(frames, monkeypatch, hashes, split_checksums, overall):
    seen = []

    def fake_hash_df(frame):
        seen.append(frame)
        return hashes[len(seen) - 1]

    monkeypatch.setattr(simple, "hash_df", fake_hash_df)
    data = SimpleSparkDataset(**kwargs_for(frames))
    assert data.checksum == dict(zip(SPLIT_NAMES, split_checksums))
    assert data.overall_checksum == overall
    assert seen == [data._training_data, data._validation_data, data._testing_data]
    assert all(a is b for a, b in zip(seen, frames))


@pytest.mark.parametrize("flag", [True, 1])
def test_algorithmic_datasets_have_zero_checksums_without_hashing(frames, monkeypatch, jobs, flag):
    def refuse(frame):
        raise AssertionError("no row hash for an algorithmic dataset")

    monkeypatch.setattr(simple, "hash_df", refuse)
    with jobs as counted:
        data = SimpleSparkDataset(**kwargs_for(frames), is_algorithmic=flag)
    assert counted.count == 0
    assert data.checksum == dict.fromkeys(SPLIT_NAMES, "0" * 16) and data.overall_checksum == "0" * 16


def test_only_a_training_frame(frames):
    data = SimpleSparkDataset(**kwargs_for((frames[1], None, None)))
    training = format(row_hash_sum(frames[1]) & MASK, "016x")
    assert data.checksum == {"training_data": training, "validation_data": "0" * 16, "testing_data": "0" * 16}
    assert data.overall_checksum == training


def test_base_refusals_pass_before_any_hash(frames, monkeypatch):
    calls = []
    monkeypatch.setattr(simple, "hash_df", lambda frame: calls.append(frame) or 0)
    with pytest.raises(ValueError) as raised:
        SimpleSparkDataset(**kwargs_for((None, None, None)))
    assert str(raised.value) == "Expected training, validation or test data." and type(raised.value) is ValueError
    with pytest.raises(ValueError, match="^Category of features {'n'} not specified.$"):
        SimpleSparkDataset(**kwargs_for(frames, continuous_features=None))
    assert calls == []


# ----------------------------------------------------------------- the state


def test_state_of_a_simple_dataset(frames):
    history = []
    data = SimpleSparkDataset(
        **kwargs_for(frames, prediction_name="n", target_categorical=False, history=history), is_algorithmic=True
    )
    assert isinstance(data, SimpleDataset) and isinstance(data, BaseSparkDatasetMixin)
    assert data._prediction_cache is None
    assert data.prediction_categorical is True and data.target_categorical is False
    assert data.name == data.id and data.history is history
    assert data.checksum is data._checksum

"""The prediction caches of the simple and the bias dataset."""
import pytest

from spark.datasets.bias_spark_dataset import BiasSparkPredictionCache
from spark.datasets.simple_spark_dataset import SimpleSparkPredictionCache

CLASSES = [SimpleSparkPredictionCache, BiasSparkPredictionCache]


@pytest.fixture(scope="module")
def frames(session):
    first = session.createDataFrame([(1, "a", "p", "x"), (2, "b", "q", "y"), (3, "a", "p", "y")], ["n", "t", "g", "o"])
    second = session.createDataFrame([(10, "c", "r", "z"), (20, "c", "r", "z")], ["m", "t2", "g2", "o2"])
    return first, second


def labels(cls, target, protected, predicted):
    return (target, protected, predicted) if cls is BiasSparkPredictionCache else (target, predicted)


def make(cls, frame, target="t", protected="g", predicted="o"):
    return cls(frame, *labels(cls, target, protected, predicted))


def values(frame, name):
    return sorted(row[name] for row in frame.collect())


@pytest.mark.parametrize("cls", CLASSES)
def test_get_data_is_the_cached_frame_itself(cls, frames):
    first, _ = frames
    cache = make(cls, first)
    assert cache.get_data() is first
    assert cache.get_data("") is first
    assert cache._cache is first
    assert first.is_cached


@pytest.mark.parametrize("cls", CLASSES)
def test_condition_filters_the_cached_rows(cls, frames):
    first, _ = frames
    cache = make(cls, first)
    filtered = cache.get_data("n >= 2")
    assert filtered is not first
    assert values(filtered, "n") == [2, 3]
    assert values(cache.get_data("t = 'a'"), "n") == [1, 3]
    assert cache._cache is first


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("condition", ["", "n > 1", "anything at all"])
def test_label_getters_ignore_the_condition(cls, frames, condition):
    cache = make(cls, frames[0])
    assert cache.get_target(condition) == "t"
    assert cache.get_predicted(condition) == "o"
    assert cache.get_protected(condition) == ("g" if cls is BiasSparkPredictionCache else None)
    assert (cache.get_target(), cache.get_predicted()) == ("t", "o")


@pytest.mark.parametrize("cls", CLASSES)
def test_set_cache_replaces_frame_and_labels(cls, frames):
    first, second = frames
    cache = make(cls, first)
    assert values(cache.get_data(), "n") == [1, 2, 3]
    before = cache.get_data("n > 1")
    assert cache.set_cache(second, *labels(cls, "t2", "g2", "o2")) is None
    assert cache.get_data() is second
    assert values(cache.get_data("m > 10"), "m") == [20]
    assert cache.get_target() == "t2"
    assert cache.get_predicted() == "o2"
    assert cache.get_protected() == ("g2" if cls is BiasSparkPredictionCache else None)
    assert first.is_cached and second.is_cached
    assert values(before, "n") == [2, 3]


def test_bias_memo_answers_repeated_calls_with_the_same_frame(frames):
    first, _ = frames
    cache, other = make(BiasSparkPredictionCache, first), make(BiasSparkPredictionCache, first.select("n", "t"))
    filtered = cache.get_data("n > 1")
    assert cache.get_data("n > 1") is filtered
    assert other.get_data("n > 1") is not filtered
    assert other.get_data("n > 1").columns == ["n", "t"]
    # A simple cache builds a new frame every time.
    simple = make(SimpleSparkPredictionCache, first)
    assert simple.get_data("n > 1") is not simple.get_data("n > 1")


def test_bias_memo_is_cleared_when_the_cache_is_set(frames):
    first, second = frames
    cache = make(BiasSparkPredictionCache, first)
    assert cache.get_data() is first
    memoised = cache.get_data("1 = 1")
    assert values(memoised, "n") == [1, 2, 3]
    cache.set_cache(second, "t2", "g2", "o2")
    assert cache.get_data() is second
    assert cache.get_data("1 = 1") is not memoised
    assert values(cache.get_data("1 = 1"), "m") == [10, 20]


def test_bias_memo_keeps_the_last_128_conditions(frames):
    first, _ = frames
    cache = make(BiasSparkPredictionCache, first)
    conditions = [f"n > {i}" for i in range(128)]
    answers = {condition: cache.get_data(condition) for condition in conditions}
    assert all(cache.get_data(condition) is answers[condition] for condition in conditions)
    # "n > 0" is now the least recently used entry; a new condition evicts it.
    newest = cache.get_data("n > 1000")
    assert cache.get_data("n > 1000") is newest
    assert cache.get_data("n > 0") is not answers["n > 0"]
    assert all(cache.get_data(condition) is answers[condition] for condition in conditions[2:])
    # Another cache's memo is its own.
    other = make(BiasSparkPredictionCache, first)
    assert other.get_data("n > 5") is not answers["n > 5"]
    assert cache.get_data("n > 5") is answers["n > 5"]


@pytest.mark.parametrize("cls", CLASSES)
def test_failing_set_cache_keeps_the_previous_state(cls, frames):
    first, _ = frames
    cache = make(cls, first)
    memoised = cache.get_data("n > 1")
    with pytest.raises(AttributeError, match="cache"):
        cache.set_cache("not a frame", *labels(cls, "t2", "g2", "o2"))
    assert cache.get_data() is first
    assert (cache.get_target(), cache.get_predicted()) == ("t", "o")
    if cls is BiasSparkPredictionCache:
        assert cache.get_protected() == "g"
        assert cache.get_data("n > 1") is memoised


@pytest.mark.parametrize("cls", CLASSES)
def test_constructor_goes_through_set_cache_of_the_object(cls, frames):
    calls = []

    class Recording(cls):
        def set_cache(self, *args):
            calls.append(args)
            super().set_cache(*args)

    cache = Recording(frames[0], *labels(cls, "t", "g", "o"))
    assert calls == [(frames[0], *labels(cls, "t", "g", "o"))]
    assert cache.get_data() is frames[0]
    with pytest.raises(AttributeError):
        cls(42, *labels(cls, "t", "g", "o"))


@pytest.mark.parametrize("cls", CLASSES)
def test_labels_are_stored_unchecked(cls, frames):
    cache = make(cls, frames[0], target="no such column", protected=3, predicted=None)
    assert cache.get_target() == "no such column"
    assert cache.get_predicted() is None
    assert cache.get_protected() == (3 if cls is BiasSparkPredictionCache else None)

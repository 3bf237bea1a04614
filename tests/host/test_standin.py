import inspect
import types

import pytest

import tovaq
from tovaq import config, registry
from tovaq.calculation_handlers import proxy_calculation_for_type
from tovaq.config import use_config_for_missing_args, use_config_section_for_missing_args
from tovaq.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from tovaq.datasets import AbstractDataset, BiasDataset, PredictionCache, SimpleDataset
from tovaq.db import events
from tovaq.model import BaseModel
from tovaq.utils import ensure_mutual_exclusion


@pytest.fixture(autouse=True)
def isolated_host():
    with registry.snapshot(), config.configured({}):
        saved_events = list(events.handled)
        yield
        events.handled[:] = saved_events


def make(label=None, seed=2, *, name="n"):
    return (label, seed, name)


# configuration decorators


def test_config_fills_left_out_arguments_and_caller_wins():
    wrapped = use_config_for_missing_args(make)
    with config.configured({"label": "y", "name": "cfg", "unknown": 1, "dataset": {"seed": 9}}):
        assert wrapped() == ("y", 2, "cfg")
        assert wrapped("mine") == ("mine", 2, "cfg")
        assert wrapped(label=None, name="own") == (None, 2, "own")
    assert wrapped() == (None, 2, "n")


def test_config_is_read_at_call_time_and_restored_after_block():
    wrapped = use_config_for_missing_args(make)
    config.set_config({"seed": 5})
    with config.configured({"seed": 7}):
        assert wrapped() == (None, 7, "n")
    assert config.get_config() == {"seed": 5}
    assert wrapped() == (None, 5, "n")


def test_section_decorator_reads_only_its_section():
    wrapped = use_config_section_for_missing_args(section_name="dataset")(make)
    with config.configured({"label": "top", "dataset": {"seed": 3}}):
        assert wrapped() == (None, 3, "n")
        assert wrapped(seed=4) == (None, 4, "n")
    with config.configured({"label": "top"}):
        assert wrapped() == (None, 2, "n")


def test_wrappers_keep_signature_and_identity():
    for wrapped in (
        use_config_for_missing_args(make),
        use_config_section_for_missing_args(section_name="dataset")(make),
    ):
        assert inspect.signature(wrapped) == inspect.signature(make)
        assert wrapped.__wrapped__ is make
        assert wrapped.__name__ == "make"


def test_classmethod_receives_subclass_and_config_values():
    class Builder:
        def dataset(cls, features, label=None, register_creation=True):
            return cls, features, label, register_creation

        dataset = classmethod(use_config_for_missing_args(dataset))

        def datasets(cls, training=None, label=None):
            return cls, training, label

        datasets = classmethod(use_config_section_for_missing_args(section_name="dataset")(datasets))

    class SubBuilder(Builder):
        pass

    with config.configured({"label": "y", "cls": "never", "features": "f", "dataset": {"label": "z"}}):
        assert SubBuilder.dataset() == (SubBuilder, "f", "y", True)
        assert SubBuilder.dataset("own") == (SubBuilder, "own", "y", True)
        assert Builder.datasets("t") == (Builder, "t", "z")
        assert SubBuilder.datasets(label="mine") == (SubBuilder, None, "mine")


class NativeLike:
    """A callable object shaped like a native function: it carries its signature and names as attributes."""

    def __init__(self, target):
        self._target = target
        self.__signature__ = inspect.signature(target)
        self.__name__ = "native_factory"
        self.__qualname__ = "Builder.native_factory"
        self.__doc__ = None

    def __call__(self, *args, **kwargs):
        return self._target(*args, **kwargs)


def test_native_like_callable_under_classmethod():
    def body(cls, features, label=None):
        return cls, features, label

    class Builder:
        factory = classmethod(use_config_for_missing_args(NativeLike(body)))

    assert inspect.signature(Builder.__dict__["factory"].__func__) == inspect.signature(body)
    assert Builder.__dict__["factory"].__func__.__name__ == "native_factory"
    with config.configured({"label": "y"}):
        assert Builder.factory("f") == (Builder, "f", "y")
        assert Builder.factory("f", "z") == (Builder, "f", "z")


# ensure_mutual_exclusion


def test_mutual_exclusion_first_list_keeps_its_names_in_place():
    first = ["a", "b", "a"]
    cont, ids, dates = ["a", "c", "d"], ["b", "d"], ["d", "e", "c"]
    others = [cont, ids, dates]
    assert ensure_mutual_exclusion(first, others) is None
    assert first == ["a", "b", "a"]
    assert others[0] is cont and others[1] is ids and others[2] is dates
    assert cont == ["c", "d"]
    assert ids == []
    assert dates == ["e"]
    lists = [first, cont, ids, dates]
    for i, one in enumerate(lists):
        for other in lists[i + 1 :]:
            assert not set(one) & set(other)


# registry


class Frame:
    pass


class SessionFrame(Frame):
    pass


class OtherFrame:
    pass


def test_calculation_lookup_walks_the_mro_and_calls_by_keyword():
    @proxy_calculation_for_type("accuracy", Frame)
    def frame_accuracy(pred, label, data):
        """Share of matches."""
        return ("base", pred, label, data)

    entry = registry.registrations[-1]
    assert (entry.kind, entry.name, entry.frame_type) == ("calculation", "accuracy", Frame)
    assert entry.function is frame_accuracy.__wrapped__
    assert frame_accuracy.__name__ == "frame_accuracy"
    assert frame_accuracy.__doc__ == "Share of matches."
    assert list(inspect.signature(frame_accuracy).parameters) == ["pred", "label", "data"]

    frame = SessionFrame()
    assert registry.find_calculation("accuracy", frame) is entry.function
    assert tovaq.calculate("accuracy", frame, pred="p", label="l") == ("base", "p", "l", frame)
    assert frame_accuracy(pred="p", label="l", data=1) == ("base", "p", "l", 1)

    @proxy_calculation_for_type("accuracy", SessionFrame)
    def session_accuracy(pred, label, data):
        return "session"

    assert tovaq.calculate("accuracy", SessionFrame(), pred="p", label="l") == "session"
    assert tovaq.calculate("accuracy", Frame(), pred="p", label="l")[0] == "base"
    with pytest.raises(LookupError):
        registry.find_calculation("accuracy", OtherFrame())
    with pytest.raises(LookupError):
        registry.find_calculation("ks_2samp", frame)


def test_histogram_handler_lookup_walks_the_mro():
    def handler(expected, new):
        return expected, new

    assert tovaq.register_histogram_handler(Frame, handler) is None
    entry = registry.registrations[-1]
    assert (entry.kind, entry.name, entry.frame_type, entry.function) == ("histogram_handler", None, Frame, handler)
    assert tovaq.get_histogram_handler(SessionFrame()) is handler
    with pytest.raises(LookupError):
        tovaq.get_histogram_handler(OtherFrame())
    with pytest.raises(LookupError):
        registry.find_calculation("histogram", SessionFrame())


def test_snapshot_restores_registrations():
    before = list(registry.registrations)
    with registry.snapshot():
        tovaq.register_histogram_handler(OtherFrame, print)
        assert len(registry.registrations) == len(before) + 1
    assert registry.registrations == before


# host classes


@pytest.mark.parametrize(
    "host_class",
    [BaseModel, AbstractDataset, SimpleDataset[Frame, Frame], BiasDataset[Frame, Frame], PredictionCache[Frame, Frame]],
)
def test_host_constructors_refuse_to_run(host_class):
    with pytest.raises(RuntimeError, match="must not run"):
        host_class()


def test_subscripted_generic_bases_with_class_statement_and_new_class():
    class Mixin:
        def __init__(self, value):
            self.value = value

    class SimpleThing(Mixin, SimpleDataset[Frame, Frame]):
        pass

    BiasThing = types.new_class("BiasThing", (Mixin, BiasDataset[Frame, Frame]))
    Cache = types.new_class("Cache", (PredictionCache[Frame, Frame],), exec_body=lambda ns: ns.update(__init__=lambda self: None))

    simple, bias = SimpleThing(1), BiasThing(2)
    assert (simple.value, bias.value) == (1, 2)
    assert SimpleThing.__orig_bases__ == (Mixin, SimpleDataset[Frame, Frame])
    assert isinstance(simple, SimpleDataset) and isinstance(simple, AbstractDataset)
    assert not isinstance(simple, BiasDataset)
    assert isinstance(bias, BiasDataset) and not isinstance(bias, SimpleDataset)
    assert isinstance(Cache(), PredictionCache)
    assert len({simple, SimpleThing(1), bias}) == 3

    class Model(BaseModel):
        def __init__(self):
            pass

    assert isinstance(Model(), BaseModel)


def test_feature_profile_is_keyword_only_and_profiles_keep_order():
    fields = dict(type=FeatureType.Continuous, minimum=0, maximum=1, distinct_values=2, missing_values=0, missing_values_percentage=0.0)
    with pytest.raises(TypeError):
        FeatureDataProfile("a", *fields.values())
    profile = DataProfile(name="d", hash="00")
    first, second = FeatureDataProfile(feature="b", **fields), FeatureDataProfile(feature="a", **fields)
    profile.add_feature_profile(first)
    profile.add_feature_profile(second)
    assert profile.feature_profiles == [first, second]
    assert first != FeatureDataProfile(feature="b", **fields)


def test_handle_event_records_event_and_payload():
    payload = object()
    assert events.handle_event(events.Events.DATASET_CREATED, payload) is None
    assert events.handled[-1] == (events.Events.DATASET_CREATED, payload)
    assert events.handled[-1][1] is payload

"""Host generic dataset classes and dataset enumerations."""

from enum import Enum
from typing import Generic, TypeVar

D = TypeVar("D")
T = TypeVar("T")


class DatasetSegment(Enum):
    """Part of a dataset's data."""

    ALL = "all"
    TRAINING = "training"
    VALIDATION = "validation"
    TESTING = "testing"


class DataBackend(Enum):
    """Kind of frame a dataset keeps its data in."""

    SPARK = "spark"
    PANDAS = "pandas"


def _refuse(host_class: str, instance: object) -> None:
    raise RuntimeError(f"host {host_class} constructor must not run (for {type(instance).__qualname__})")


class AbstractDataset(Generic[D, T]):
    """Generic dataset of data type D and target type T; the stand-in refuses to construct it."""

    def __init__(self, *args, **kwargs):
        _refuse("AbstractDataset", self)


class SimpleDataset(AbstractDataset[D, T]):
    """Generic dataset without a protected feature."""


class BiasDataset(AbstractDataset[D, T]):
    """Generic dataset with a protected feature."""


class PredictionCache(Generic[D, T]):
    """Generic cache of predictions; the stand-in refuses to construct it."""

    def __init__(self, *args, **kwargs):
        _refuse("PredictionCache", self)

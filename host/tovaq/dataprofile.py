"""Host data-profile records."""

from dataclasses import dataclass
from enum import Enum
from typing import Any, List


class FeatureType(Enum):
    """Kind of a feature."""

    Categorical = "categorical"
    Continuous = "continuous"
    ID = "id"
    Date = "date"


@dataclass(kw_only=True, eq=False)
class FeatureDataProfile:
    """Profile of one feature."""

    feature: str
    type: FeatureType
    minimum: Any
    maximum: Any
    distinct_values: Any
    missing_values: Any
    missing_values_percentage: Any


class DataProfile:
    """Profile of a dataset: its name, hash and feature profiles in the order added."""

    def __init__(self, *, name: Any, hash: Any):
        self.name = name
        self.hash = hash
        self.feature_profiles: List[FeatureDataProfile] = []

    def add_feature_profile(self, profile: FeatureDataProfile) -> None:
        """Append a feature profile."""
        self.feature_profiles.append(profile)

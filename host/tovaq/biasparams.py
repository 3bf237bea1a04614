"""Host record of the parameters of a fairness analysis."""

from typing import Any


class BiasParams:
    """Protected feature, its privileged and unprivileged values, and the outcome labels."""

    def __init__(
        self,
        *,
        protected: Any = None,
        privileged: Any = None,
        unprivileged: Any = None,
        positive_outcome_label: Any = None,
        negative_outcome_label: Any = None,
    ):
        self.protected = protected
        self.privileged = privileged
        self.unprivileged = unprivileged
        self.positive_outcome_label = positive_outcome_label
        self.negative_outcome_label = negative_outcome_label

    def __repr__(self) -> str:
        fields = ", ".join(f"{k}={v!r}" for k, v in vars(self).items())
        return f"BiasParams({fields})"

"""Host events; the stand-in records every handled event."""

from enum import Enum
from typing import Any, List, Tuple


class Events(Enum):
    """Events the host can be told about."""

    DATASET_CREATED = "dataset_created"


handled: List[Tuple[Events, Any]] = []


def handle_event(event: Events, payload: Any) -> None:
    """Record `(event, payload)` in `handled`."""
    handled.append((event, payload))

"""Ordered record of calculation and histogram-handler registrations, with lookup by frame type."""

from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Callable, Iterator, List, Optional

CALCULATION = "calculation"
HISTOGRAM_HANDLER = "histogram_handler"


@dataclass(frozen=True)
class Registration:
    """One registration: its kind, calculation name (None for a histogram handler), frame type and function."""

    kind: str
    name: Optional[str]
    frame_type: type
    function: Callable[..., Any]


registrations: List[Registration] = []


def register(kind: str, name: Optional[str], frame_type: type, function: Callable[..., Any]) -> None:
    """Append a registration to the record."""
    registrations.append(Registration(kind, name, frame_type, function))


def register_histogram_handler(frame_type: type, handler: Callable[..., Any]) -> None:
    """Register the histogram handler for frames of `frame_type`."""
    register(HISTOGRAM_HANDLER, None, frame_type, handler)


def _lookup(kind: str, name: Optional[str], frame: Any) -> Callable[..., Any]:
    for klass in type(frame).__mro__:
        for entry in reversed(registrations):
            if entry.kind == kind and entry.name == name and entry.frame_type is klass:
                return entry.function
    what = "histogram handler" if name is None else f"calculation {name!r}"
    raise LookupError(f"no {what} registered for {type(frame).__qualname__}")


def find_calculation(name: str, frame: Any) -> Callable[..., Any]:
    """Return the function registered under `name` for the nearest class of `frame` (latest registration wins)."""
    return _lookup(CALCULATION, name, frame)


def get_histogram_handler(frame: Any) -> Callable[..., Any]:
    """Return the histogram handler registered for the nearest class of `frame`."""
    return _lookup(HISTOGRAM_HANDLER, None, frame)


def calculate(name: str, data: Any, **kwargs: Any) -> Any:
    """Call the calculation registered under `name` for `data`, passing `data=data` and `kwargs` by keyword."""
    return find_calculation(name, data)(data=data, **kwargs)


@contextmanager
def snapshot() -> Iterator[List[Registration]]:
    """Restore the record of registrations to its present content on exit."""
    saved = list(registrations)
    try:
        yield registrations
    finally:
        registrations[:] = saved

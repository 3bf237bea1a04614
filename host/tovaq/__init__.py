"""Minimal stand-in for the tovaq host library: registrations, datasets, profiles, config, events."""

from tovaq.registry import (
    calculate,
    find_calculation,
    get_histogram_handler,
    register_histogram_handler,
)

__all__ = [
    "calculate",
    "find_calculation",
    "get_histogram_handler",
    "register_histogram_handler",
]

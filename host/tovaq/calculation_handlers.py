"""Decorator registering a calculation implementation for a frame type."""

import functools
from typing import Any, Callable

from tovaq.registry import CALCULATION, register


def proxy_calculation_for_type(name: str, frame_type: type) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Return a decorator that registers a function as calculation `name` for `frame_type` and returns a proxy of it."""

    def decorator(function: Callable[..., Any]) -> Callable[..., Any]:
        register(CALCULATION, name, frame_type, function)

        @functools.wraps(function)
        def proxy(*args: Any, **kwargs: Any) -> Any:
            return function(*args, **kwargs)

        return proxy

    return decorator

"""Host configuration and decorators that fill left-out arguments from it."""

import functools
import inspect
from contextlib import contextmanager
from typing import Any, Callable, Iterator, Mapping

_config: Mapping[str, Any] = {}

_FILLABLE = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)


def get_config() -> Mapping[str, Any]:
    """Return the current configuration mapping."""
    return _config


def set_config(config: Mapping[str, Any]) -> None:
    """Replace the configuration with a copy of `config`."""
    global _config
    _config = dict(config)


@contextmanager
def configured(config: Mapping[str, Any]) -> Iterator[Mapping[str, Any]]:
    """Use `config` as the configuration inside the block and restore the previous one after it."""
    previous = _config
    set_config(config)
    try:
        yield get_config()
    finally:
        set_config(previous)


def _fill_missing_args(func: Callable[..., Any], values: Callable[[], Mapping[str, Any]]) -> Callable[..., Any]:
    signature = inspect.signature(func)
    fillable = [name for name, p in signature.parameters.items() if p.kind in _FILLABLE]

    @functools.wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        try:
            given = signature.bind_partial(*args, **kwargs).arguments
        except TypeError:
            return func(*args, **kwargs)
        source = values()
        for name in fillable:
            if name not in given and name in source:
                kwargs[name] = source[name]
        return func(*args, **kwargs)

    return wrapper


def use_config_for_missing_args(func: Callable[..., Any]) -> Callable[..., Any]:
    """Wrap `func` so that parameters the caller leaves out are taken from the top level of the configuration."""
    return _fill_missing_args(func, get_config)


def use_config_section_for_missing_args(*, section_name: str) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Return a decorator that fills left-out parameters from the configuration section `section_name`."""

    def section() -> Mapping[str, Any]:
        return get_config().get(section_name) or {}

    def decorator(func: Callable[..., Any]) -> Callable[..., Any]:
        return _fill_missing_args(func, section)

    return decorator

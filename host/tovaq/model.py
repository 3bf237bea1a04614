"""Host model base class."""


class BaseModel:
    """Base of the host's models; the stand-in refuses to construct it."""

    def __init__(self, *args, **kwargs):
        raise RuntimeError(f"host BaseModel constructor must not run (for {type(self).__qualname__})")

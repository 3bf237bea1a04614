"""The native layer on its own: a small package (tests/native_probe) built from the layer's sources.

It shows what the package's modules cannot show from Python: C++ exceptions reaching Python through
pybind11's translators, from a call and from a load, and implementations that do not fit their
signature failing the load. Every check runs in a fresh interpreter, so that a fault that ends the
process fails the test instead of the run.
"""
import os
import pathlib
import shlex
import subprocess
import sysconfig

import pytest

HERE = pathlib.Path(__file__).parent
SOURCES = [HERE / "native_probe" / "probe.cpp", *sorted((HERE.parent / "src" / "native").glob("*.cpp"))]


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    """The directory holding the probe package, compiled and linked once for the run. The compiler has no time
    limit: on a loaded machine it takes what it takes, and a failure shows its own errors."""
    import pybind11

    out = tmp_path_factory.mktemp("probe")
    compiler = shlex.split(os.environ.get("CXX") or sysconfig.get_config_var("CXX") or "c++")
    flags = ["-std=c++20", "-O0", "-fPIC", "-fvisibility=hidden", "-DNDEBUG", "-Wall", "-Wno-unused-parameter",
             f"-I{HERE.parent / 'src'}", "-isystem", pybind11.get_include(), "-isystem", sysconfig.get_paths()["include"]]
    objects = [out / (source.stem + ".o") for source in SOURCES]
    compiling = [subprocess.Popen([*compiler, *flags, "-c", str(source), "-o", str(obj)], stderr=subprocess.PIPE, text=True)
                 for source, obj in zip(SOURCES, objects)]
    for source, job in zip(SOURCES, compiling):
        _, errors = job.communicate()
        assert job.returncode == 0, f"{source}:\n{errors}"
    linked = subprocess.run([*compiler, "-shared", *map(str, objects), "-o", str(out / ("probe" + sysconfig.get_config_var("EXT_SUFFIX")))],
                            capture_output=True, text=True)
    assert linked.returncode == 0, linked.stderr
    return out


@pytest.fixture
def in_probe(probe, run):
    """`in_probe(code, PROBE_FAIL=...)` runs code with the probe importable in a fresh interpreter and returns
    its output lines; without PROBE_FAIL the probe loads as it should."""
    path = os.pathsep.join([str(probe), os.environ.get("PYTHONPATH", "")])

    def in_probe(code, PROBE_FAIL=None):
        return run(code, PYTHONPATH=path, PROBE_FAIL=PROBE_FAIL).splitlines()

    return in_probe


# ---------------------------------------------------------------- C++ exceptions


TRANSLATED = [
    ("out_of_range", "IndexError index 7 is out of range"),
    ("invalid_argument", "ValueError not an argument"),
    ("overflow", "OverflowError too large"),
    ("runtime", "RuntimeError a plain failure"),
    ("unknown", "RuntimeError Caught an unknown exception!"),
]


@pytest.mark.parametrize("kind, raised", TRANSLATED)
def test_a_call_passes_cpp_exceptions_through_the_translators(in_probe, kind, raised):
    out = in_probe(f"""
        import probe
        for attempt in range(2):
            try:
                probe.raises({kind!r})
            except Exception as e:
                print(type(e).__name__, e)
        print("still running")
    """)
    assert out == [raised, raised, "still running"]


@pytest.mark.parametrize("kind, raised", TRANSLATED)
def test_a_failed_load_passes_cpp_exceptions_through_the_translators_and_leaves_nothing(in_probe, kind, raised):
    out = in_probe("""
        import os, sys
        for attempt in range(2):
            try:
                import probe
            except Exception as e:
                print(type(e).__name__, e)
            print(sorted(k for k in sys.modules if k.split(".")[0] == "probe"))
        del os.environ["PROBE_FAIL"]
        import probe
        print(probe.again, sorted(k for k in sys.modules if k.split(".")[0] == "probe"))
    """, PROBE_FAIL=kind)
    assert out == [raised, "[]", raised, "[]", "42 ['probe', 'probe.parts']"]


@pytest.mark.parametrize(
    "kind, raised",
    [
        ("arity", "TypeError two(): the implementation takes 1 parameter, the signature has 2"),
        ("kinds", "TypeError misfit(): the implementation takes parameter 'kwargs' as a tuple, which only *args (a tuple) "
                  "or **kwargs (a dict) is"),
        ("param", "TypeError picked() has no parameter 'b'"),
    ],
)
def test_an_implementation_that_does_not_fit_its_signature_fails_the_load(in_probe, kind, raised):
    out = in_probe("""
        import sys
        try:
            import probe
        except Exception as e:
            print(type(e).__name__, e)
        print(sorted(k for k in sys.modules if k.split(".")[0] == "probe"))
    """, PROBE_FAIL=kind)
    assert out == [raised, "[]"]


# ---------------------------------------------------------------- functions


def test_typed_parameters_are_bound_as_the_interpreter_binds_them(in_probe):
    out = in_probe("""
        import inspect, probe
        print(inspect.signature(probe.bound), probe.bound.__doc__)
        print(probe.bound(1))
        print(probe.bound(1, 5, 6, 7, c=8, d=9))
        print(probe.first(1, 2, x=3), probe.first(a=1, b=2), probe.nothing(), repr(probe.truth([])), probe.picked(1, b=2))
        print(probe.rest(1, 2, x=3))
        for call in (lambda: probe.bound(), lambda: probe.picked(1, 2, 3), lambda: probe.picked(1, a=1)):
            try:
                call()
            except TypeError as e:
                print(e)
    """)
    assert out == [
        "(a, b=2, *args, c=3, **kwargs) -> tuple Binds every kind of parameter.",
        "(1, 2, (), 3, {})",
        "(1, 5, (6, 7), 8, {'d': 9})",
        "1 1 None False 2",
        "((1, 2), {'x': 3})",
        "bound() missing 1 required positional argument: 'a'",
        "picked() takes 2 positional arguments but 3 were given",
        "picked() got multiple values for argument 'a'",
    ]


# ---------------------------------------------------------------- classes


def test_every_kind_of_member_from_one_spec(in_probe):
    out = in_probe("""
        import inspect, probe
        from probe import Sub, Thing
        kinds = {name: type(member).__name__ for name, member in vars(Thing).items() if not name.startswith("__")}
        print(kinds)
        print(Thing.__doc__, Thing.__module__, Thing.plus.__qualname__, inspect.signature(Thing.plus), Thing.plus.__doc__)
        print(inspect.signature(Thing.__init__), inspect.signature(Thing.make), inspect.signature(Thing.twice))
        for name in ("value", "label", "settable"):
            getter = vars(Thing)[name].fget
            print(name, getter.__name__, getter.__qualname__, inspect.signature(getter), getter.__doc__)
        print(inspect.signature(Thing.settable.fset), Thing.settable.fset.__qualname__)

        thing = Thing(4)
        print(thing.value, thing.plus(1), thing.label, thing.label, thing.computed)
        print(thing.counted(7), thing.counted(7), thing.computed, Thing.counted.cache_info().hits)
        thing.settable = 5
        print(thing.value, Thing.twice(21), type(Thing.make(3)).__name__, type(Sub.make(3)).__name__, Sub.make(3).value)
        print(Sub(2).plus(1))
        try:
            thing.value = 1
        except AttributeError as e:
            print("read-only")
    """)
    assert out == [
        "{'plus': 'native_function', 'counted': '_lru_cache_wrapper', 'value': 'property', 'label': 'property', "
        "'settable': 'property', 'make': 'classmethod', 'twice': 'staticmethod'}",
        "A thing. probe Thing.plus (self, n: int) -> int The value plus n.",
        "(self, value=0) -> None (value) -> 'Thing' (x)",
        "value value Thing.value (self) -> int The value.",
        "label label Thing.label (self) -> str None",
        "settable settable Thing.settable (self) -> int None",
        "(self, value: int) Thing.settable",
        "4 5 thing 4 thing 4 1",
        "7 7 2 1",
        "5 42 Thing Sub 3",
        "30",
        "read-only",
    ]


# ---------------------------------------------------------------- imports


def test_the_import_block_binds_as_the_statements_would(in_probe):
    out = in_probe("""
        import collections.abc, math, os, typing
        import probe, probe.parts
        print([name for name in vars(probe) if not name.startswith("__")][:8])
        print(probe.math is math, probe.os is os, probe.abc is collections.abc, probe.Maybe is typing.Optional)
        print(probe.answer, probe.again, probe.parts is probe.parts, probe.parts.__name__)
    """)
    assert out == [
        # loading probe.parts binds it on its parent first, as the import statement does
        "['math', 'os', 'abc', 'Any', 'Maybe', 'parts', 'answer', 'again']",
        "True True True True",
        "42 42 True probe.parts",
    ]


def test_a_missing_name_in_the_import_block_raises_the_interpreters_import_error(in_probe):
    out = in_probe("""
        try:
            import probe
        except ImportError as e:
            print(type(e).__name__, e.name, str(e).startswith("cannot import name 'no_such_name' from 'math' ("))
    """, PROBE_FAIL="import")
    assert out == ["ImportError math True"]

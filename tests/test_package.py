"""The package entry: modules, load order, registrations and a failed load."""
import subprocess
import sys

import pytest

MODULES = [
    "spark",
    "spark.model",
    "spark.utils",
    "spark.calculation_handlers",
    "spark.metrics",
    "spark.datasets",
    "spark.datasets.base_spark_dataset",
    "spark.datasets.simple_spark_dataset",
    "spark.datasets.bias_spark_dataset",
    "spark.datasets.builders",
    "spark.datasets.builders.simple_dataset_builder",
    "spark.datasets.builders.bias_dataset_builder",
]

PACKAGES = {"spark", "spark.datasets", "spark.datasets.builders"}


def run(code):
    """Runs code in a fresh interpreter and returns its standard output."""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("name", MODULES)
def test_every_module_imports_first_by_its_full_name(name):
    out = run(
        f"import importlib, sys\n"
        f"m = importlib.import_module({name!r})\n"
        f"print(m.__name__, m.__spec__.name, m.__package__, hasattr(m, '__path__'))\n"
        f"print(sorted(k for k in sys.modules if k == 'spark' or k.startswith('spark.')))\n"
    )
    first, loaded = out.splitlines()
    package = name if name in PACKAGES else name.rpartition(".")[0]
    assert first == f"{name} {name} {package} {name in PACKAGES}"
    assert loaded == str(sorted(MODULES))


def test_submodules_are_attributes_of_their_parents():
    import importlib

    for name in MODULES[1:]:
        parent, _, child = name.rpartition(".")
        assert getattr(importlib.import_module(parent), child) is sys.modules[name]


def test_package_has_no_docstring():
    import spark

    assert spark.__doc__ is None


def test_failed_load_leaves_nothing_behind_and_fails_again():
    out = run(
        "import sys\n"
        "sys.modules['tovaq'] = None\n"
        "for attempt in range(2):\n"
        "    try:\n"
        "        import spark\n"
        "    except ImportError as e:\n"
        "        print(isinstance(e, ImportError), 'tovaq' in str(e))\n"
        "    print(sorted(k for k in sys.modules if k.startswith('spark')))\n"
        "del sys.modules['tovaq']\n"
        "from tovaq import registry\n"
        "print(len(registry.registrations))\n"
        "import spark.metrics\n"
        "print(spark.metrics.__name__)\n"
    )
    assert out.splitlines() == [
        "True True",
        "[]",
        "True True",
        "[]",
        "0",
        "spark.metrics",
    ]


def test_failed_dependency_error_passes_unchanged():
    out = run(
        "import sys, types\n"
        "broken = types.ModuleType('tovaq.calculation_handlers')\n"
        "def proxy_calculation_for_type(name, frame_type):\n"
        "    raise LookupError('refused ' + name)\n"
        "broken.proxy_calculation_for_type = proxy_calculation_for_type\n"
        "import tovaq\n"
        "sys.modules['tovaq.calculation_handlers'] = broken\n"
        "try:\n"
        "    import spark\n"
        "except LookupError as e:\n"
        "    print('LookupError', e)\n"
        "print(sorted(k for k in sys.modules if k.startswith('spark')))\n"
    )
    first, rest = out.splitlines()
    assert first.startswith("LookupError refused ")
    assert rest == "[]"

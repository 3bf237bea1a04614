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


REGISTRATIONS = [
    ("calculation", "predictions", "spark.utils", "predictions_from_sklearn"),
    ("calculation", "ks_2samp", "spark.calculation_handlers", "spark_ks_2samp"),
    ("calculation", "accuracy", "spark.metrics", "spark_accuracy"),
    ("calculation", "true_pos_rate", "spark.metrics", "spark_true_pos_rate"),
    ("calculation", "true_neg_rate", "spark.metrics", "spark_true_neg_rate"),
    ("calculation", "demographic_parity", "spark.metrics", "spark_demographic_parity"),
    ("calculation", "equal_odds_tpr", "spark.metrics", "spark_equal_odds_tpr"),
    ("calculation", "equal_odds_tnr", "spark.metrics", "spark_equal_odds_tnr"),
    ("calculation", "equal_opportunity", "spark.metrics", "spark_equal_opportunity"),
    ("calculation", "individual_fairness", "spark.metrics", "spark_individual_fairness"),
    ("calculation", "metric_diff", "spark.metrics", "spark_metric_diff"),
    ("histogram_handler", None, "spark.calculation_handlers", "spark_histogram_handler"),
]


@pytest.mark.parametrize("first_import", ["spark", "spark.metrics", "spark.calculation_handlers"])
def test_twelve_registrations_in_order_after_a_fresh_import(first_import):
    out = run(
        f"import importlib, sys\n"
        f"importlib.import_module({first_import!r})\n"
        "from pyspark.sql.dataframe import DataFrame\n"
        "from tovaq import registry\n"
        "for r in registry.registrations:\n"
        "    print(r.kind, r.name, r.frame_type is DataFrame, r.function.__module__, r.function.__name__)\n"
    )
    assert out.splitlines() == [f"{kind} {name} True {module} {function}" for kind, name, module, function in REGISTRATIONS]


def test_registered_functions_and_package_bindings():
    import importlib

    import spark
    from pyspark.sql.dataframe import DataFrame
    from tovaq import registry

    ours = [r for r in registry.registrations if r.frame_type is DataFrame][-12:]
    assert [(r.kind, r.name) for r in ours] == [(kind, name) for kind, name, _, _ in REGISTRATIONS]
    for record, (kind, _, module, name) in zip(ours, REGISTRATIONS):
        bound = getattr(importlib.import_module(module), name)
        if kind == "calculation":
            # the host received the undecorated function; the module binds the decorator's result
            assert record.function is bound.__wrapped__
        else:
            assert record.function is bound
            assert not hasattr(bound, "__wrapped__")
    assert spark.spark_histogram_handler is spark.calculation_handlers.spark_histogram_handler
    assert spark.spark_ks_2samp is spark.calculation_handlers.spark_ks_2samp
    assert spark.spark_accuracy is spark.metrics.spark_accuracy
    assert not hasattr(spark, "spark_individual_fairness")
    assert spark.metrics.spark_individual_fairness.__wrapped__.__name__ == "spark_individual_fairness"

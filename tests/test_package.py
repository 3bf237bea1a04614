"""The package entry: modules, load order, registrations and a failed load."""
import sys

import pytest

from support import PUBLIC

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


@pytest.mark.parametrize("name", MODULES)
def test_every_module_imports_first_by_its_full_name(run, name):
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


def test_failed_load_leaves_nothing_behind_and_fails_again(run):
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


def test_failed_dependency_error_passes_unchanged(run):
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


# ------------------------------------------------------------ public names


def test_star_imports_bind_exactly_the_public_names(run):
    out = run(
        "for name in ('spark', 'spark.datasets', 'spark.datasets.builders'):\n"
        "    space = {}\n"
        "    exec(f'from {name} import *', space)\n"
        "    print(sorted(k for k in space if k != '__builtins__'))\n"
    )
    assert out.splitlines() == [str(sorted(names)) for names in PUBLIC.values()]


def test_dataset_error_carries_its_message():
    from spark.datasets.builders.simple_dataset_builder import DatasetError

    assert str(DatasetError("a message")) == "a message"


def failing_once_at_accuracy(*kept):
    """Script lines that make the metrics' first registration, of "accuracy", fail with
    LookupError("metrics refused") once, after appending each of `kept` (expressions,
    evaluated at that moment) to the list `first`."""
    keep = "".join(f"        first.append({expression})\n" for expression in kept)
    return (
        "import sys\n"
        "import tovaq.calculation_handlers as handlers\n"
        "real = handlers.proxy_calculation_for_type\n"
        "first = []\n"
        "def failing_once(name, frame_type):\n"
        "    if name == 'accuracy' and not first:\n"
        + keep +
        "        raise LookupError('metrics refused')\n"
        "    return real(name, frame_type)\n"
        "handlers.proxy_calculation_for_type = failing_once\n"
    )


def test_dataset_error_is_one_class_across_a_failed_load(run):
    out = run(
        failing_once_at_accuracy("sys.modules['spark.datasets.builders.simple_dataset_builder'].DatasetError")
        + "try:\n"
        "    import spark\n"
        "except LookupError as e:\n"
        "    print(e, [k for k in sys.modules if k.startswith('spark')])\n"
        "from spark.datasets.builders.simple_dataset_builder import DatasetError\n"
        "print(DatasetError is first[0])\n"
    )
    assert out.splitlines() == ["metrics refused []", "True"]


def test_classes_of_a_failed_load_and_of_its_retry_each_reach_their_own_bases(run):
    out = run(
        failing_once_at_accuracy(
            "sys.modules['spark.datasets.simple_spark_dataset'].SimpleSparkDataset",
            "sys.modules['spark.datasets.bias_spark_dataset'].BiasSparkDataset",
            "sys.modules['spark.datasets.builders.bias_dataset_builder'].BiasSparkDatasetBuilder",
        )
        + "try:\n"
        "    import spark\n"
        "except LookupError:\n"
        "    pass\n"
        "from spark.datasets import BiasSparkDataset, BiasSparkDatasetBuilder, SimpleSparkDataset\n"
        "retried = [SimpleSparkDataset, BiasSparkDataset, BiasSparkDatasetBuilder]\n"
        "print(all(a is not b for a, b in zip(first, retried)))\n"
        "for load, (simple, bias, builder) in (('retried', retried), ('failed', first)):\n"
        "    for dataset in (simple, bias):\n"
        "        try:\n"
        "            dataset()\n"
        "        except Exception as e:\n"
        "            print(load, dataset.__name__, type(e).__name__, e)\n"
        "    made = builder()\n"
        "    print(load, type(made) is builder, made.protected_name, made.feature_names)\n"
    )
    # Each constructor reaches its base's through super(): the base refuses the missing names.
    assert out.splitlines() == [
        "True",
        "retried SimpleSparkDataset ValueError No feature names specified.",
        "retried BiasSparkDataset ValueError No feature names specified.",
        "retried True None []",
        "failed SimpleSparkDataset ValueError No feature names specified.",
        "failed BiasSparkDataset ValueError No feature names specified.",
        "failed True None []",
    ]


def test_a_failing_look_up_of_a_module_binding_passes_its_error(run):
    # A key of the same hash ahead of the binding makes the dictionary compare them.
    out = run(
        "import spark.model as model\n"
        "class Colliding:\n"
        "    armed = False\n"
        "    def __hash__(self):\n"
        "        return hash('uuid')\n"
        "    def __eq__(self, other):\n"
        "        if Colliding.armed:\n"
        "            raise LookupError('compared')\n"
        "        return False\n"
        "space = vars(model)\n"
        "uuid = space.pop('uuid')\n"
        "space[Colliding()] = None\n"
        "space['uuid'] = uuid\n"
        "Colliding.armed = True\n"
        "from pyspark.sql import DataFrame\n"
        "class Features(DataFrame):\n"
        "    def __new__(cls):\n"
        "        return object.__new__(cls)\n"
        "    def __init__(self):\n"
        "        pass\n"
        "    def persist(self):\n"
        "        return self\n"
        "try:\n"
        "    model.SparkPrecalculatedModel(Features(), 'p')\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, e)\n"
        "Colliding.armed = False\n"
        "print(model.SparkPrecalculatedModel(Features(), 'p').model_label.startswith('SparkPrecalculated_'))\n"
    )
    assert out.splitlines() == ["LookupError compared", "True"]


# ------------------------------------------------ host decorators on factories


def test_decorators_are_applied_before_classmethod_and_see_the_subclass(run):
    out = run(
        "import functools\n"
        "import tovaq.config as config\n"
        "seen = []\n"
        "def recording(label):\n"
        "    def decorator(func):\n"
        "        seen.append(('decorated', label, func.__qualname__))\n"
        "        @functools.wraps(func)\n"
        "        def wrapper(*args, **kwargs):\n"
        "            seen.append(('called', label, args[0].__name__))\n"
        "            return func(*args, **kwargs)\n"
        "        return wrapper\n"
        "    return decorator\n"
        "config.use_config_for_missing_args = recording('bare')\n"
        "def sectioned(**kwargs):\n"
        "    seen.append(('section', kwargs))\n"
        "    return recording(kwargs['section_name'])\n"
        "config.use_config_section_for_missing_args = sectioned\n"
        "from spark.datasets.builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder\n"
        "for entry in seen:\n"
        "    print(entry)\n"
        "del seen[:]\n"
        "class Mine(SimpleSparkDatasetBuilder):\n"
        "    pass\n"
        "class MineToo(BiasSparkDatasetBuilder):\n"
        "    pass\n"
        "for call in (lambda: Mine.dataset(None, target=1), lambda: Mine.datasets(training_target=1)):\n"
        "    try:\n"
        "        call()\n"
        "    except ValueError as e:\n"
        "        print('ValueError', e)\n"
        "print(type(MineToo.bias_params(protected='s')).__name__)\n"
        "for entry in seen:\n"
        "    print(entry)\n"
    )
    assert out.splitlines() == [
        "('decorated', 'bare', 'SimpleSparkDatasetBuilder.dataset')",
        "('section', {'section_name': 'dataset'})",
        "('decorated', 'dataset', 'SimpleSparkDatasetBuilder.datasets')",
        "('decorated', 'bare', 'BiasSparkDatasetBuilder.dataset')",
        "('section', {'section_name': 'dataset'})",
        "('decorated', 'dataset', 'BiasSparkDatasetBuilder.datasets')",
        "('section', {'section_name': 'dataset'})",
        "('decorated', 'dataset', 'BiasSparkDatasetBuilder.bias_params')",
        "ValueError For a spark dataset the target should be in the same dataframe as the features",
        "ValueError For a spark dataset the training target should be in the same dataframe as the features",
        "BiasParams",
        "('called', 'bare', 'Mine')",
        "('called', 'dataset', 'Mine')",
        "('called', 'dataset', 'MineToo')",
    ]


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
def test_twelve_registrations_in_order_after_a_fresh_import(run, first_import):
    out = run(
        f"import importlib, sys\n"
        f"importlib.import_module({first_import!r})\n"
        "from pyspark.sql.dataframe import DataFrame\n"
        "from tovaq import registry\n"
        "for r in registry.registrations:\n"
        "    print(r.kind, r.name, r.frame_type is DataFrame, r.function.__module__, r.function.__name__)\n"
    )
    assert out.splitlines() == [f"{kind} {name} True {module} {function}" for kind, name, module, function in REGISTRATIONS]


def test_registered_functions():
    import importlib

    from pyspark.sql.dataframe import DataFrame
    from tovaq import registry

    importlib.import_module("spark")  # the whole package loaded, all its registrations made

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

"""The type stubs: generated from the built module, installed with it, and
what a type checker reads for the package's names."""
import ast
import importlib.util
import numbers
import os
import subprocess
import sys
import sysconfig
import typing
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
COMMITTED = ROOT / "stubs" / "spark-stubs"


def load(path):
    """A module from its file: the tools and the type-checked probes are no package."""
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def stubgen():
    return load(ROOT / "tools" / "stubgen.py")


def stub_types():
    return load(ROOT / "tools" / "stub_types.py")


def tree(root):
    return {path.relative_to(root): path.read_text() for path in sorted(root.rglob("*.pyi"))}


def checker(*args):
    """Runs a mypy tool of this environment from the repository, with its cache in the environment."""
    env = dict(os.environ, MYPY_CACHE_DIR=str(Path(sys.prefix) / ".mypy_cache"))
    return subprocess.run([sys.executable, "-m", *args], cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)


def test_committed_stubs_are_what_the_built_module_gives(tmp_path):
    stubgen().generate(tmp_path)
    generated = tree(tmp_path / "spark-stubs")
    committed = tree(COMMITTED)
    assert sorted(generated) == sorted(committed), "run: bash dev.sh stubs"
    for path, text in generated.items():
        assert committed[path] == text, f"{path} differs from the built module; run: bash dev.sh stubs"


def test_every_module_of_the_package_has_its_stub():
    import spark  # noqa: F401 - loads every module

    names = sorted(name for name in sys.modules if name == "spark" or name.startswith("spark."))
    expected = {stubgen().stub_path(sys.modules[name]).relative_to("spark-stubs") for name in names}
    assert "spark.datasets.builders.bias_dataset_builder" in names
    assert set(tree(COMMITTED)) == expected


def test_the_installed_package_carries_the_stubs():
    installed = Path(sysconfig.get_paths()["platlib"]) / "spark-stubs"
    assert tree(installed) == tree(COMMITTED)


def test_stubs_agree_with_the_runtime_signatures():
    # mypy's stubtest imports the module and compares every name, parameter and default with the stubs.
    result = checker("mypy.stubtest", "spark", "--mypy-config-file", "pyproject.toml")
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("source", ["examples/quickstart.py"])
def test_type_checker_finds_the_package_names(source):
    result = checker("mypy", source)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert not [line for line in errors if "spark" in line], result.stdout
    assert result.returncode == 0, result.stdout + result.stderr


# What the stubs may import: the package's dependencies, the host and the standard library.
DEPENDENCIES = {"spark", "pyspark", "pandas", "numpy", "pyarrow", "scipy", "tovaq"}


def docstring_of(node):
    first = node.body[0] if getattr(node, "body", None) else None
    return isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant) and isinstance(first.value.value, str)


def undescribed(body, where):
    """The definitions of a module or class body without a result type or a docstring (an attribute's docstring
    is the string on the line after it)."""
    found = []
    for i, node in enumerate(body):
        after = body[i + 1] if i + 1 < len(body) else None
        described = isinstance(after, ast.Expr) and isinstance(after.value, ast.Constant)
        if isinstance(node, ast.ClassDef):
            found += [] if docstring_of(node) else [f"{where}.{node.name}: no docstring"]
            found += undescribed(node.body, f"{where}.{node.name}")
        elif isinstance(node, ast.FunctionDef):
            setter = any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in node.decorator_list)
            if node.returns is None:
                found.append(f"{where}.{node.name}: no result type")
            if node.name == "__init__" and not (isinstance(node.returns, ast.Constant) and node.returns.value is None):
                found.append(f"{where}.__init__: not -> None")
            if not setter and not docstring_of(node):
                found.append(f"{where}.{node.name}: no docstring")
        elif isinstance(node, (ast.AnnAssign, ast.Assign)):
            name = (node.target if isinstance(node, ast.AnnAssign) else node.targets[0]).id
            if name != "__all__" and not described:
                found.append(f"{where}.{name}: no docstring")
    return found


def test_every_name_of_the_stubs_has_a_result_type_and_a_docstring():
    found = []
    for path, text in tree(COMMITTED).items():
        found += undescribed(ast.parse(text).body, str(path))
    assert not found


def test_the_stubs_import_only_the_dependencies_the_host_and_the_standard_library():
    imported = set()
    for path, text in tree(COMMITTED).items():
        for node in ast.walk(ast.parse(text)):
            if isinstance(node, ast.Import):
                imported |= {(alias.name, alias.asname) for alias in node.names}
            elif isinstance(node, ast.ImportFrom):
                imported.add((node.module or "spark", None))
    roots = {name.split(".")[0] for name, _ in imported}
    assert roots - DEPENDENCIES - set(sys.stdlib_module_names) == set()
    # pandas only by its top-level name: its inner modules resolve only with the separate pandas-stubs.
    assert {entry for entry in imported if entry[0].split(".")[0] == "pandas"} == {("pandas", "pd")}


# The table beside the generator, changed as a later edit of the module could leave it: each change must fail
# the generation, naming the member.
SIMPLE_DATASET = "spark.datasets.simple_spark_dataset.SimpleSparkDataset"
BASE_DATASET = "spark.datasets.base_spark_dataset.BaseSparkDatasetMixin"
TABLE_FAULTS = [
    ("spark.metrics.spark_no_such_metric", "described", ("A metric.",), "no such member in the built module"),
    (f"{SIMPLE_DATASET}.histogram", "returning", (int, "Inherited."), "no such member in the built module"),
    ("spark.utils.hash_df", "returning", (int, "A hash."), "the module annotates the result; drop the table's"),
    (f"{BASE_DATASET}.histogram", "narrowed", (typing.Tuple, typing.Tuple[int, int], "Counts."),
     "the module annotates no result for the table to narrow"),
    (f"{BASE_DATASET}.check_missing_ids", "narrowed", (typing.List, typing.List[int], "Rows."),
     "the module's result is typing.Iterable, not typing.List"),
    (f"{BASE_DATASET}.generate_data_profile", "described", ("A profile.",),
     "the module has its own docstring; drop the table's"),
    ("spark.metrics.spark_accuracy", None, (), "no result type; give it one in tools/stub_types.py"),
    (f"{BASE_DATASET}.target_name", None, (), "no docstring; give it one in tools/stub_types.py"),
    ("spark.model.SparkPrecalculatedModel.NAME", None, (), "no docstring; give it one in tools/stub_types.py"),
]


@pytest.mark.parametrize("name, make, arguments, problem", TABLE_FAULTS, ids=[fault[0] for fault in TABLE_FAULTS])
def test_a_table_entry_that_does_not_fit_fails_the_generation(name, make, arguments, problem):
    generator, table = stubgen(), stub_types()
    members = dict(table.MEMBERS)
    if make is None:
        del members[name]
    else:
        members[name] = getattr(table, make)(*arguments)
    with pytest.raises(generator.StubTableError) as failure:
        generator.render(members)
    assert f"{name}: {problem}" in str(failure.value)


# ------------------------------------------------------------ what a type checker makes of user code

QUICKSTART_CALLS = ROOT / "tests" / "typing_checks" / "quickstart_calls.py"


def errors_by_line(result):
    """mypy's errors, by line of the checked file."""
    found = {}
    for line in result.stdout.splitlines():
        place, marker, message = line.partition(": error: ")
        if marker:
            found.setdefault(int(place.split(":")[1]), []).append(message)
    return found


def test_the_quickstart_calls_pass_a_strict_check():
    # Each result of the package's names is asserted with assert_type, so a result typed Any is an error too.
    result = checker("mypy", "--strict", str(QUICKSTART_CALLS.relative_to(ROOT)))
    assert result.returncode == 0, result.stdout + result.stderr


def conforms(value, kind):
    """Whether a value is of a type as the stubs spell it (a NumPy integer passes for an int: the histogram's
    value counts come as pandas holds them)."""
    origin, args = typing.get_origin(kind), typing.get_args(kind)
    if kind is typing.Any:
        return True
    if kind is None or kind is type(None):
        return value is None
    if kind in APPROXIMATE:
        return APPROXIMATE[kind](value)
    if origin is typing.Union:
        return any(conforms(value, option) for option in args)
    if origin is tuple and args[-1:] == (Ellipsis,):
        return isinstance(value, tuple) and all(conforms(v, args[0]) for v in value)
    if origin is tuple:
        return isinstance(value, tuple) and len(value) == len(args) and all(map(conforms, value, args))
    if origin is list:
        return isinstance(value, list) and all(conforms(v, args[0]) for v in value)
    if origin is dict:
        return isinstance(value, dict) and all(conforms(k, args[0]) and conforms(v, args[1]) for k, v in value.items())
    if kind is int:
        return isinstance(value, numbers.Integral)
    return isinstance(value, origin or kind)


def histogram_pair(value):
    """The histogram is typed as the pair (labels, counts); its numeric paths give that pair as a list."""
    return isinstance(value, (tuple, list)) and len(value) == 2 and conforms(value[0], typing.List[str]) and \
        conforms(value[1], typing.List[int])


APPROXIMATE = {typing.Tuple[typing.List[str], typing.List[int]]: histogram_pair}


def test_the_quickstart_calls_give_what_they_assert(session, monkeypatch):
    module = load(QUICKSTART_CALLS)
    checked = []

    def assert_type(value, kind):
        assert conforms(value, kind), f"{value!r} is not {kind}"
        checked.append(kind)
        return value

    monkeypatch.setattr(module, "assert_type", assert_type)
    module.run(session)
    assert len(checked) > 50 and typing.Tuple[typing.List[str], typing.List[int]] in checked


# The prelude of the misuse probe, and the misuses, each of which mypy --strict must report on its line with
# an error holding the text given.
PRELUDE = """\
from pyspark.sql import SparkSession
from spark import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder, SparkPrecalculatedModel
from spark.calculation_handlers import spark_histogram_handler, spark_ks_2samp
from spark.metrics import spark_accuracy, spark_metric_diff, spark_true_pos_rate
from spark.utils import guess_cont_cat_col, hash_df, predictions_from_sklearn

session = SparkSession.builder.getOrCreate()
frame = session.createDataFrame([(1, 0, "m")], "prediction int, label int, gender string")
params = BiasSparkDatasetBuilder.bias_params(protected="gender", privileged=["m"], unprivileged=["f"])
dataset = BiasSparkDatasetBuilder.dataset(frame, label="label", bias_params=params)
simple = SimpleSparkDatasetBuilder.dataset(frame, label="label")
model = SparkPrecalculatedModel(frame, "prediction")
"""
MISUSES = [
    # results of the package's names used as what they are not
    ("params.no_such_field", '"BiasParams" has no attribute "no_such_field"'),
    ("SimpleSparkDatasetBuilder().add_feature_test_data(frame).no_such_method()",
     '"SimpleSparkDatasetBuilder" has no attribute "no_such_method"'),
    ("BiasSparkDatasetBuilder().reset().no_such_method()", '"BiasSparkDatasetBuilder" has no attribute "no_such_method"'),
    ("BiasSparkDatasetBuilder().build().no_such_member", '"BiasSparkDataset" has no attribute "no_such_member"'),
    ("SimpleSparkDatasetBuilder().build().protected", '"SimpleSparkDataset" has no attribute "protected"'),
    ("simple.protected_name", '"SimpleSparkDataset" has no attribute "protected_name"'),
    ("spark_accuracy('prediction', 'label', frame).upper()", '"float" has no attribute "upper"'),
    ("spark_true_pos_rate('prediction', 'label', '1', frame)['true_pos_rate']", 'Value of type "float" is not indexable'),
    ("spark_metric_diff(spark_accuracy, 'p', 'l', 'g', frame, 'm', 'f', '1', '0').keys()",
     '"float" has no attribute "keys"'),
    ("dataset.histogram('label')[1][0].upper()", '"int" has no attribute "upper"'),
    ("predictions_from_sklearn(model, frame)[1].collect()", '"str" has no attribute "collect"'),
    ("predictions_from_sklearn(model, frame)[2]", "index out of range"),
    ("spark_ks_2samp(frame, frame)[2]", "index out of range"),
    ("dataset.get_metric_calculation_params()[3].upper()", '"list[str]" has no attribute "upper"'),
    ("simple.get_metric_calculation_params()[1].upper()", 'Item "None" of'),
    ("dataset.get_protected_metric_calculation_params() + 1", 'Unsupported operand types for + ("str" and "int")'),
    ("next(dataset.check_missing_ids('gender'))[0].upper()", '"Hashable" has no attribute "upper"'),
    ("dataset.checksum['training_data'] + 1", 'Unsupported operand types for + ("str" and "int")'),
    ("dataset.filter('label > 0').protected_name + 1", 'Unsupported operand types for + ("str" and "int")'),
    ("dataset.get_segment_data('gender').count().upper()", '"int" has no attribute "upper"'),
    ("dataset.get_predictions_cache().get_data()", 'Item "None" of'),
    ("simple.compare_feature(dataset, 'label').upper()", '"bool" has no attribute "upper"'),
    ("dataset.number_of_samples.upper()", '"int" has no attribute "upper"'),
    ("hash_df(frame) + 'x'", 'Unsupported operand types for + ("int" and "str")'),
    ("guess_cont_cat_col(frame)[0].upper()", '"list[str]" has no attribute "upper"'),
    ("model.predict(frame).count().upper()", '"int" has no attribute "upper"'),
    ("model.fit(frame, frame).collect()", "does not return a value"),
    # arguments of the wrong type
    ("BiasSparkDatasetBuilder.dataset(1)",
     'Argument 1 to "dataset" of "BiasSparkDatasetBuilder" has incompatible type "int"; expected "DataFrame"'),
    ("spark_accuracy('prediction', 'label', None)", 'Argument 3 to "spark_accuracy" has incompatible type "None"'),
    ("dataset.histogram(1)", 'Argument 1 to "histogram" of "BaseSparkDatasetMixin" has incompatible type "int"'),
    ("dataset.feature_training(1)", 'Argument 1 to "feature_training" of "BaseSparkDatasetMixin" has incompatible type'),
    ("SimpleSparkDatasetBuilder().add_name(1)", 'Argument 1 to "add_name" of "SimpleSparkDatasetBuilder" has incompatible'),
    ("spark_histogram_handler(frame, frame, number_of_bins='10')",
     'Argument "number_of_bins" to "spark_histogram_handler" has incompatible type "str"'),
    ("BiasSparkDatasetBuilder.bias_params(bias_params='gender')",
     'Argument "bias_params" to "bias_params" of "BiasSparkDatasetBuilder" has incompatible type "str"'),
    ("SparkPrecalculatedModel(frame, 1)", 'Argument 2 to "SparkPrecalculatedModel" has incompatible type "int"'),
]


@pytest.fixture(scope="module")
def misuse_errors(tmp_path_factory):
    probe = tmp_path_factory.mktemp("misuses") / "probe.py"
    probe.write_text(PRELUDE + "".join(code + "\n" for code, _ in MISUSES))
    return errors_by_line(checker("mypy", "--strict", str(probe)))


def test_the_misuse_probe_prelude_is_clean(misuse_errors):
    prelude = PRELUDE.count("\n")
    assert not {line: messages for line, messages in misuse_errors.items() if line <= prelude}


@pytest.mark.parametrize("code, reported", MISUSES, ids=[code for code, _ in MISUSES])
def test_a_misuse_is_reported(misuse_errors, code, reported):
    line = PRELUDE.count("\n") + 1 + [c for c, _ in MISUSES].index(code)
    messages = misuse_errors.get(line, [])
    assert any(reported in message for message in messages), messages

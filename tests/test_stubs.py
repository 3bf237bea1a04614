"""The type stubs: generated from the built module, installed with it, and
what a type checker reads for the package's names."""
import importlib.util
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
COMMITTED = ROOT / "stubs" / "spark-stubs"


def stubgen():
    spec = importlib.util.spec_from_file_location("stubgen", ROOT / "tools" / "stubgen.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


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


def test_a_misused_name_is_reported(tmp_path):
    # The stubs carry the annotations: a wrong argument type is an error, a right call none.
    probe = tmp_path / "probe.py"
    probe.write_text(
        "from spark import BiasSparkDatasetBuilder\n"
        "from spark.metrics import spark_accuracy\n"
        "BiasSparkDatasetBuilder.dataset(1)\n"
        "BiasSparkDatasetBuilder.bias_params(protected='gender', privileged=['m'])\n"
        "spark_accuracy('p', 'l', None)\n"
    )
    result = checker("mypy", str(probe))
    errors = [line.split(": error: ")[1] for line in result.stdout.splitlines() if ": error: " in line]
    assert any('"dataset" of "BiasSparkDatasetBuilder" has incompatible type "int"; expected "DataFrame"' in e for e in errors)
    assert any('Argument 3 to "spark_accuracy" has incompatible type "None"' in e for e in errors)
    assert len(errors) == 2, result.stdout

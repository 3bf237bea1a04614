"""Installing the package beside the libraries an environment already holds."""
import json
import subprocess
import sys
from importlib import metadata
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DISTRIBUTION = "tovaq-spark"


def installed_from():
    """What this environment's copy of the package was installed from: the source tree or a wheel file."""
    origin = json.loads(metadata.distribution(DISTRIBUTION).read_text("direct_url.json"))
    return origin["url"].removeprefix("file://")


def test_the_distribution_name_is_its_own_and_the_import_name_is_spark():
    import spark

    installed = {Path(file.locate()).resolve() for file in metadata.distribution(DISTRIBUTION).files}
    assert Path(spark.__file__).resolve() in installed
    assert Path(spark.__file__).name.startswith("spark.")


def test_pip_install_keeps_the_installed_pyspark_and_every_other_dependency():
    # What installing the package again from where it came from would do, resolved without any index:
    # nothing but this package is installed, so PySpark (3.5 or 4.x) and every library stay as they are. A
    # source tree is built and installed again; the wheel it was installed from counts as installed already.
    result = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--dry-run", "--no-index", "--no-build-isolation", "--quiet",
         "--report", "-", installed_from()],
        capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stderr
    planned = {item["metadata"]["name"]: item["metadata"]["version"] for item in json.loads(result.stdout)["install"]}
    assert planned in ({}, {DISTRIBUTION: metadata.version(DISTRIBUTION)}), f"beside pyspark {metadata.version('pyspark')}: {planned}"

"""Installing the package beside the PySpark an environment already holds."""
import json
import subprocess
import sys
from importlib import metadata
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def test_pip_install_keeps_the_installed_pyspark_and_every_other_dependency():
    # What `pip install .` would do here, resolved without any index: nothing
    # but this package is installed, so PySpark (3.5 or 4.x) stays as it is.
    result = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--dry-run", "--no-index", "--no-build-isolation", "--quiet",
         "--report", "-", str(ROOT)],
        capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stderr
    planned = {item["metadata"]["name"]: item["metadata"]["version"] for item in json.loads(result.stdout)["install"]}
    assert planned == {"spark": metadata.version("spark")}, f"beside pyspark {metadata.version('pyspark')}: {planned}"


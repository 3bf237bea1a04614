#!/usr/bin/env bash
# Sets everything up in a virtual environment (dependencies, the host stand-in,
# this package built from source) and then runs what is asked:
#   bash dev.sh example   the end-to-end example on a local Spark session
#   bash dev.sh test      the whole test suite
#   bash dev.sh bench     the benchmarks
#   bash dev.sh setup     only the set-up
#   bash dev.sh stubs     regenerate the type stubs in stubs/ from the built module
#
# By default the environment is .venv with the newest PySpark that the package
# accepts. PYSPARK_VERSION=3.5.10 bash dev.sh test first installs that PySpark
# in .venv-pyspark-3.5.10, as a cluster's environment would hold it, and then
# this package with its dependencies beside it; pip must keep that PySpark.
set -euo pipefail
cd "$(dirname "$0")"

python=${PYTHON:-python3.11}
command -v "$python" >/dev/null 2>&1 || python=python3
pyspark_version=${PYSPARK_VERSION:-}
venv=.venv${pyspark_version:+-pyspark-$pyspark_version}
if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
fi
py=$venv/bin/python
stamp=$venv/.deps-installed

# PySpark 3.5 was built against NumPy 1 (its own extras ask numpy<2); its
# environment keeps to that line, and so to pyarrow before 26, the first
# release that refuses NumPy 1.
constraints=$venv/constraints.txt
case "$pyspark_version" in
    3.*) printf '%s\n' "numpy<2" "pyarrow<26" >"$constraints" ;;
    *) : >"$constraints" ;;
esac
# Each environment builds the extension in its own folder, so that switching
# between them keeps both incremental builds.
build=()
if [ -n "$pyspark_version" ]; then
    build=(--config-settings="build-dir=build/pyspark-$pyspark_version/{wheel_tag}")
fi

if [ ! -f "$stamp" ] || [ pyproject.toml -nt "$stamp" ] || [ host/pyproject.toml -nt "$stamp" ] || [ dev.sh -nt "$stamp" ]; then
    $py -m pip install -q --upgrade pip
    $py -m pip install -q -c "$constraints" "scikit-build-core>=0.10" "pybind11>=3.0,<4" cmake ninja setuptools wheel
    if [ -n "$pyspark_version" ]; then
        $py -m pip install -q -c "$constraints" "pyspark==$pyspark_version"
    fi
    $py -m pip install -q -e ./host
    $py -m pip install -q -c "$constraints" --no-build-isolation "${build[@]}" ".[test,bench]"
    if [ -n "$pyspark_version" ]; then
        installed=$($py -m pip show pyspark | sed -n 's/^Version: //p')
        if [ "$installed" != "$pyspark_version" ]; then
            echo "dev.sh: installing this package replaced PySpark $pyspark_version with $installed" >&2
            exit 1
        fi
    fi
    touch "$stamp"
else
    # Rebuild the extension only (incremental, in build/).
    $py -m pip install -q --no-build-isolation --no-deps "${build[@]}" .
fi

export PYSPARK_PYTHON="$PWD/$py"
export PYSPARK_DRIVER_PYTHON="$PWD/$py"
export SPARK_LOCAL_IP=127.0.0.1

case "${1:-test}" in
    setup) ;;
    example) shift; exec $py examples/quickstart.py "$@" ;;
    test) shift; exec $py -m pytest "$@" ;;
    bench) shift; exec $py bench/run.py "$@" ;;
    stubs) shift; exec $py tools/stubgen.py "$@" ;;
    *) echo "usage: bash dev.sh [setup|example|test|bench|stubs]" >&2; exit 2 ;;
esac

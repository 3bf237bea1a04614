#!/usr/bin/env bash
# Sets everything up in .venv (dependencies, the host stand-in, this package
# built from source) and then runs what is asked:
#   bash dev.sh example   the end-to-end example on a local Spark session
#   bash dev.sh test      the whole test suite
#   bash dev.sh bench     the benchmarks
#   bash dev.sh setup     only the set-up
set -euo pipefail
cd "$(dirname "$0")"

python=${PYTHON:-python3.11}
command -v "$python" >/dev/null 2>&1 || python=python3
if [ ! -x .venv/bin/python ]; then
    "$python" -m venv .venv
fi
py=.venv/bin/python
stamp=.venv/.deps-installed
if [ ! -f "$stamp" ] || [ pyproject.toml -nt "$stamp" ] || [ host/pyproject.toml -nt "$stamp" ]; then
    $py -m pip install -q --upgrade pip
    $py -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0,<4" cmake ninja setuptools wheel
    $py -m pip install -q -e ./host
    $py -m pip install -q --no-build-isolation ".[test,bench]"
    touch "$stamp"
else
    # Rebuild the extension only (incremental, in build/).
    $py -m pip install -q --no-build-isolation --no-deps .
fi

export PYSPARK_PYTHON="$PWD/$py"
export PYSPARK_DRIVER_PYTHON="$PWD/$py"
export SPARK_LOCAL_IP=127.0.0.1

case "${1:-test}" in
    setup) ;;
    example) shift; exec $py examples/quickstart.py "$@" ;;
    test) shift; exec $py -m pytest "$@" ;;
    bench) shift; exec $py bench/run.py "$@" ;;
    *) echo "usage: bash dev.sh [setup|example|test|bench]" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# Prints the path of a Python interpreter that runs this checkout's trevix, building it first:
# a virtual environment under the checkout, made on first use and kept, with the package
# installed editable from this checkout. Every call brings the build up to date (CMake rebuilds
# only what changed), so the interpreter never runs a stale extension.
#
#   scripts/checkout-python.sh              # prints e.g. <checkout>/.venv-scripts-3.10/bin/python
#   py=$(scripts/checkout-python.sh)
#
# Environment:
#   PYTHON   interpreter to make the environment with (default: CPython 3.10, the main host,
#            from pyenv or PATH; else python3)
#   VENV     the environment (default: .venv-scripts-<major.minor> in the checkout)
#
# Progress and pip's messages go to standard error; standard output is the path alone.
#
# The other scripts source this file for its functions:
#   pick_python [MINOR]          an installed interpreter (scripts/pick-python.sh)
#   python_minor PY              "3.10" for a CPython 3.10
#   ensure_checkout_venv PY VENV BUILD_DIR EXTRAS [PIP_ARGS...]
#                                make VENV with PY when missing, then install this checkout
#                                editable into it with EXTRAS ("" or e.g. "[test]"), built in
#                                BUILD_DIR (relative to the checkout, "{wheel_tag}" allowed);
#                                PIP_ARGS go to `pip install` as well.

checkout_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# shellcheck source=pick-python.sh
source "$checkout_root/scripts/pick-python.sh"

python_minor() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}

ensure_checkout_venv() {
    local py=$1 venv=$2 build_dir=$3 extras=$4
    shift 4
    if [ ! -x "$venv/bin/python" ]; then
        echo "=== creating $venv" >&2
        "$py" -m venv "$venv" >&2
        "$venv/bin/python" -m pip install -q --upgrade pip >&2
    fi
    # Build requirements go into the venv, so that rebuilds need no isolated build environment.
    local build_reqs=("scikit-build-core>=0.8")
    cmake --version >/dev/null 2>&1 || build_reqs+=("cmake>=3.18")
    ninja --version >/dev/null 2>&1 || build_reqs+=("ninja")
    "$venv/bin/python" -m pip install -q "${build_reqs[@]}" >&2
    echo "=== building trevix from $checkout_root into $venv" >&2
    "$venv/bin/python" -m pip install -q --no-build-isolation \
        --config-settings=build-dir="$build_dir" "$@" -e "$checkout_root$extras" >&2
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    py=${PYTHON:-$(pick_python)}
    venv=${VENV:-$checkout_root/.venv-scripts-$(python_minor "$py")}
    # A build directory of its own: it never disturbs the development or sanitizer builds.
    ensure_checkout_venv "$py" "$venv" 'build/scripts-{wheel_tag}' ""
    echo "$venv/bin/python"
fi

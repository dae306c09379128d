#!/usr/bin/env bash
# Runs the test suite against a build of the native token manager made with AddressSanitizer
# and UndefinedBehaviorSanitizer. Any sanitizer report (in pytest or in a process a test
# starts) fails the run.
#
#   scripts/sanitize.sh [pytest arguments...]      # from anywhere; needs gcc with libasan
#   scripts/sanitize.sh -x tests/native/test_fuzz.py
#
# Environment:
#   PYTHON      interpreter to build for (default: a CPython 3.10, else python3)
#   ASAN_VENV   virtual environment to use (default: .venv-asan-<major.minor>); it is created
#               when missing and kept, so a second run only rebuilds what changed
#
# The sanitizer build has a venv and a CMake build directory of its own
# (build/asan-<wheel tag>), so it never disturbs the regular development build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=checkout-python.sh
source "$root/scripts/checkout-python.sh"  # pick_python, python_minor, ensure_checkout_venv

py=${PYTHON:-$(pick_python)}
minor=$(python_minor "$py")
venv=${ASAN_VENV:-$root/.venv-asan-$minor}
logs=$root/build/asan-logs-$minor

started=$SECONDS
echo "=== building with TREVIX_SANITIZE=ON (CPython $minor)"
TREVIX_SANITIZE=ON ensure_checkout_venv "$py" "$venv" 'build/asan-{wheel_tag}' "[test]" \
    --config-settings=cmake.build-type=Debug
vpy=$venv/bin/python
asan_rt=$(gcc -print-file-name=libasan.so)
if [ ! -e "$asan_rt" ]; then
    echo "sanitize.sh: no ASan runtime found (gcc -print-file-name=libasan.so)" >&2
    exit 2
fi
# Finding the modules imports trevix.auth, which loads the store's sanitized helper.
sos=$(LD_PRELOAD=$asan_rt ASAN_OPTIONS=detect_leaks=0 "$vpy" -c '
import importlib.util as u
for name in ("trevix.auth.core.token_manager", "trevix.auth._fileid"):
    print(u.find_spec(name).origin)')
for so in $sos; do
    if ! ldd "$so" | grep libasan >/dev/null; then  # -q would close the pipe early (pipefail)
        echo "sanitize.sh: $so is not linked against the ASan runtime" >&2
        exit 2
    fi
done
echo "=== built in $((SECONDS - started)) s:" $sos

rm -rf "$logs"
mkdir -p "$logs"
# Reports go to files as well as being fatal, so that a report from a child process whose
# output a test captured is not lost. CPython frees little at exit: leak checking stays off.
export LD_PRELOAD=$asan_rt
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:strict_init_order=1:check_initialization_order=1:detect_stack_use_after_return=1:log_path=$logs/asan"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"

# The runtime must be live: a deliberate heap overflow has to be caught.
if LD_PRELOAD=$asan_rt ASAN_OPTIONS=log_path=/dev/null:detect_leaks=0 "$vpy" -c '
import ctypes
b = ctypes.create_string_buffer(100)
ctypes.memmove(b, bytes(200), 200)
' 2>/dev/null; then
    echo "sanitize.sh: the ASan runtime did not catch a deliberate heap overflow" >&2
    exit 2
fi

echo "=== pytest under ASan + UBSan"
tests_started=$SECONDS
status=0
"$vpy" -m pytest -p no:cacheprovider "$@" || status=$?
unset LD_PRELOAD

reports=$(find "$logs" -type f | sort)
if [ -n "$reports" ]; then
    echo "=== sanitizer reports:"
    for f in $reports; do
        echo "--- $f"
        cat "$f"
    done
    status=1
else
    echo "=== no sanitizer reports"
fi
echo "=== tests took $((SECONDS - tests_started)) s, $((SECONDS - started)) s in all"
exit $status

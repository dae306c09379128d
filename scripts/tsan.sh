#!/usr/bin/env bash
# Runs the thread tests (the hammer, the lock registry, every test marked thread_sensitive)
# on a free-threaded CPython built with ThreadSanitizer, the GIL off, against a build of the
# extensions made with -fsanitize=thread. Fails on any ThreadSanitizer report whose stack
# passes through the extensions; reports inside the interpreter alone are counted and shown
# but covered by CPython's own suppressions file for free-threaded builds.
#
#   scripts/tsan.sh [pytest arguments...]            # the thread_sensitive tests
#   scripts/tsan.sh -x tests/native/test_hammer.py   # arguments naming tests or -m/-k replace that
#
# Environment:
#   PYTHON       the TSan interpreter (default: scripts/freethreaded-python.sh tsan, which
#                builds it once into ~/.cache/trevix, about 6 minutes)
#   TSAN_VENV    virtual environment to use (default: .venv-tsan-3.13t, created when missing
#                and kept, so a second run only rebuilds what changed)
#   TREVIX_HAMMER_THREADS, TREVIX_HAMMER_CALLS   the hammer's size (default here 8 and 300)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=checkout-python.sh
source "$root/scripts/checkout-python.sh" # pick_python, ensure_checkout_venv

py=${PYTHON:-$(pick_python 3.13t-tsan)}
venv=${TSAN_VENV:-$root/.venv-tsan-3.13t}
logs=$root/build/tsan-logs
cache=${TREVIX_CACHE:-$HOME/.cache/trevix}
started=$SECONDS

# CPython's suppressions for its own races, from the same source package the interpreter was
# built from.
suppressions=$root/build/tsan-suppressions.txt
if [ ! -s "$suppressions" ]; then
    tarball=$(ls "$cache"/src/python3.13_3.13.*.orig.tar.xz 2>/dev/null | sort -V | tail -n 1 || true)
    [ -n "$tarball" ] || { echo "tsan.sh: no CPython source tarball in $cache/src" >&2; exit 2; }
    mkdir -p "$root/build"
    tar -xJOf "$tarball" --wildcards '*/Tools/tsan/suppressions_free_threading.txt' >"$suppressions"
fi

echo "=== building with TREVIX_TSAN=ON ($py)"
[ -x "$venv/bin/python" ] || "$py" -m venv --without-pip "$venv"
# Everything runs slowly on this interpreter, pip above all: the test tools (wheels only, so
# nothing of theirs is built under the sanitizer) and the build tools are installed into the
# environment by the plain free-threaded CPython of the same version, whose wheels are the same.
plain=$(pick_python 3.13t)
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
mapfile -t test_tools < <("$plain" -c '
import tomllib
print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"]))')
if [ ! -e "$site/.trevix-tools" ] || ! cmp -s <(printf '%s\n' "${test_tools[@]}") "$site/.trevix-tools"; then
    "$plain" -m pip install -q --upgrade --only-binary=:all: --target "$site" \
        pip "${test_tools[@]}" "scikit-build-core>=0.8" httpx
    printf '%s\n' "${test_tools[@]}" >"$site/.trevix-tools"
fi
# The extensions themselves are built by the sanitized interpreter, against its own headers.
TREVIX_TSAN=ON "$venv/bin/python" -m pip install -q --no-deps --no-build-isolation --no-index \
    --config-settings=build-dir='build/tsan-{wheel_tag}' --config-settings=cmake.build-type=Debug \
    -e "$root"
vpy=$venv/bin/python
sos=$(PYTHON_GIL=0 "$vpy" -c '
import importlib.util as u
for name in ("trevix.auth.core.token_manager", "trevix.auth._fileid"):
    print(u.find_spec(name).origin)')
for so in $sos; do
    if ! ldd "$so" | grep libtsan >/dev/null; then
        echo "tsan.sh: $so is not linked against the TSan runtime" >&2
        exit 2
    fi
done
echo "=== built in $((SECONDS - started)) s:" $sos

rm -rf "$logs"
mkdir -p "$logs"
# Reports go to files (one per process, so that those of the processes a test starts are kept)
# and do not stop the run: every report is collected, then sorted into ours and the
# interpreter's.
# exitcode=0: a report does not change a process's exit status (tests that check the status
# of the processes they start would fail for the interpreter's own reports); the logs decide.
export TSAN_OPTIONS="suppressions=$suppressions:log_path=$logs/tsan:halt_on_error=0:exitcode=0:second_deadlock_stack=1:history_size=4"
export PYTHON_GIL=0
export TREVIX_HAMMER_THREADS=${TREVIX_HAMMER_THREADS:-8}
export TREVIX_HAMMER_CALLS=${TREVIX_HAMMER_CALLS:-300}

# The runtime must be live: a deliberate race between two threads has to be reported.
"$vpy" - <<'EOF'
import ctypes, threading
cell = ctypes.c_long(0)
# Both threads start bumping together: on a busy machine the first could otherwise finish before
# the second starts, ordered after it by the interpreter's own locks, and nothing would race.
start = threading.Barrier(2)
def bump():
    start.wait()
    for _ in range(100000):
        cell.value += 1  # ctypes writes through memcpy: plain, unsynchronised stores
threads = [threading.Thread(target=bump) for _ in range(2)]
for t in threads: t.start()
for t in threads: t.join()
EOF
if ! grep -ls 'WARNING: ThreadSanitizer' "$logs"/tsan.* >/dev/null 2>&1; then
    echo "tsan.sh: the TSan runtime did not report a deliberate data race" >&2
    exit 2
fi
rm -f "$logs"/tsan.*

echo "=== pytest under ThreadSanitizer, PYTHON_GIL=0"
tests_started=$SECONDS
status=0
# The thread tests unless the arguments name tests (a path) or a selection of their own.
selected=no
for arg in "$@"; do
    case $arg in -m | -k | [!-]*) selected=yes ;; esac
done
[ $selected = yes ] || set -- -m thread_sensitive "$@"
"$vpy" -m pytest -p no:cacheprovider --timeout=1800 "$@" || status=$?

"$vpy" - "$logs" $sos <<'EOF' || status=1
import pathlib, re, sys
logs, sos = pathlib.Path(sys.argv[1]), [pathlib.Path(p).name for p in sys.argv[2:]]
ours_re = re.compile("|".join([re.escape(s) for s in sos] + [r"native/(host|token_manager|fileid)/", r"\btvx::"]))
reports = []
for f in sorted(logs.glob("tsan*")):
    text = f.read_text(errors="replace")
    reports += re.findall(r"WARNING: ThreadSanitizer:.*?\n=+\n(?:SUMMARY:.*?\n=+\n)?", text, re.S) or (
        [text] if "ThreadSanitizer" in text else [])
ours = [r for r in reports if ours_re.search(r)]
print(f"=== TSan reports: {len(reports)} in all, {len(ours)} through the extensions")
for r in reports[:3] if not ours else ours:
    print(r)
sys.exit(1 if ours else 0)
EOF
echo "=== tests took $((SECONDS - tests_started)) s, $((SECONDS - started)) s in all"
exit $status

#!/usr/bin/env bash
# A short valgrind memcheck run of the native token manager: a driver exercises every
# operation through its success and failure paths, against a real HTTP server on 127.0.0.1
# and a stubbed client, and the run fails when valgrind reports a definite leak or a memory
# error whose stack passes through the extension. CPython's own noise (blocks it never frees
# at exit) does not pass through the extension and is only counted.
#
#   scripts/valgrind.sh                                  # from anywhere; needs valgrind
#   PYTHON=/path/to/venv/bin/python scripts/valgrind.sh  # that interpreter's installed trevix
#
# Environment:
#   PYTHON   interpreter whose installed trevix (regular, not sanitizer, build) is used
#            (default: this checkout, built into .venv-scripts-<major.minor> under the checkout
#            by scripts/checkout-python.sh, which makes the environment on first use)
#   ROUNDS   rounds of the driver (default 30): the first against the real server, the others
#            with a stubbed HTTP client (a real request costs seconds under memcheck)
#   KEEP_LOG keep the valgrind log here (default: a temporary file, removed on success)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

command -v valgrind >/dev/null || { echo "valgrind.sh: valgrind is not installed" >&2; exit 2; }
if [ -n "${PYTHON:-}" ]; then
    py=$PYTHON
else
    py=$("$root/scripts/checkout-python.sh")
fi

if ! so=$("$py" -W ignore -c 'import trevix.auth.core.token_manager as m; print(m.__file__)'); then
    echo "valgrind.sh: $py cannot import trevix; install it there, or leave PYTHON unset to build" \
        "this checkout" >&2
    exit 2
fi
if ldd "$so" | grep -q libasan; then
    echo "valgrind.sh: $so is a sanitizer build; valgrind needs the regular one" >&2
    exit 2
fi

work=$(mktemp -d)
log=${KEEP_LOG:-$work/memcheck.log}
trap 'rm -rf "$work"' EXIT
driver=$work/driver.py
cat >"$driver" <<'PY'
"""Every operation of the token manager, success and failure paths, a few rounds each."""
import fcntl
import json
import os
import shutil
import sys
import tempfile
import threading
import types
import warnings
from collections import OrderedDict
from datetime import datetime, timedelta, timezone
from pathlib import Path

warnings.simplefilter("ignore", RuntimeWarning)  # a build for another minor version says so
import httpx
import trevix.auth.core.token_manager as tm_mod
from trevix.auth.exceptions import NotAuthenticatedError, TokenFetchError

sys.path.insert(0, sys.argv[1])  # the checkout's tests/support
from trevix_fakes import Reply, TokenServer

ROUNDS = int(os.environ.get("ROUNDS", "30"))
calls = 0


def iso(seconds):
    return (datetime.now(timezone.utc) + timedelta(seconds=seconds)).isoformat()


# The tests' token server, with a fixed reply per path.
server = TokenServer(default=Reply(status=404, raw=b"{}"), poll_interval=0.05)  # no other path
server.reply("/ok", raw=b'{"jwt": "jwt-ok", "expires_in": 30}')
server.reply("/s401", status=401, raw=b'{"error": "denied"}')
server.reply("/s500", status=500, raw=b"{}")
server.reply("/drop", drop=True)
server.reply("/notjson", raw=b"<html>")
server.reply("/nojwt", raw=b'{"expires_in": 5}')
server.reply("/jwtint", raw=b'{"jwt": 5}')
url = server.url
base = Path(tempfile.mkdtemp())


# Not the tests' LeanStore and LeanRegistry: loads and saves fail on demand, and an unknown
# alias raises LookupError, so that every failure path of the module runs under memcheck.
class Store:
    def __init__(self, doc, fail=False, base_dir=base):
        self.doc, self.fail, self.base_dir, self.saves = doc, fail, base_dir, 0

    def load(self):
        if self.fail == "load":
            raise OSError(5, "I/O error")
        return self.doc

    def save_token(self, key, jwt, ttl):
        self.saves += 1
        if self.fail == "save":
            raise OSError(28, "No space left on device")


class Registry:
    def __init__(self, records):
        self.records = {r.get("alias"): r for r in records}

    def get(self, alias):
        try:
            return self.records[alias]
        except KeyError:
            raise LookupError(alias) from None

    def list_all(self):
        return list(self.records.values())


session = {"session_id": "sess", "session_expires_at": iso(3600)}
ENDPOINTS = ["/ok", "/s401", "/s500", "/drop", "/notjson", "/nojwt", "/jwtint"]
records = [{"alias": e[1:], "system_key": "vg" + e.replace("/", "-"), "url": url, "token_endpoint": e}
           for e in ENDPOINTS]
records += [{"alias": "nourl", "system_key": "vg-nourl", "token_endpoint": "/ok"},
            {"alias": "slash", "system_key": "../vg", "url": url, "token_endpoint": "/ok"},
            {"alias": "intkey", "system_key": 7, "url": url, "token_endpoint": "/ok"}]
registry = Registry(records)
tm = tm_mod.TokenManager(Store(session), registry)
tm_valid = tm_mod.TokenManager(Store(dict(session, tokens={"vg-ok": {"jwt": "cached", "expires_at": iso(3600)}})),
                               registry)
tm_nodoc = tm_mod.TokenManager(Store(None), registry)
tm_expired = tm_mod.TokenManager(Store({"session_id": "s", "session_expires_at": iso(-60)}), registry)
tm_loadfail = tm_mod.TokenManager(Store(session, fail="load"), registry)
tm_savefail = tm_mod.TokenManager(Store(session, fail="save"), registry)
tm_nodir = tm_mod.TokenManager(Store(session, base_dir=base / "missing"), registry)


def expect(outcome, fn, *args, **kwargs):
    global calls
    calls += 1
    try:
        result = fn(*args, **kwargs)
    except BaseException as exc:
        assert isinstance(outcome, type) and isinstance(exc, outcome), (fn, args, exc)
        return
    assert not (isinstance(outcome, type) and issubclass(outcome, BaseException)), (fn, args, result)
    assert outcome is None or outcome(result), (fn, args, result)


is_text = lambda r: type(r) is str  # noqa: E731
is_dict = lambda r: type(r) is dict  # noqa: E731


def round_():
    # module function and construction
    expect(None, tm_mod._get_thread_lock, "vg-ok")
    expect(TypeError, tm_mod._get_thread_lock, None)
    expect(TypeError, tm_mod._get_thread_lock)
    expect(TypeError, tm_mod._get_thread_lock, key="a", other=1)
    expect(None, tm_mod.TokenManager, store=1, registry=2)
    expect(TypeError, tm_mod.TokenManager, 1)
    expect(TypeError, tm_mod.TokenManager, 1, store=2)
    # session
    expect(is_text, tm.get_session_id)
    expect(is_text, tm._get_session_id)
    expect(NotAuthenticatedError, tm_nodoc.get_session_id)
    expect(NotAuthenticatedError, tm_expired.get_session_id)
    expect(OSError, tm_loadfail.get_session_id)
    expect(KeyError, tm_mod.TokenManager(Store({"session_id": "s"}), registry).get_session_id)
    expect(ValueError, tm_mod.TokenManager(Store({"session_id": "s", "session_expires_at": "x"}), registry)
           .get_session_id)
    expect(TypeError, tm_mod.TokenManager(Store({"session_id": 5, "session_expires_at": iso(60)}), registry)
           .get_session_id)
    # classification
    for rec, want in (({"expires_at": iso(3600)}, "valid"), ({"expires_at": iso(60)}, "needs_refresh"),
                      ({"expires_at": iso(-5)}, "expired"), ({}, "expired"), ({"expires_at": "x"}, "expired"),
                      ({"expires_at": "2999-12-31"}, "valid")):
        expect(lambda r, want=want: r == want, tm.token_status, rec)
        expect(lambda r, want=want: r is (want == "valid"), tm._is_valid, token_data=rec)
    expect(TypeError, tm.token_status, {"expires_at": None})
    expect(TypeError, tm.token_status, OrderedDict())
    expect(TypeError, tm._is_valid, None)
    # fetch, cached retrieval, inspection, refresh, stateless
    for e in ENDPOINTS:
        a = e[1:]
        ok = e == "/ok"
        expect(is_text if ok else TokenFetchError, tm._fetch_token, "vg" + e.replace("/", "-"), url, e)
        expect(is_text if ok else TokenFetchError, tm.get_token, a)
        expect(is_text if ok else TokenFetchError, tm.refresh_token, a)
        expect(is_text if ok else TokenFetchError, tm.get_token_by_session, "sess", a)
        expect(is_dict, tm.check_token, a)
    expect(lambda r: r == "cached", tm_valid.get_token, "ok")
    expect(is_dict, tm_valid.check_token, "ok")
    expect(is_dict, tm.refresh_all)
    expect(is_dict, tm_nodoc.refresh_all)
    expect(NotAuthenticatedError, tm_nodoc.get_token, "ok")
    expect(TokenFetchError, tm_savefail.get_token, "ok")
    expect(OSError, tm_loadfail.get_token, "ok")
    expect(OSError, tm_loadfail.check_token, "ok")
    expect(FileNotFoundError, tm_nodir.get_token, "ok")
    expect(KeyError, tm.get_token, "nourl")
    expect(ValueError, tm.get_token, "slash")
    expect(TypeError, tm.get_token, "intkey")
    expect(LookupError, tm.get_token, "unknown")
    expect(TokenFetchError, tm.get_token_by_session, "sess", "nourl")
    expect(TypeError, tm.get_token, b"ok")
    expect(TypeError, tm.get_token_by_session, None, "ok")
    expect(TypeError, tm.refresh_all, 1)
    expect(TypeError, tm.check_token, alias=1)


class StubResponse:
    request = httpx.Request("POST", "http://127.0.0.1/stub")

    def __init__(self, path):
        self.path = path

    def raise_for_status(self):
        status = {"/s401": 401, "/s500": 500}.get(self.path)
        if status:
            raise httpx.HTTPStatusError("stub", request=self.request,
                                        response=httpx.Response(status, request=self.request))

    def json(self):
        return {"/ok": {"jwt": "jwt-ok", "expires_in": 30}, "/nojwt": {"expires_in": 5},
                "/jwtint": {"jwt": 5}}.get(self.path) or json.loads("<html>")


def stub_post(address, json=None, timeout=None):
    path = address[len(url):]
    if path == "/drop":
        raise httpx.RemoteProtocolError("Server disconnected without sending a response.")
    return StubResponse(path)


# A failing lock: the file lock layer raising.
def failing_flock(f, op):
    raise OSError(11, "Resource temporarily unavailable")


for n in range(ROUNDS):
    if n == 1:
        tm_mod.httpx = types.SimpleNamespace(post=stub_post, HTTPStatusError=httpx.HTTPStatusError)
    round_()
    saved = tm_mod.fcntl
    tm_mod.fcntl = types.SimpleNamespace(flock=failing_flock, LOCK_EX=fcntl.LOCK_EX, LOCK_UN=fcntl.LOCK_UN)
    try:
        expect(OSError, tm.get_token, "ok")
    finally:
        tm_mod.fcntl = saved

tm_mod.httpx = httpx
# Threads contending for one system, against the real server.
results = []
threads = [threading.Thread(target=lambda: results.append(tm.get_token("ok"))) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert results == ["jwt-ok"] * 4
calls += 4

# The real credential store, whose cache check is the second extension (trevix.auth._fileid).
from trevix.auth import _fileid
from trevix.auth.store import CredentialStore

home = base / "home"
file_store = CredentialStore(home)
file_store.save_session("s", iso(3600))
file_store.save_token(registry.records["ok"]["system_key"], "jwt-file", 3600)
tm_file = tm_mod.TokenManager(file_store, registry)
for _ in range(ROUNDS):
    expect(lambda r: r == "jwt-file", tm_file.get_token, "ok")
    expect(FileNotFoundError, _fileid.identity, str(home / "missing"))
    expect(ValueError, _fileid.identity, "nul\0byte")
    expect(TypeError, _fileid.identity, None)
os.utime(home / "credentials.json", ns=(0, 10**19))  # beyond int64 nanoseconds
expect(lambda r: len(r) == 4, _fileid.identity, str(home / "credentials.json"))
expect(lambda r: r == "jwt-file", tm_file.get_token, "ok")

server.close()
shutil.rmtree(base)
assert not tm_mod._thread_locks_mutex.locked()
print(f"driver: {calls} calls in {ROUNDS} rounds", flush=True)
PY

echo "=== valgrind memcheck: $so"
started=$SECONDS
status=0
PYTHONMALLOC=malloc ROUNDS=${ROUNDS:-30} valgrind --tool=memcheck --leak-check=full \
    --show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=40 \
    --log-file="$log" "$py" "$driver" "$root/tests/support" || status=$?
echo "=== valgrind took $((SECONDS - started)) s (driver exit status $status)"

# Split the log into records and keep those whose stack passes through the extension.
"$py" - "$log" "$(basename "$so")" <<'PY' || status=1
import re, sys
log, so = sys.argv[1], sys.argv[2]
text = open(log, errors="replace").read()
blocks = re.split(r"\n==\d+== \n", text)
leaks = [b for b in blocks if "definitely lost in loss record" in b]
errors = [b for b in blocks if re.search(r"==\d+== (Invalid (read|write|free)|Conditional jump|Use of uninitialised"
                                         r"|Syscall param|Mismatched free|Source and destination overlap)", b)]
# A frame of the extension shows its file when it has no debug information, its namespace or
# source file when it has.
mine = re.compile(re.escape(so) + r"|_fileid\.cpython|tvx::|\b(token_manager|host|function|module|instant|fileid)\.cpp"
                  r"|\bref\.hpp")
ours = [b for b in leaks + errors if mine.search(b)]
summary = re.search(r"definitely lost: ([\d,]+) bytes in ([\d,]+) blocks", text)
print(f"definite leaks in all: {summary.group(1) if summary else 0} bytes in "
      f"{summary.group(2) if summary else 0} blocks ({len(leaks)} records); memory errors in all: {len(errors)}")
print(f"records whose stack passes through {so}: {len(ours)}")
for b in ours:
    print(b)
sys.exit(1 if ours else 0)
PY
if [ "$status" -ne 0 ]; then
    echo "valgrind.sh: FAILED; log: $log" >&2
    [ -z "${KEEP_LOG:-}" ] && mkdir -p "$root/build" && cp "$log" "$root/build/valgrind-memcheck.log" \
        && echo "copied to build/valgrind-memcheck.log" >&2
    exit 1
fi
echo "=== no definite leak or memory error from the extension"

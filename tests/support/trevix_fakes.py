"""Test support shared by the tests, the benchmarks and the scripts: a local token endpoint
and a lean in-memory store and registry.

Standard library only, so that a bare checkout can use it: the tests find this folder through
pytest's `pythonpath` setting, the benchmarks and scripts put it on sys.path themselves.
"""

from __future__ import annotations

import contextlib
import json
import socket
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

# ---------------------------------------------------------------------------
# Token endpoint
# ---------------------------------------------------------------------------


@dataclass
class Reply:
    status: int = 200
    body: Any = None  # JSON value, or callable(n) -> JSON value (n: 1-based request number)
    raw: bytes | None = None  # sent as is instead of `body`
    delay: float = 0.0  # seconds to wait before answering
    gate: threading.Event | None = None  # wait for this event before answering
    drop: bool = False  # close the connection without answering
    content_type: str = "application/json"
    tag: Any = None  # left for the caller: what this reply stands for, seen in `Recorded.reply`
    headers: dict | None = None  # further response headers, such as Set-Cookie


@dataclass
class Recorded:
    method: str
    path: str  # request target exactly as sent
    headers: dict  # lower-case name -> value
    raw: bytes
    body: Any  # decoded JSON, or None when not JSON
    arrival: float = 0.0  # time.time() once the request was read
    done: float | None = (
        None  # time.time() just before the reply left, or the connection was dropped
    )
    reply: Reply | None = None  # what was answered (None until then)
    client: tuple = ()  # the client's (address, port): one per connection


# A reply chosen per request: (the request, its 1-based number on its path) -> Reply.
Responder = Callable[[Recorded, int], Reply]


def _numbered(rec: Recorded, n: int) -> Reply:
    return Reply(body={"jwt": f"jwt-{n}"})


class TokenServer:
    """A threaded HTTP server on 127.0.0.1 that answers token requests.

    Every request is recorded. A path gets the reply set for it with `reply()` (fixed) or
    `respond()` (chosen per request); any other path gets `default`, which unless given is
    200 {"jwt": "jwt-<n>"}, n counting the requests to that path.
    """

    def __init__(
        self, default: Reply | Responder | None = None, poll_interval: float = 0.005
    ) -> None:
        self.requests: list[Recorded] = []
        self.replies: dict[str, Reply | Responder] = {}
        self.default: Reply | Responder = default or _numbered
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self.on_request: Callable[[Recorded], None] | None = None
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, format, *args):  # keep test output clean
                pass

            def do_POST(self):
                server._handle(self)

            do_GET = do_POST

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        # A short poll interval keeps shutdown() quick at teardown.
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": poll_interval}, daemon=True
        )
        self._thread.start()

    def __enter__(self) -> TokenServer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def reply(self, path: str, status: int = 200, body: Any = None, **kw) -> Reply:
        rep = Reply(status=status, body=body, **kw)
        self.replies[path] = rep
        return rep

    def respond(self, path: str, responder: Responder) -> None:
        """Answer each request to `path` with the reply `responder(request, n)` returns."""
        self.replies[path] = responder

    def count(self, path: str | None = None) -> int:
        with self._cond:
            return sum(1 for r in self.requests if path is None or r.path == path)

    def wait_for(self, path: str, n: int = 1, timeout: float = 10) -> None:
        with self._cond:
            ok = self._cond.wait_for(lambda: self.count_locked(path) >= n, timeout)
        assert ok, f"server did not see {n} request(s) to {path}"

    def count_locked(self, path: str) -> int:
        return sum(1 for r in self.requests if r.path == path)

    def _handle(self, h: BaseHTTPRequestHandler) -> None:
        length = int(h.headers.get("Content-Length") or 0)
        raw = h.rfile.read(length) if length else b""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        rec = Recorded(
            method=h.command,
            path=h.requestline.split()[1],
            headers={k.lower(): v for k, v in h.headers.items()},
            raw=raw,
            body=body,
            arrival=time.time(),
            client=tuple(h.client_address),
        )
        with self._cond:
            self.requests.append(rec)
            n = self.count_locked(rec.path)
            self._cond.notify_all()
        if self.on_request is not None:
            self.on_request(rec)
        rep = self.replies.get(rec.path) or self.default
        if callable(rep):
            rep = rep(rec, n)
        rec.reply = rep
        if rep.gate is not None:
            while not rep.gate.wait(0.05):
                if self._stop.is_set():
                    return
        if rep.delay:
            self._stop.wait(rep.delay)
        if rep.drop or self._stop.is_set():
            rec.done = time.time()
            h.close_connection = True
            return
        if rep.raw is not None:
            payload = rep.raw
        else:
            value = rep.body(n) if callable(rep.body) else rep.body
            payload = json.dumps(value).encode()
        # Recorded before the reply leaves: no client can act on it earlier.
        rec.done = time.time()
        h.send_response(rep.status)
        h.send_header("Content-Type", rep.content_type)
        h.send_header("Content-Length", str(len(payload)))
        for name, value in (rep.headers or {}).items():
            h.send_header(name, value)
        h.end_headers()
        h.wfile.write(payload)

    def close(self) -> None:
        self._stop.set()
        for rep in self.replies.values():
            if isinstance(rep, Reply) and rep.gate is not None:
                rep.gate.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(5)


@contextlib.contextmanager
def refused_port() -> Iterator[int]:
    """A port on 127.0.0.1 that refuses every connection while the block runs: a socket is
    bound to it and never listens. A port merely found free and let go is free for anyone:
    the loopback is shared by every process of the machine, and the next server to bind port 0
    (another test's, another checkout's) may be handed it and receive what was meant to be
    refused, session ids included."""
    with socket.socket() as s:  # no SO_REUSEADDR: no other socket can bind the port meanwhile
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


# ---------------------------------------------------------------------------
# Store and registry
# ---------------------------------------------------------------------------


class LeanStore:
    """A credential store over one document: `load()` hands out that very document, with no
    copy and no lock (the manager never changes a loaded document, and a benchmark is to
    measure the manager, not its store). Saves are logged in `saved`, not applied, so that
    every manager over the store sees the same document; with `saving=False` a save is a fault.
    """

    def __init__(self, doc: Any = None, base_dir: Any = None, saving: bool = True) -> None:
        self.doc = doc
        self.base_dir = base_dir
        self.saving = saving
        self.saved: list[tuple] = []

    def load(self) -> Any:
        return self.doc

    def save_token(self, *args: Any) -> None:
        if not self.saving:
            raise AssertionError(f"a token was saved to a store that takes none: {args[:1]}")
        self.saved.append(args)


class LeanRegistry:
    """A system registry over system records, looked up by their alias (KeyError when unknown)."""

    def __init__(self, *records: Any) -> None:
        self.records = {r["alias"]: r for r in records}

    def get(self, alias: str) -> Any:
        return self.records[alias]

    def list_all(self) -> list:
        return list(self.records.values())


def run_threads(threads: list[threading.Thread], timeout: float | None = None) -> None:
    """Start every thread, then wait for each; with a timeout, fail when one is still running."""
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    if timeout is not None:
        assert not any(t.is_alive() for t in threads), "threads did not finish"

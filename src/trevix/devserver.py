"""A local token endpoint for development, demos and tests (standard library only).

The server hands out login sessions and exchanges them for HS256-signed JWTs, one
token endpoint per backend system:

    POST /login                       -> {"session_id", "expires_at", "expires_in"}
    POST /<system>/api/auth/token     {"session_id": ...} -> {"jwt", "expires_in"}
    POST /api/auth/token              the same, for the system "default"
    GET  /<system>/api/whoami         with "Authorization: Bearer <jwt>" -> {"system", "claims"}
    GET  /stats                       request counts per system

A system registered with url ``http://127.0.0.1:PORT/<system>`` and token endpoint
``/api/auth/token`` therefore talks to its own endpoint on one shared server; with api_url
``http://127.0.0.1:PORT/<system>/api`` a program that calls the system's API with its JWT
(the shared MCP server of the examples, say) has an API to call: ``/whoami`` answers with the
JWT's claims, and refuses a missing token (401), one that this server did not sign or that
has expired (401), and one issued for another system (403).

Each connection gets one request and a read timeout, so an idle or slow client holds its
thread for at most that long; ``stop()`` closes the connections still open, so the server
stops at once whatever its clients do.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import math
import random
import re
import secrets
import socket
import threading
import time
from collections import Counter
from collections.abc import Callable, Iterable
from datetime import datetime, timezone
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

from trevix._common import MAX_LIFETIME

__all__ = [
    "API_BASE",
    "DEFAULT_SYSTEM",
    "TOKEN_ENDPOINT",
    "WHOAMI",
    "DevServer",
    "decode_jwt",
    "sign_jwt",
]

TOKEN_ENDPOINT = "/api/auth/token"
# Each system's API, under the system's base URL, and its one call.
API_BASE = "/api"
WHOAMI = "/whoami"
DEFAULT_SYSTEM = "default"

_SYSTEM = r"^(?:/(?P<system>[A-Za-z0-9._~-]+))?"
_TOKEN_PATH = re.compile(_SYSTEM + re.escape(TOKEN_ENDPOINT) + r"/?$")
_WHOAMI_PATH = re.compile(_SYSTEM + re.escape(API_BASE + WHOAMI) + r"/?$")
# What a refused API call answers with (RFC 6750).
_CHALLENGE = 'Bearer realm="trevix-dev-server"'
_MAX_BODY = 64 * 1024
# Seconds a connection may take to send its request (and to take its reply).
DEFAULT_READ_TIMEOUT = 10.0


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def sign_jwt(claims: dict[str, Any], key: bytes) -> str:
    """Encode ``claims`` as a compact JWT signed with HMAC-SHA256."""
    header = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    payload = _b64url(json.dumps(claims, separators=(",", ":"), sort_keys=True).encode())
    signing_input = f"{header}.{payload}".encode("ascii")
    signature = hmac.new(key, signing_input, hashlib.sha256).digest()
    return f"{header}.{payload}.{_b64url(signature)}"


def decode_jwt(token: str, key: bytes) -> dict[str, Any]:
    """Check the HS256 signature of ``token`` and return its claims.

    Raises ``ValueError`` for a malformed token, another algorithm or a wrong signature.
    The expiry is not checked: callers compare ``exp`` themselves.
    """
    parts = token.split(".")
    if len(parts) != 3:
        raise ValueError("not a compact JWT")
    try:
        header = json.loads(_b64url_decode(parts[0]))
        claims = json.loads(_b64url_decode(parts[1]))
        signature = _b64url_decode(parts[2])
    except (ValueError, UnicodeDecodeError) as exc:
        raise ValueError(f"malformed JWT: {exc}") from None
    if not isinstance(header, dict) or header.get("alg") != "HS256":
        raise ValueError("JWT is not signed with HS256")
    expected = hmac.new(key, f"{parts[0]}.{parts[1]}".encode("ascii"), hashlib.sha256).digest()
    if not hmac.compare_digest(signature, expected):
        raise ValueError("JWT signature does not match")
    if not isinstance(claims, dict):
        raise ValueError("JWT payload is not an object")
    return claims


class _Backend:
    """Sessions, signing and counters shared by every request thread of one server."""

    def __init__(
        self,
        key: bytes,
        *,
        latency: float,
        failure_rate: float,
        token_ttl: int,
        session_ttl: int,
        down_systems: Iterable[str],
        rng: random.Random,
        log: Callable[[str], None] | None,
    ) -> None:
        self.key = key
        self.latency = latency
        self.failure_rate = failure_rate
        self.token_ttl = token_ttl
        self.session_ttl = session_ttl
        self.down_systems = frozenset(down_systems)
        self.log = log
        self.stopping = threading.Event()  # set by stop(): waits in progress end at once
        self._rng = rng
        self._lock = threading.Lock()
        self._sessions: dict[str, tuple[float, str]] = {}  # id -> (expiry as epoch seconds, user)
        self._requests: Counter[str] = Counter()
        self._outcomes: dict[str, Counter[str]] = {}
        self._logins = 0

    # sessions -------------------------------------------------------------------------

    def create_session(
        self, expires_in: float | None = None, user: str = "dev"
    ) -> tuple[str, datetime]:
        ttl = self.session_ttl if expires_in is None else expires_in
        session_id = secrets.token_urlsafe(24)
        expiry = time.time() + ttl
        with self._lock:
            self._sessions[session_id] = (expiry, user)
            self._logins += 1
        return session_id, datetime.fromtimestamp(expiry, timezone.utc)

    def _session_user(self, session_id: str) -> str | None:
        with self._lock:
            entry = self._sessions.get(session_id)
        if entry is None or entry[0] <= time.time():
            return None
        return entry[1]

    # tokens ---------------------------------------------------------------------------

    def _count(self, system: str, outcome: str | None = None) -> None:
        with self._lock:
            if outcome is None:
                self._requests[system] += 1
            else:
                self._outcomes.setdefault(outcome, Counter())[system] += 1

    def _should_fail(self) -> bool:
        if self.failure_rate <= 0:
            return False
        with self._lock:
            return self._rng.random() < self.failure_rate

    def issue_token(self, system: str, body: Any) -> tuple[HTTPStatus, dict[str, Any]]:
        """Answer one token request with its decoded body: the status and the JSON reply."""
        self._count(system)
        if self.latency > 0:
            self.stopping.wait(self.latency)
        if system in self.down_systems or self._should_fail():
            self._count(system, "failed")
            return HTTPStatus.SERVICE_UNAVAILABLE, {"error": f"system {system} is unavailable"}
        session_id = body.get("session_id") if isinstance(body, dict) else None
        if not isinstance(session_id, str):
            self._count(system, "rejected")
            return HTTPStatus.BAD_REQUEST, {"error": 'body must be {"session_id": "..."}'}
        user = self._session_user(session_id)
        if user is None:
            self._count(system, "rejected")
            return HTTPStatus.UNAUTHORIZED, {"error": "unknown or expired session"}
        now = int(time.time())
        claims = {
            "iss": "trevix-dev-server",
            "sub": user,
            "aud": system,
            "iat": now,
            "exp": now + self.token_ttl,
            "jti": secrets.token_hex(8),
        }
        self._count(system, "issued")
        return HTTPStatus.OK, {"jwt": sign_jwt(claims, self.key), "expires_in": self.token_ttl}

    def whoami(self, system: str, authorization: str | None) -> tuple[HTTPStatus, dict[str, Any]]:
        """Answer an API call of ``system``: the claims of the caller's JWT, or why not."""
        scheme, _, token = (authorization or "").partition(" ")
        if scheme.lower() != "bearer" or not token.strip():
            return HTTPStatus.UNAUTHORIZED, {
                "error": "no token: send the system's JWT as 'Authorization: Bearer <jwt>'"
            }
        try:
            claims = decode_jwt(token.strip(), self.key)
        except ValueError as exc:
            return HTTPStatus.UNAUTHORIZED, {"error": f"not a token of this server: {exc}"}
        exp = claims.get("exp")
        if not isinstance(exp, (int, float)) or exp <= time.time():
            return HTTPStatus.UNAUTHORIZED, {"error": "the token has expired"}
        if claims.get("aud") != system:
            return HTTPStatus.FORBIDDEN, {
                "error": f"the token was issued for {claims.get('aud')!r}, not for {system!r}"
            }
        return HTTPStatus.OK, {"system": system, "claims": claims}

    def stats(self) -> dict[str, Any]:
        with self._lock:
            outcomes = {name: dict(sorted(c.items())) for name, c in self._outcomes.items()}
            return {
                "requests": dict(sorted(self._requests.items())),
                "issued": outcomes.get("issued", {}),
                "rejected": outcomes.get("rejected", {}),
                "failed": outcomes.get("failed", {}),
                "logins": self._logins,
            }


class _Handler(BaseHTTPRequestHandler):
    server: _Server
    server_version = "trevix-dev-server"
    # HTTP/1.0: one request per connection, so no handler thread outlives its reply.
    protocol_version = "HTTP/1.0"

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - name fixed by the base class
        log = self.server.backend.log
        if log is not None:
            log(f"{self.address_string()} {format % args}")

    def _reply(self, status: HTTPStatus, body: dict[str, Any]) -> None:
        data = json.dumps(body, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        if status == HTTPStatus.UNAUTHORIZED:
            self.send_header("WWW-Authenticate", _CHALLENGE)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def setup(self) -> None:
        # StreamRequestHandler.setup applies the class's timeout to the connection; this
        # server's own read timeout goes on the socket instead.
        super().setup()
        self.connection.settimeout(self.server.read_timeout)

    def _read_json(self) -> Any:
        """The request body decoded as JSON; an empty body reads as an empty object."""
        length = int(self.headers.get("Content-Length") or 0)
        if length > _MAX_BODY:
            raise ValueError("request body too large")
        raw = self.rfile.read(length) if length > 0 else b""
        if not raw.strip():
            return {}
        try:
            return json.loads(raw)
        except RecursionError:
            raise ValueError("nested too deeply") from None

    def do_GET(self) -> None:  # noqa: N802 - name fixed by the base class
        path = self.path.split("?", 1)[0]
        whoami = _WHOAMI_PATH.match(path)
        if path.rstrip("/") == "/stats":
            self._reply(HTTPStatus.OK, self.server.backend.stats())
        elif whoami is not None:
            system = whoami.group("system") or DEFAULT_SYSTEM
            self._reply(*self.server.backend.whoami(system, self.headers.get("Authorization")))
        else:
            self._reply(HTTPStatus.NOT_FOUND, {"error": "not found"})

    def do_POST(self) -> None:  # noqa: N802 - name fixed by the base class
        path = self.path.split("?", 1)[0]
        match = _TOKEN_PATH.match(path)
        if match is None and path.rstrip("/") != "/login":
            self._reply(HTTPStatus.NOT_FOUND, {"error": "not found"})
            return
        try:
            body = self._read_json()
        except ValueError as exc:
            if match is None:
                self._reply(HTTPStatus.BAD_REQUEST, {"error": f"body is not JSON: {exc}"})
                return
            body = None  # counted and refused like any other malformed token request
        if match is None:
            self._login(body)
        else:
            self._reply(
                *self.server.backend.issue_token(match.group("system") or DEFAULT_SYSTEM, body)
            )

    def _login(self, body: Any) -> None:
        backend = self.server.backend
        expires_in = body.get("expires_in") if isinstance(body, dict) else None
        user = body.get("user", "dev") if isinstance(body, dict) else "dev"
        if expires_in is not None and (
            isinstance(expires_in, bool)
            or not isinstance(expires_in, (int, float))
            or not 0 < expires_in <= MAX_LIFETIME  # also refuses NaN
        ):
            self._reply(
                HTTPStatus.BAD_REQUEST,
                {
                    "error": f"expires_in must be a positive number of seconds, at most {MAX_LIFETIME}"
                },
            )
            return
        if not isinstance(user, str) or not user:
            self._reply(HTTPStatus.BAD_REQUEST, {"error": "user must be a non-empty text"})
            return
        session_id, expiry = backend.create_session(expires_in, user)
        self._reply(
            HTTPStatus.OK,
            {
                "session_id": session_id,
                "expires_at": expiry.isoformat(),
                "expires_in": backend.session_ttl if expires_in is None else expires_in,
            },
        )


class _Server(ThreadingHTTPServer):
    # Handler threads are joined on close, so a stopped server leaves nothing running;
    # close_connections() first makes every one of them finish at once.
    daemon_threads = False
    block_on_close = True
    # Bursts of concurrent clients are the point of this server; the default backlog of 5
    # makes the kernel reset connections under such a burst.
    request_queue_size = 128

    def __init__(self, address: tuple[str, int], backend: _Backend, read_timeout: float) -> None:
        self.backend = backend
        self.read_timeout = read_timeout
        self._connections: set[socket.socket] = set()
        self._connections_lock = threading.Lock()
        self._closing = False
        super().__init__(address, _Handler)

    def process_request(self, request: Any, client_address: Any) -> None:
        with self._connections_lock:
            if self._closing:
                self.shutdown_request(request)
                return
            self._connections.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request: Any) -> None:
        with self._connections_lock:
            self._connections.discard(request)
        super().shutdown_request(request)

    def close_connections(self) -> None:
        """End every connection still open: blocked reads and writes return at once."""
        with self._connections_lock:
            self._closing = True
            connections = list(self._connections)
        for sock in connections:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request: Any, client_address: Any) -> None:
        import sys

        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, TimeoutError)) or (
            isinstance(exc, OSError) and self._closing
        ):
            # A client that went away or went quiet is not a fault of the server.
            log = self.backend.log
            if log is not None:
                what = "timed out" if isinstance(exc, TimeoutError) else "disconnected early"
                log(f"{client_address[0]} {what}: {type(exc).__name__}")
            return
        super().handle_error(request, client_address)


class DevServer:
    """The development token endpoint, runnable in the foreground or on a background thread.

    ``key`` signs the JWTs; when it is not given a random key is made for this server.
    ``latency`` (seconds) delays every token reply; ``failure_rate`` (0 to 1) answers that
    share of token requests with 503, as do all requests for a system in ``down_systems``.
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        key: bytes | None = None,
        latency: float = 0.0,
        failure_rate: float = 0.0,
        token_ttl: int = 3600,
        session_ttl: int = 3600,
        down_systems: Iterable[str] = (),
        seed: int | None = None,
        log: Callable[[str], None] | None = None,
        read_timeout: float = DEFAULT_READ_TIMEOUT,
    ) -> None:
        if not read_timeout > 0 or not math.isfinite(read_timeout):
            raise ValueError("read timeout must be a positive number of seconds")
        if latency < 0:
            raise ValueError("latency must not be negative")
        if not 0 <= failure_rate <= 1:
            raise ValueError("failure rate must lie between 0 and 1")
        if token_ttl <= 0 or session_ttl <= 0:
            raise ValueError("lifetimes must be positive")
        self.key = key if key is not None else secrets.token_bytes(32)
        self._backend = _Backend(
            self.key,
            latency=latency,
            failure_rate=failure_rate,
            token_ttl=token_ttl,
            session_ttl=session_ttl,
            down_systems=down_systems,
            rng=random.Random(seed),
            log=log,
        )
        self._server = _Server((host, port), self._backend, read_timeout)
        self._thread: threading.Thread | None = None

    @property
    def host(self) -> str:
        return str(self._server.server_address[0])

    @property
    def port(self) -> int:
        return int(self._server.server_address[1])

    @property
    def url(self) -> str:
        host = self.host
        if ":" in host:
            host = f"[{host}]"
        return f"http://{host}:{self.port}"

    def system_url(self, system: str) -> str:
        """Base URL of ``system``; append ``TOKEN_ENDPOINT`` for its token endpoint."""
        return f"{self.url}/{system}"

    def api_url(self, system: str) -> str:
        """Base URL of the API of ``system``; append ``WHOAMI`` for its one call."""
        return f"{self.system_url(system)}{API_BASE}"

    @property
    def token_ttl(self) -> int:
        return self._backend.token_ttl

    def create_session(
        self, expires_in: float | None = None, user: str = "dev"
    ) -> tuple[str, datetime]:
        """Create a login session directly (as ``POST /login`` does): its id and expiry."""
        return self._backend.create_session(expires_in, user)

    def stats(self) -> dict[str, Any]:
        """What ``GET /stats`` answers."""
        return self._backend.stats()

    def serve_forever(self) -> None:
        """Serve on the calling thread until ``stop()`` or an exception such as Ctrl-C."""
        self._server.serve_forever(poll_interval=0.1)

    def start(self) -> DevServer:
        """Serve on a background thread; returns ``self``."""
        if self._thread is not None:
            raise RuntimeError("server already started")
        self._thread = threading.Thread(
            target=self.serve_forever, name="trevix-dev-server", daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        """Stop serving, end the connections still open and release the socket.

        Requests in progress are cut short (a latency wait ends at once), so this returns
        promptly whatever the clients do.
        """
        self._backend.stopping.set()
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join()
            self._thread = None
        self._server.close_connections()
        self._server.server_close()

    def __enter__(self) -> DevServer:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

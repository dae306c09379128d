"""A real redis-server for the tests and the benchmarks, and a replica that runs in a process
of its own.

`RedisServer` starts the installed `redis-server` on a free loopback port (or a unix socket,
TLS, an ACL user) in a folder of its own with persistence off, and stops it again. The server
program is TREVIX_REDIS_SERVER when that is set (a name on PATH or a path: another Redis, or a
server of the same protocol such as valkey-server; an error when it cannot be found), else
`redis-server` (the tests that need it skip when there is none). A cluster is made and driven
by the client of the same make (valkey-cli for valkey-server). Standard library only; the
replica needs the package and its [redis] extra.
"""

from __future__ import annotations

import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

# A server asked for by name must be there: the tests that need one would skip without it.
_ASKED = os.environ.get("TREVIX_REDIS_SERVER")
REDIS_SERVER = shutil.which(_ASKED or "redis-server")
if _ASKED and REDIS_SERVER is None:
    raise RuntimeError(f"TREVIX_REDIS_SERVER={_ASKED}: no such program")


# The shared cache secret of this run: the `cache_env` fixture puts it in the environment, so
# that every replica shares it (and the tests can look for it where it must never be).
CACHE_SECRET = secrets.token_hex(32)


def server_version() -> str:
    """What the server program says it is: "Redis server v=8.0.6", "Valkey server v=9.1.2"."""
    if REDIS_SERVER is None:
        raise RuntimeError("redis-server is not installed")
    said = subprocess.run([REDIS_SERVER, "--version"], capture_output=True, text=True, timeout=30)
    return " ".join(said.stdout.split()[:3])


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class RedisServer:
    """One redis-server process. `url` reaches it (with the user and password, if any).

    tls: (certificate file, key file) of the server, which then listens with TLS only.
    unix: listen on a unix socket only. user/password: an ACL user, the default one off;
    password alone: the default user's password.
    """

    def __init__(
        self,
        *,
        tls: tuple[str, str] | None = None,
        unix: bool = False,
        user: str | None = None,
        password: str | None = None,
        port: int | None = None,
    ) -> None:
        if REDIS_SERVER is None:
            raise RuntimeError("redis-server is not installed")
        self.dir = tempfile.mkdtemp(prefix="trevix-redis-")
        # Ports of our own choosing may be taken by another process before the server binds
        # them: at its first start it then tries others.
        self._ports_chosen = port is None
        self._started = False
        self.port = port or free_port()
        self.tls = tls
        self.unix_path = os.path.join(self.dir, "redis.sock") if unix else None
        self.user = user
        self.password = password
        self.proc: subprocess.Popen[bytes] | None = None
        self.start()

    @property
    def url(self) -> str:
        auth = ""
        if self.password is not None:
            auth = f"{self.user or ''}:{self.password}@"
        if self.unix_path is not None:
            return f"unix://{auth}{self.unix_path}"
        scheme = "rediss" if self.tls else "redis"
        return f"{scheme}://{auth}127.0.0.1:{self.port}/0"

    def _args(self) -> list[str]:
        args = [REDIS_SERVER, "--save", "", "--appendonly", "no", "--dir", self.dir]
        args += ["--bind", "127.0.0.1", "--protected-mode", "no", "--loglevel", "warning"]
        args += ["--logfile", os.path.join(self.dir, "redis.log")]
        if self.unix_path is not None:
            args += ["--port", "0", "--unixsocket", self.unix_path, "--unixsocketperm", "700"]
        elif self.tls is not None:
            cert, key = self.tls
            args += ["--port", "0", "--tls-port", str(self.port)]
            args += ["--tls-cert-file", cert, "--tls-key-file", key]
            args += ["--tls-ca-cert-file", cert, "--tls-auth-clients", "no"]
        else:
            args += ["--port", str(self.port)]
        if self.user is None and self.password is not None:
            args += ["--requirepass", self.password]
        if self.user is not None:
            args += ["--user", "default", "off"]
            args += ["--user", self.user, "on", f">{self.password}", "~*", "&*", "+@all"]
        return args

    def start(self) -> None:
        for attempt in range(5):
            failure = self._launch()
            if failure is None:
                self._started = True
                return
            taken = "Address already in use" in failure
            if not (taken and self._ports_chosen and not self._started) or attempt == 4:
                raise RuntimeError(f"redis-server ended at start: {failure.strip()[-500:]}")
            self._choose_ports()

    def _choose_ports(self) -> None:
        self.port = free_port()

    def _launch(self) -> str | None:
        """Start the process; None once it listens, else what it logged before it ended."""
        logfile = Path(self.dir, "redis.log")
        logfile.unlink(missing_ok=True)
        self.proc = subprocess.Popen(
            self._args(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.dir
        )
        deadline = time.monotonic() + 30
        while not (self._listening() and self._ours_listening()):
            if self.proc.poll() is not None:
                return logfile.read_text(errors="replace") if logfile.exists() else ""
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("redis-server did not listen within 30 s")
            time.sleep(0.02)
        return None

    def _ours_listening(self) -> bool:
        """Whether the process listening at the port is this one (and not another that took
        the port first)."""
        if self.unix_path is not None or self.proc is None:
            return True
        try:
            import psutil
        except ImportError:  # not among a lean run's tools: the port is trusted
            return True
        try:
            proc = psutil.Process(self.proc.pid)
            conns = getattr(proc, "net_connections", proc.connections)(kind="tcp")
        except psutil.Error:
            return False
        return any(c.status == psutil.CONN_LISTEN and c.laddr.port == self.port for c in conns)

    def _listening(self) -> bool:
        try:
            if self.unix_path is not None:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(self.unix_path)
            else:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
        except OSError:
            return False
        return True

    def kill(self) -> None:
        """End the server at once (SIGKILL): nothing is saved."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(30)

    def stop(self) -> None:
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(30)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(30)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self) -> RedisServer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


class CutProxy:
    """A TCP relay on a free loopback port to `port`, to cut a replica off from Redis:
    `cut()` stops relaying (the connections stay open and hear nothing, as across a
    partition) and `mend()` relays again."""

    def __init__(self, port: int) -> None:
        self.target = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = int(self.listener.getsockname()[1])
        self.open = threading.Event()
        self.open.set()
        self._closed = False
        self._sockets: list[socket.socket] = [self.listener]
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, db: int = 0) -> str:
        return f"redis://127.0.0.1:{self.port}/{db}"

    def cut(self) -> None:
        self.open.clear()

    def mend(self) -> None:
        self.open.set()

    def _accept(self) -> None:
        while not self._closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if not self.open.is_set():
                self._sockets.append(client)  # accepted, never answered
                continue
            upstream = socket.create_connection(("127.0.0.1", self.target))
            self._sockets += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    def _pipe(self, source: socket.socket, sink: socket.socket) -> None:
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if self.open.is_set():
                    sink.sendall(data)
                # else: dropped, as a partition drops it
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self) -> None:
        self._closed = True
        for sock in self._sockets:
            try:
                sock.close()
            except OSError:
                pass

    def __enter__(self) -> CutProxy:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def start_replica(job: dict[str, Any], env: dict[str, str] | None = None) -> subprocess.Popen[str]:
    """A replica (below) in a process of its own, given `job`; `env` is its environment (this
    one's by default). Its answers are JSON lines on its standard output."""
    env = dict(os.environ if env is None else env, PYTHONPATH=str(Path(__file__).parent))
    proc = subprocess.Popen(
        [sys.executable, __file__],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        env=env,
        text=True,
    )
    assert proc.stdin is not None
    proc.stdin.write(json.dumps(job) + "\n")
    proc.stdin.flush()
    return proc


# A first level's lease in the tests: short, so that what waits one out stays quick.
LEASE = 1.0


def serving(
    url: str, systems: list[dict], sessions: list[str], **options: Any
) -> subprocess.Popen[str]:
    """A replica in a process of its own that answers the sessions' tokens for "mirel" again
    and again (from its first level while it holds its lease) until `served()` stops it.
    `options` go to RedisTokens.from_url (lease_ttl LEASE unless given)."""
    options.setdefault("lease_ttl", LEASE)
    job = {"sessions": sessions, "aliases": ["mirel"], "threads": 2}
    proc = start_replica(dict(redis=url, systems=systems, calls=[], loop=job, options=options))
    assert proc.stdout is not None
    ready = json.loads(proc.stdout.readline())
    assert ready["ready"]["first_level_hits"] > 0, ready
    return proc


def served(proc: subprocess.Popen[str]) -> dict[str, Any]:
    """What a replica of `serving()` answered, once stopped: "served" is {session: {jwt:
    [first, last start of a call that received it]}}, "stats" its counters."""
    out, _ = proc.communicate("stop\n", timeout=60)
    assert proc.returncode == 0, out[-2000:]
    result: dict[str, Any] = json.loads(out.splitlines()[-1])
    assert result["failures"] == [], result["failures"]
    return result


# ---------------------------------------------------------------------------------------------
# A replica in a process of its own: `python trevix_redis.py` reads one JSON job on standard
# input and writes one JSON line per answer on standard output.


def _replica(job: dict[str, Any]) -> None:
    from trevix.auth import SessionTokenCache
    from trevix.auth.core.token_manager import TokenManager
    from trevix.auth.shared_cache import RedisTokens
    from trevix_fakes import LeanRegistry, LeanStore

    warnings: list[str] = []
    if job.get("report"):
        # The last line then tells what the replica logged (from its start) and counted.
        import logging

        class Keep(logging.Handler):
            def emit(self, record: logging.LogRecord) -> None:
                warnings.append(record.getMessage())

        logging.getLogger("trevix.auth").addHandler(Keep(logging.WARNING))
    registry = LeanRegistry(*job["systems"])
    manager = TokenManager(LeanStore(None, saving=False), registry)
    # Without "redis" the replica keeps its tokens to itself, as a single process does.
    shared = RedisTokens.from_url(job["redis"], **job.get("options", {})) if job["redis"] else None
    cache = SessionTokenCache(manager, shared=shared)
    out = sys.stdout
    if "loop" in job:
        _loop(cache, job["loop"])
        return
    if job.get("ready"):
        print(json.dumps({"ready": True}), file=out, flush=True)
        sys.stdin.readline()  # go
    lock = threading.Lock()

    def answer(call: list[str]) -> None:
        op, session_id, alias = call
        if op == "forget":
            cache.forget(session_id)
            reply: dict[str, Any] = {"forgot": True}
        else:
            try:
                reply = {"jwt": cache.get_token(session_id, alias)}
            except Exception as exc:
                reply = {"error": f"{type(exc).__name__}: {exc}"}
        reply.update(session=session_id, alias=alias)
        with lock:
            print(json.dumps(reply), file=out, flush=True)

    with ThreadPoolExecutor(job.get("threads", 1)) as pool:
        list(pool.map(answer, job["calls"]))
    if shared is not None:
        shared.close()
    if job.get("report"):
        stats = shared.stats if shared is not None else {}
        print(json.dumps({"report": {"warnings": warnings, "stats": stats}}), file=out, flush=True)


def _loop(cache: Any, job: dict[str, Any]) -> None:
    """Ask for every (session, alias) of `job`, print {"ready": stats} once this replica
    answers all of them from its first level, then ask again and again from `threads` threads until a
    line "stop" arrives; then print, per session, the first and last start of a call
    (time.monotonic(), the same clock in every process) that received each JWT."""
    pairs = [(s, a) for s in job["sessions"] for a in job["aliases"]]
    for session, alias in pairs:
        cache.get_token(session, alias)
    shared = cache.shared
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:  # until a whole round is answered from memory
        before = shared.stats["first_level_hits"]
        for session, alias in pairs:
            cache.get_token(session, alias)
        if shared.stats["first_level_hits"] - before == len(pairs):
            break
        time.sleep(0.01)
    print(json.dumps({"ready": shared.stats}), flush=True)
    stop = threading.Event()
    served: list[dict[str, dict[str, list[float]]]] = []
    failures: list[str] = []

    def ask() -> None:
        mine: dict[str, dict[str, list[float]]] = {}
        served.append(mine)
        while not stop.is_set():
            for session, alias in pairs:
                start = time.monotonic()
                try:
                    jwt = cache.get_token(session, alias)
                except Exception as exc:
                    failures.append(f"{type(exc).__name__}: {exc}")
                    continue
                span = mine.setdefault(session, {}).setdefault(jwt, [start, start])
                span[1] = start

    threads = [threading.Thread(target=ask) for _ in range(job.get("threads", 2))]
    for thread in threads:
        thread.start()
    sys.stdin.readline()  # stop
    stop.set()
    for thread in threads:
        thread.join()
    merged: dict[str, dict[str, list[float]]] = {}
    for mine in served:
        for session, jwts in mine.items():
            for jwt, (first, last) in jwts.items():
                span = merged.setdefault(session, {}).setdefault(jwt, [first, last])
                span[0], span[1] = min(span[0], first), max(span[1], last)
    print(json.dumps({"served": merged, "failures": failures[:5], "stats": shared.stats}))
    shared.close()


if __name__ == "__main__":
    _replica(json.loads(sys.stdin.readline()))


# ---------------------------------------------------------------------------------------------
# Something else on the Redis port, for what a real redis-server never does.


class NotRedis:
    """A TCP server on 127.0.0.1 that reads whatever a client sends and answers each chunk it
    reads with `reply` (RESP bytes), sent `byte_every` seconds apart byte by byte when given."""

    def __init__(self, reply: bytes, byte_every: float | None = None) -> None:
        self.reply = reply
        self.byte_every = byte_every
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.url = f"redis://127.0.0.1:{self.port}/0"
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        self._listener.settimeout(0.1)
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                continue
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn: socket.socket) -> None:
        with conn:
            conn.settimeout(0.2)
            while not self._stop.is_set():
                try:
                    if not conn.recv(65536):
                        return
                    if self.byte_every is None:
                        conn.sendall(self.reply)
                        continue
                    for i in range(len(self.reply)):
                        if self._stop.wait(self.byte_every):
                            return
                        conn.sendall(self.reply[i : i + 1])
                except TimeoutError:
                    continue
                except OSError:
                    return

    def __enter__(self) -> NotRedis:
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._listener.close()
        self._thread.join(5)


# ---------------------------------------------------------------------------------------------
# A Redis Cluster of real redis-server processes.


def _cli_of(server: str | None) -> str | None:
    """The command-line client that comes with `server`: valkey-cli beside valkey-server,
    redis-cli beside redis-server (in the server's folder first, else on PATH)."""
    if server is None:
        return None
    folder, name = os.path.split(server)
    cli = name[: -len("server")] + "cli" if name.endswith("-server") else "redis-cli"
    return shutil.which(os.path.join(folder, cli)) or shutil.which(cli)


# It makes the cluster and drives it (failovers, DEBUG SLEEP): a client of the server's own
# make, which knows that server's cluster commands.
REDIS_CLI = _cli_of(REDIS_SERVER)


class ClusterNode(RedisServer):
    """One redis-server of a cluster (cluster mode on, its own nodes.conf)."""

    def _args(self) -> list[str]:
        return super()._args() + [
            "--cluster-enabled",
            "yes",
            "--cluster-config-file",
            os.path.join(self.dir, "nodes.conf"),
            "--cluster-node-timeout",
            str(CLUSTER_NODE_TIMEOUT_MS),
            # The bus on a free port of its own (by default port + 10000, which may be taken
            # or out of range).
            "--cluster-port",
            str(self.bus_port),
            "--enable-debug-command",
            "local",  # DEBUG SLEEP: a primary that hangs
            # A replica that never synchronised cannot take over: no wait before the copy.
            "--repl-diskless-sync-delay",
            "0",
        ]

    def start(self) -> None:
        self.bus_port = getattr(self, "bus_port", None) or free_port()
        super().start()

    def _choose_ports(self) -> None:
        self.port, self.bus_port = free_port(), free_port()


# How long a primary may stay silent before its replica takes over (milliseconds).
CLUSTER_NODE_TIMEOUT_MS = 1000


class RedisCluster:
    """`primaries` primaries, each with `replicas_each` replicas, on free loopback ports, made
    into one cluster by `REDIS_CLI --cluster create`. `url` reaches any node of it."""

    def __init__(self, primaries: int = 3, replicas_each: int = 1) -> None:
        if REDIS_CLI is None:
            raise RuntimeError(f"no command-line client beside {REDIS_SERVER}")
        self.nodes: list[ClusterNode] = []
        for attempt in range(2):
            try:
                for _ in range(primaries * (1 + replicas_each)):
                    self.nodes.append(ClusterNode())
                addresses = [f"127.0.0.1:{node.port}" for node in self.nodes]
                made = subprocess.run(
                    [REDIS_CLI, "--cluster", "create", *addresses]
                    + ["--cluster-replicas", str(replicas_each), "--cluster-yes"],
                    capture_output=True,
                    text=True,
                    timeout=60,
                )
                if made.returncode != 0:
                    said = (made.stdout + made.stderr).strip()[-1500:]
                    raise RuntimeError(f"{REDIS_CLI} --cluster create failed: {said}")
                self.wait_healthy()
                return
            except RuntimeError:
                # Nodes on ports another test took from under them cannot form a cluster:
                # made once more, on fresh ports, before the test is given up.
                self.stop()
                self.nodes = []
                if attempt == 1:
                    raise
            except BaseException:
                self.stop()
                raise

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.nodes[0].port}/0"

    def cli(self, node: ClusterNode, *args: str) -> str:
        done = subprocess.run(
            [REDIS_CLI, "-p", str(node.port), *args],
            capture_output=True,
            text=True,
            timeout=30,
        )
        return done.stdout

    def living(self) -> list[ClusterNode]:
        return [n for n in self.nodes if n.proc is not None and n.proc.poll() is None]

    def primaries(self) -> list[ClusterNode]:
        return [n for n in self.living() if "role:master" in self.cli(n, "INFO", "replication")]

    def primary_of(self, key: str) -> ClusterNode:
        slot = int(self.cli(self.living()[0], "CLUSTER", "KEYSLOT", key).strip())
        for node in self.primaries():
            for line in self.cli(node, "CLUSTER", "NODES").splitlines():
                fields = line.split()
                if "myself" not in fields[2]:
                    continue
                for span in fields[8:]:
                    low, _, high = span.partition("-")
                    if low.isdigit() and int(low) <= slot <= int(high or low):
                        return node
        raise LookupError(f"no primary serves slot {slot}")

    def wait_healthy(self, timeout: float = 60) -> None:
        """Until every living node says the cluster is ok, every slot has a primary and every
        replica has its primary's copy."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            states = [self.cli(n, "CLUSTER", "INFO") for n in self.living()]
            links = [self.cli(n, "INFO", "replication") for n in self.living()]
            if all(
                "cluster_state:ok" in s and "cluster_slots_ok:16384" in s for s in states
            ) and all("role:master" in r or "master_link_status:up" in r for r in links):
                return
            time.sleep(0.1)
        raise RuntimeError("the cluster did not become healthy")

    def replica_of(self, node: ClusterNode) -> ClusterNode:
        me = self.cli(node, "CLUSTER", "MYID").strip()
        for line in self.cli(node, "CLUSTER", "NODES").splitlines():
            fields = line.split()
            if fields[3] == me:
                port = int(fields[1].split("@")[0].rsplit(":", 1)[1])
                return next(n for n in self.nodes if n.port == port)
        raise LookupError("the primary has no replica")

    def hand_over(self, node: ClusterNode) -> None:
        """`CLUSTER FAILOVER` on a replica of `node`, a primary: it takes over, nothing lost."""
        replica = self.replica_of(node)
        self.cli(replica, "CLUSTER", "FAILOVER")
        self._taken_over(lambda: "role:master" in self.cli(replica, "INFO", "replication"))

    def hang(self, node: ClusterNode) -> None:
        """`DEBUG SLEEP` of `node`, a primary, longer than the cluster's node timeout: its
        replica takes over, and it comes back as a replica."""
        replica = self.replica_of(node)
        assert REDIS_CLI is not None
        sleeping = subprocess.Popen(
            [
                REDIS_CLI,
                "-p",
                str(node.port),
                "DEBUG",
                "SLEEP",
                str(4 * CLUSTER_NODE_TIMEOUT_MS / 1000),
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self._taken_over(lambda: "role:master" in self.cli(replica, "INFO", "replication"))
        sleeping.wait(60)
        self.wait_healthy()

    def kill(self, node: ClusterNode) -> None:
        """`kill -9` of `node`, a primary, and wait until one of its replicas took over."""
        node.kill()
        self._taken_over(lambda: len(self.primaries()) == 3)

    def _taken_over(self, done: Callable[[], bool]) -> None:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            states = [self.cli(n, "CLUSTER", "INFO") for n in self.living()]
            if all("cluster_state:fail" not in s for s in states) and done():
                self.wait_healthy()
                return
            time.sleep(0.1)
        raise RuntimeError("no replica took over within 60 s")

    def stop(self) -> None:
        # All told at once: a primary waits for its replicas at shutdown, and one after the
        # other those waits would add up.
        for node in self.living():
            assert node.proc is not None
            node.proc.terminate()
        for node in self.nodes:
            node.stop()

    def __enter__(self) -> RedisCluster:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

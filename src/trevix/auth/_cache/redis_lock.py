"""The exchange lock in Redis: one replica exchanges for a (session, system) while the others
wait, woken when it ends.

The lock is a key set with NX and an expiry, holding a random owner token; only the owner
renews or releases it (the scripts compare the token first), and releasing publishes the
lock's name on a channel that every replica's listener reads, so that its waiters look again
at once. A holder that dies frees the lock once it expires.
"""

from __future__ import annotations

import secrets
import threading
from typing import Any

__all__ = ["ExchangeLock"]


def ms(seconds: float) -> int:
    """Milliseconds for a Redis expiry: at least 1."""
    return max(1, int(seconds * 1000))


class ExchangeLock:
    """The exchange locks one process takes in Redis, their renewal, and the waking of their
    waiters. `errors` are the exceptions that mean "Redis failed"."""

    # Taken when free; also when what holds the name never expires, which no lock of ours
    # does (something else wrote it): waiting for it would last for good.
    LUA_ACQUIRE = """
if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 1 end
if redis.call('PTTL', KEYS[1]) == -1 then
  redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
  return 1
end
return 0
"""
    LUA_RELEASE = """
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('DEL', KEYS[1])
  redis.call('PUBLISH', ARGV[2], KEYS[1])
  return 1
end
return 0
"""
    LUA_RENEW = """
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end
return 0
"""

    def __init__(
        self,
        client: Any,
        channel: str,
        ttl: float,
        errors: tuple[type[BaseException], ...],
        retry_interval: float,
    ) -> None:
        self.client = client
        self.channel = channel
        self.ttl = ttl
        self._errors = errors
        self._retry_interval = retry_interval
        self._acquire = client.register_script(self.LUA_ACQUIRE)
        self._release = client.register_script(self.LUA_RELEASE)
        self._renew = client.register_script(self.LUA_RENEW)
        self.reset()

    def reset(self) -> None:
        """A fresh state (also in a forked child: the threads and the locks this process held
        stay with the parent)."""
        self._lock = threading.Lock()
        self._held: dict[str, str] = {}  # name -> owner token
        self._waiting: dict[str, list[threading.Event]] = {}
        self.subscribed = threading.Event()
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []
        self._closed = False

    # taking and giving back ---------------------------------------------------------------

    def acquire(self, name: str) -> tuple[str | None, threading.Event]:
        """(the owner token when this process took the lock, else None; an event set when
        the lock is released anywhere). The event is watched before the attempt, so a
        release in between still wakes the caller; give it back with `unwatch`."""
        self.start()
        owner = secrets.token_hex(16)
        event = self.watch(name)
        try:
            taken = self._acquire(keys=[name], args=[owner, ms(self.ttl)]) == 1
        except BaseException:
            self.unwatch(name, event)
            raise
        if not taken:
            return None, event
        self.unwatch(name, event)
        with self._lock:
            self._held[name] = owner
        return owner, event

    def release(self, name: str, owner: str, *, answering: bool = True) -> None:
        """Give the lock back and wake its waiters everywhere. Without `answering` (Redis
        failed during the exchange) it is only forgotten here: it frees itself after its
        expiry, and a second time-out is spared. Raises what the client raises."""
        with self._lock:
            self._held.pop(name, None)
        if answering:
            self._release(keys=[name], args=[owner, self.channel])

    # waking --------------------------------------------------------------------------------

    def watch(self, name: str) -> threading.Event:
        event = threading.Event()
        with self._lock:
            self._waiting.setdefault(name, []).append(event)
        return event

    def unwatch(self, name: str, event: threading.Event) -> None:
        with self._lock:
            events = self._waiting.get(name)
            if events is not None:
                events.remove(event)
                if not events:
                    del self._waiting[name]

    def _wake(self, data: Any) -> None:
        name = data.decode("utf-8", "replace") if isinstance(data, bytes) else str(data)
        with self._lock:
            events = list(self._waiting.get(name, ()))
        for event in events:
            event.set()

    # the threads ---------------------------------------------------------------------------

    def start(self) -> None:
        """Start the listener and the renewer of this process, once."""
        if self._threads:
            return
        with self._lock:
            if self._threads or self._closed:
                return
            self._threads = [
                threading.Thread(target=self._listen, name="trevix-cache-wake", daemon=True),
                threading.Thread(target=self._renew_held, name="trevix-cache-renew", daemon=True),
            ]
            threads = list(self._threads)
        for thread in threads:
            thread.start()

    def stop(self, timeout: float) -> None:
        with self._lock:
            self._closed = True
            threads, self._threads = self._threads, []
        self._stop.set()
        for thread in threads:
            thread.join(timeout)

    def _listen(self) -> None:
        """Wake the waiters of each lock released anywhere (one subscription per process)."""
        while not self._stop.is_set():
            pubsub = None
            try:
                pubsub = self.client.pubsub(ignore_subscribe_messages=True)
                pubsub.subscribe(self.channel)
                self.subscribed.set()
                while not self._stop.is_set():
                    message = pubsub.get_message(timeout=0.5)
                    if message is not None and message.get("type") == "message":
                        self._wake(message["data"])
            except self._errors:
                self.subscribed.clear()
                self._stop.wait(self._retry_interval)
            finally:
                self.subscribed.clear()
                if pubsub is not None:
                    try:
                        pubsub.close()
                    except self._errors:
                        pass

    def _renew_held(self) -> None:
        """Keep the locks of this process's exchanges alive while they run."""
        while not self._stop.wait(self.ttl / 3):
            with self._lock:
                held = list(self._held.items())
            for name, owner in held:
                try:
                    self._renew(keys=[name], args=[owner, ms(self.ttl)])
                except self._errors:
                    break  # lost or unreachable: at most one more exchange elsewhere

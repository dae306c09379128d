"""What the session cache counts and times, through OpenTelemetry's metrics API (the `otel`
extra). Without the API installed, or with it but no SDK configured, each call below is one
call to an object that does nothing.

Hits and misses, counted on every lookup of the in-process cache, are tallied in plain
integers that an observable counter reports when the SDK collects (an SDK counter's `add`
would cost more than the lookup itself); a race between threads may lose an increment there.
Everything else is an ordinary counter or histogram.

The instruments are made once, at import, from the API's global meter: the API hands out
proxies that start recording once a program installs a MeterProvider, also later. No
attribute ever holds a session id, a digest, an alias or a token: only the few fixed words
below, so that the series stay few and say nothing about any user.

    trevix.session_cache.hits              counter    level: first_level | redis | memory | outage
    trevix.session_cache.misses            counter    backend: redis | memory | outage
    trevix.session_cache.exchanges         counter    outcome: ok | refused | failed | refused_remembered
    trevix.session_cache.refresh_ahead     counter    outcome: ok | failed | refused | skipped
    trevix.session_cache.lock_waits        counter    (a call waited for another replica's exchange)
    trevix.session_cache.outages           counter    transition: down | up
    trevix.session_cache.refused_seals     counter    reason: invalid | unknown_key
    trevix.session_cache.lookup.duration   histogram  s, backend: redis
    trevix.session_cache.exchange.duration histogram  s, outcome: ok | refused | failed
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable, Mapping
from typing import Any

from trevix.auth._cache.refused import refusal

__all__ = [
    "METER",
    "exchanged",
    "hit",
    "lock_wait",
    "lookup_took",
    "lookups_timed",
    "miss",
    "outage",
    "prometheus_text",
    "refresh_ahead",
    "refusal_remembered",
    "refused_seal",
]

METER = "trevix.auth.session_cache"


class _Nothing:
    """An instrument when the API is not installed."""

    _real_instrument = None  # records nothing, as the API's stand-in before an SDK is set

    def add(self, amount: float, attributes: Any = None) -> None:
        pass

    def record(self, amount: float, attributes: Any = None) -> None:
        pass


def _instruments() -> dict[str, Any]:
    names = {
        "exchanges": "Token-endpoint exchanges, by outcome",
        "refresh_ahead": "Background refreshes of tokens still valid, by outcome",
        "lock_waits": "Calls that waited for another replica's exchange",
        "outages": "Transitions of this replica between Redis up and down",
        "refused_seals": "Stored values refused (altered, copied, or under a secret not held)",
    }
    try:
        from opentelemetry import metrics
    except ImportError:
        return dict.fromkeys([*names, "lookup", "exchange"], _Nothing())
    meter = metrics.get_meter(METER)
    for name, text, tallies, attributes in (
        ("hits", "Lookups answered from a cache level", _HIT_TALLIES, _LEVELS),
        ("misses", "Lookups that found no valid token", _MISS_TALLIES, _BACKENDS),
    ):
        meter.create_observable_counter(
            f"trevix.session_cache.{name}",
            callbacks=[_observer(metrics.Observation, tallies, attributes)],
            description=text,
        )
    made: dict[str, Any] = {
        name: meter.create_counter(f"trevix.session_cache.{name}", description=text)
        for name, text in names.items()
    }
    made["lookup"] = _histogram(meter, "lookup", "Lookups in Redis")
    made["exchange"] = _histogram(meter, "exchange", "Token-endpoint exchanges")
    return made


# Seconds, from a Redis round trip on loopback to an exchange near its HTTP time-out.
BUCKETS: tuple[float, ...] = (0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025)
BUCKETS += (0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0)


def _histogram(meter: Any, name: str, text: str) -> Any:
    full = f"trevix.session_cache.{name}.duration"
    try:
        return meter.create_histogram(
            full, unit="s", description=text, explicit_bucket_boundaries_advisory=BUCKETS
        )
    except TypeError:  # an API older than the advice: the SDK's own buckets
        return meter.create_histogram(full, unit="s", description=text)


class _Tally:
    __slots__ = ("n",)

    def __init__(self) -> None:
        self.n = 0


def _observer(
    observation: Any, tallies: dict[str, _Tally], attributes: dict[str, dict[str, str]]
) -> Callable[[Any], list[Any]]:
    def observe(options: Any) -> list[Any]:
        return [observation(tally.n, attributes[name]) for name, tally in tallies.items()]

    return observe


# Every attribute set there is, made once.
_LEVELS = {name: {"level": name} for name in ("first_level", "redis", "memory", "outage")}
_BACKENDS = {name: {"backend": name} for name in ("redis", "memory", "outage")}
_HIT_TALLIES = {name: _Tally() for name in _LEVELS}
_MISS_TALLIES = {name: _Tally() for name in _BACKENDS}
_OUTCOMES = {
    name: {"outcome": name} for name in ("ok", "refused", "failed", "refused_remembered", "skipped")
}
_TRANSITIONS = {name: {"transition": name} for name in ("down", "up")}
_REASONS = {name: {"reason": name} for name in ("invalid", "unknown_key")}

_made = _instruments()
_EXCHANGES, _REFRESH = _made["exchanges"], _made["refresh_ahead"]
_WAITS, _OUTAGES, _SEALS = _made["lock_waits"], _made["outages"], _made["refused_seals"]
_LOOKUP, _EXCHANGE = _made["lookup"], _made["exchange"]


def hit(level: str) -> None:
    _HIT_TALLIES[level].n += 1


def miss(backend: str) -> None:
    _MISS_TALLIES[backend].n += 1


def lookups_timed() -> bool:
    """Whether a lookup's time would be recorded now: not before an SDK is configured, when
    the API's instrument stands in for one (its real one unmade), so that a hit spends no
    clock reads on a measure nobody keeps."""
    return getattr(_LOOKUP, "_real_instrument", _LOOKUP) is not None


def lookup_took(seconds: float) -> None:
    _LOOKUP.record(seconds, _BACKENDS["redis"])


def lock_wait() -> None:
    _WAITS.add(1)


def outage(transition: str) -> None:
    _OUTAGES.add(1, _TRANSITIONS[transition])


def refused_seal(reason: str) -> None:
    _SEALS.add(1, _REASONS[reason])


def refresh_ahead(outcome: str) -> None:
    _REFRESH.add(1, _OUTCOMES[outcome])


def refusal_remembered() -> None:
    _EXCHANGES.add(1, _OUTCOMES["refused_remembered"])


def exchanged(fetch: Callable[[], str]) -> str:
    """`fetch()`, counted and timed by outcome."""
    started = time.perf_counter()
    outcome = "failed"
    try:
        jwt = fetch()
        outcome = "ok"
        return jwt
    except Exception as exc:
        if refusal(exc) is not None:
            outcome = "refused"
        raise
    finally:
        attributes = _OUTCOMES[outcome]
        _EXCHANGES.add(1, attributes)
        _EXCHANGE.record(time.perf_counter() - started, attributes)


# ---------------------------------------------------------------------------------------------
# Prometheus's text format, for a server that shows its metrics at /metrics


def prometheus_text(reader: Any) -> str:
    """The metrics an OpenTelemetry SDK reader holds (e.g. `InMemoryMetricReader`, cumulative)
    in Prometheus's text exposition format: counters as `<name>_total`, histograms as
    `_bucket`, `_sum` and `_count`; names with `.` turned into `_`, and seconds named so."""
    data = reader.get_metrics_data()
    lines: list[str] = []
    for resource in getattr(data, "resource_metrics", None) or ():
        for scope in resource.scope_metrics:
            for metric in scope.metrics:
                lines += _metric_lines(metric)
    return "\n".join(lines) + ("\n" if lines else "")


def _name(metric: Any) -> str:
    name = "".join(c if c.isalnum() else "_" for c in metric.name)
    if metric.unit == "s" and not name.endswith("_seconds"):
        name += "_seconds"
    return name


def _labels(attributes: Mapping[str, Any], extra: tuple[str, str] | None = None) -> str:
    pairs = [(str(k), str(v)) for k, v in sorted(attributes.items())]
    if extra is not None:
        pairs.append(extra)
    if not pairs:
        return ""
    text = ",".join(
        f'{"".join(c if c.isalnum() else "_" for c in k)}="{_escape(v)}"' for k, v in pairs
    )
    return "{" + text + "}"


def _escape(value: str) -> str:
    return value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def _number(value: float) -> str:
    if math.isinf(value):
        return "+Inf" if value > 0 else "-Inf"
    return repr(float(value)) if isinstance(value, float) else str(value)


def _metric_lines(metric: Any) -> list[str]:
    name = _name(metric)
    points = list(getattr(metric.data, "data_points", ()))
    help_line = f"# HELP {name} {_escape(metric.description or metric.name)}"
    if hasattr(metric.data, "is_monotonic"):  # a sum: a counter when monotonic
        kind = "counter" if metric.data.is_monotonic else "gauge"
        if kind == "counter":
            name += "_total"
        lines = [f"# HELP {name} {_escape(metric.description or metric.name)}"]
        lines.append(f"# TYPE {name} {kind}")
        lines += [f"{name}{_labels(p.attributes)} {_number(p.value)}" for p in points]
        return lines
    if points and hasattr(points[0], "bucket_counts"):
        lines = [help_line, f"# TYPE {name} histogram"]
        for p in points:
            running = 0
            for bound, count in zip([*p.explicit_bounds, math.inf], p.bucket_counts):
                running += count
                labels = _labels(p.attributes, ("le", _number(float(bound))))
                lines.append(f"{name}_bucket{labels} {running}")
            lines.append(f"{name}_sum{_labels(p.attributes)} {_number(p.sum)}")
            lines.append(f"{name}_count{_labels(p.attributes)} {p.count}")
        return lines
    lines = [help_line, f"# TYPE {name} gauge"]
    lines += [f"{name}{_labels(p.attributes)} {_number(p.value)}" for p in points]
    return lines

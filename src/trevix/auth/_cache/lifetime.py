"""The one rule for how long a fetched JWT may be kept and served: until its own `exp`, capped
at MAX_JWT_TTL seconds from when it was fetched (as the token manager caps every stored token),
and only while the manager's own rule calls it "valid"."""

from __future__ import annotations

import base64
import importlib
import json
import math
import sys
import time
from datetime import datetime, timezone
from functools import lru_cache
from types import ModuleType

__all__ = ["LATEST", "Lifetime", "jwt_expiry", "jwt_instant", "token_module"]

# The last instant a datetime can hold: a later end of lifetime is cut to it.
LATEST = datetime.max.replace(tzinfo=timezone.utc).timestamp()


def jwt_expiry(jwt: object) -> float | None:
    """The `exp` claim of a compact JWT as epoch seconds (the signature is not checked), or
    None when the token is not a JWT or has no usable `exp`."""
    return jwt_instant(jwt, "exp")


def jwt_instant(jwt: object, claim: str) -> float | None:
    """A claim of a compact JWT that holds epoch seconds (`exp`, `iat`), unchecked; None when
    the token is not a JWT or the claim no finite number."""
    if type(jwt) is not str:
        return None
    parts = jwt.split(".")
    if len(parts) != 3:
        return None
    try:
        claims = json.loads(base64.urlsafe_b64decode(parts[1] + "=" * (-len(parts[1]) % 4)))
        value = claims[claim]
        if type(value) not in (int, float):
            return None
        number = float(value)
    except (ValueError, TypeError, KeyError, OverflowError):
        return None
    return number if math.isfinite(number) else None


def token_module(manager: object) -> ModuleType:
    """The module that defines the manager's TokenManager class (the manager may be an instance
    of a subclass): its settings rule the tokens of that manager."""
    for cls in type(manager).__mro__:
        module = sys.modules.get(cls.__module__)
        if module is not None and getattr(module, "TokenManager", None) is cls:
            return module
    # A stand-in that is no TokenManager of any loaded module: the native module's settings.
    return importlib.import_module("trevix.auth.core.token_manager")


@lru_cache(maxsize=4096)  # the same few expiries are judged again on every hit
def iso(expires: float) -> str | None:
    """`expires` as the ISO text of a token record, or None when no datetime can hold it."""
    try:
        return datetime.fromtimestamp(expires, timezone.utc).isoformat()
    except (OverflowError, OSError, ValueError):
        return None


class Lifetime:
    """The keep-until rule for the tokens of one manager. Every setting is read again at each
    use, so a changed MAX_JWT_TTL or REFRESH_THRESHOLD rules the next call; a setting that is
    not a finite number keeps nothing (a cap) or treats the threshold as none."""

    __slots__ = ("manager", "_module")

    def __init__(self, manager: object) -> None:
        self.manager = manager
        self._module = token_module(manager)

    def end(self, jwt: str) -> float | None:
        """Epoch seconds at which `jwt`'s kept lifetime ends: its `exp`, capped at MAX_JWT_TTL
        from now; None when it is not to be kept at all (no usable `exp` or cap, or not valid
        by the manager's rule already)."""
        exp = jwt_expiry(jwt)
        ttl: object = getattr(self._module, "MAX_JWT_TTL", None)
        if exp is None or (type(ttl) is not int and type(ttl) is not float):
            return None
        try:
            cap = time.time() + ttl
        except OverflowError:  # an integer too large for a float: no cap in practice
            cap = math.inf
        if math.isnan(cap):
            return None
        expires = min(exp, cap, LATEST)
        return expires if self.valid(jwt, expires) else None

    def valid(self, jwt: str, expires: float) -> bool:
        """The manager's own rule: token state "valid" for a record of `jwt` ending at
        `expires`."""
        expires_at = iso(expires)
        return expires_at is not None and self.valid_at(jwt, expires_at)

    def valid_at(self, jwt: str, expires_at: str) -> bool:
        """`valid` for an end already written as the ISO text of a token record."""
        record = {"jwt": jwt, "expires_at": expires_at}
        return bool(self.manager.token_status(record) == "valid")  # type: ignore[attr-defined]

    def threshold(self) -> float:
        """REFRESH_THRESHOLD: how long before its end a token leaves state "valid"; 0 for a
        setting that is no finite, non-negative number."""
        value: object = getattr(self._module, "REFRESH_THRESHOLD", 300)
        if type(value) is not int and type(value) is not float:
            return 300.0
        try:
            number = float(value)
        except OverflowError:
            return 0.0
        return number if math.isfinite(number) and number >= 0 else 0.0

    def seconds_valid(self, expires: float) -> float:
        """Seconds from now until a token ending at `expires` leaves state "valid": how long a
        store may keep it."""
        return expires - self.threshold() - time.time()

"""The development server (trevix.devserver) as the tests of the session caches use it: the
registry entries of its systems, the exchanges it has answered, whose token a JWT is."""

from __future__ import annotations

from collections.abc import Iterable

from trevix.devserver import TOKEN_ENDPOINT, DevServer, decode_jwt

SYSTEMS = ["mirel", "vantor", "ledger", "orbit"]


def dev_systems(dev: DevServer, aliases: Iterable[str] = SYSTEMS) -> list[dict]:
    """A registry's entries for `aliases`, each alias its own system key, served by `dev`."""
    return [
        {"alias": a, "system_key": a, "url": dev.system_url(a), "token_endpoint": TOKEN_ENDPOINT}
        for a in aliases
    ]


def exchanges(dev: DevServer) -> int:
    """How many token exchanges `dev` has answered, for every system."""
    return sum(dev.stats()["requests"].values())


def owner(dev: DevServer, jwt: str) -> tuple[str, str]:
    """(user, system) of a JWT that `dev` signed."""
    claims = decode_jwt(jwt, dev.key)
    return claims["sub"], claims["aud"]

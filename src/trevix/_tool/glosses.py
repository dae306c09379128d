"""Short English glosses of the token manager's messages, which stay as the module words them.

Every message the module can produce has one of the shapes below; some carry a system (its key,
or the alias in the stateless mode), a status code or the text of a failure. ``gloss(text)``
gives the English line for a message of a known shape and None for any other text.
"""

from __future__ import annotations

import re
from collections.abc import Callable

__all__ = ["gloss", "refused_session"]

Gloss = Callable[["re.Match[str]", str], str]


def _fetch_rejected(match: re.Match[str], endpoint: str) -> str:
    where = endpoint or "the token endpoint"
    return f"no JWT for {match['subject']}: {where} answered HTTP {match['status']}"


def _fetch_failed(match: re.Match[str], endpoint: str) -> str:
    where = endpoint or "the token endpoint"
    return f"no JWT for {match['subject']}: {where} could not be asked or gave no usable reply"


def _refresh_failed(match: re.Match[str], endpoint: str) -> str:
    inner = gloss(match["reason"], endpoint)
    return f"failed: {inner}" if inner else "failed"


# (the message's shape, its gloss); the shapes are the module's texts with their fields as
# groups, and the first that matches wins.
_SHAPES: list[tuple[re.Pattern[str], Gloss]] = [
    (
        re.compile(re.escape("未登录，请运行: trevix auth login")),
        lambda m, e: "not logged in: run 'trevix auth login'",
    ),
    (
        re.compile(re.escape("登录已过期，请重新运行: trevix auth login")),
        lambda m, e: "the login session has expired: run 'trevix auth login' again",
    ),
    (re.compile(r"获取 (?P<subject>.*?) JWT 失败: (?P<status>\d+)", re.S), _fetch_rejected),
    (re.compile(r"获取 (?P<subject>.*?) JWT 异常: (?P<detail>.*)", re.S), _fetch_failed),
    (re.compile(r"失败: (?P<reason>.*)", re.S), _refresh_failed),
]

_REFUSED = re.compile(r"(?:失败: )?获取 .*? JWT 失败: (?:401|403)", re.S)


def gloss(text: str, endpoint: str = "") -> str | None:
    """The English gloss of the module's message ``text``, or None when it is not one.
    ``endpoint``, where known, names the token endpoint that a fetch failure asked."""
    for shape, make in _SHAPES:
        match = shape.fullmatch(text)
        if match is not None:
            return make(match, endpoint)
    return None


def refused_session(text: str) -> bool:
    """Whether ``text`` reports a token endpoint that refused the login session (401, 403)."""
    return _REFUSED.fullmatch(text) is not None

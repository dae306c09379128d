"""The texts of `texts.py` against both the native module and the pure-Python twin.

The other tests take their texts from `texts.py`; here each text is read back from each module:
the documentation texts and the callables table by introspection, the messages by making each
one happen.
"""

from __future__ import annotations

import inspect
import sys

import pytest

import texts
from trevix.auth.exceptions import NotAuthenticatedError, TokenFetchError
from trevix_memory import MemoryRegistry, make_session


def same_doc(module_kind, actual, expected):
    """3.13's compiler strips the indentation of docstrings written in Python; the native
    module's text is the exact one on every version."""
    if module_kind == "twin" and sys.version_info >= (3, 13) and expected is not None:
        return actual is not None and inspect.cleandoc(actual) == inspect.cleandoc(expected)
    return actual == expected


def test_module_and_class_documentation(tm_module, module_kind):
    assert tm_module.__doc__ == texts.MODULE_DOC
    assert len(texts.MODULE_DOC.split("\n")) == 10  # nine lines, each ended by a line feed
    assert tm_module.TokenManager.__doc__ == texts.CLASS_DOC


def test_the_class_has_the_methods_of_the_table_in_order(tm_module):
    own = [n for n in vars(tm_module.TokenManager) if not (n.startswith("__") and n != "__init__")]
    assert own == texts.METHOD_NAMES


@pytest.mark.parametrize(
    ("name", "params", "annotations", "doc"), texts.CALLABLES, ids=[c[0] for c in texts.CALLABLES]
)
def test_callables_table(tm_module, module_kind, name, params, annotations, doc):
    f = texts.get_callable(tm_module, name)
    assert f.__name__ == name
    assert same_doc(module_kind, f.__doc__, doc), (f.__doc__, doc)
    assert list(inspect.signature(f).parameters) == list(params)
    assert f.__annotations__ == annotations
    assert list(f.__annotations__) == list(annotations)


def test_documentation_line_counts():
    assert len(texts.GET_TOKEN_BY_SESSION_DOC.split("\n")) == 15
    assert len(texts.INIT_DOC.split("\n")) == 5


# ---------------------------------------------------------------------------
# Messages, each made to happen


@pytest.mark.parametrize(
    ("document", "expected"),
    [
        (None, texts.NOT_LOGGED_IN),
        (make_session(expires_in=-60), texts.SESSION_EXPIRED),
    ],
    ids=["not-logged-in", "session-expired"],
)
def test_session_messages(tm_module, make_store, document, expected):
    with pytest.raises(NotAuthenticatedError) as info:
        tm_module.TokenManager(make_store(document), None).get_session_id()
    assert info.value.args == (expected,)


def test_fetch_messages(tm, system, token_server):
    key = system["system_key"]
    token_server.reply("/mirel/token", status=401)
    with pytest.raises(TokenFetchError) as info:
        tm.refresh_token("mirel")
    assert info.value.args == (texts.fetch_failed(key, 401),)

    token_server.reply("/mirel/token", body={"jwt": None})
    with pytest.raises(TokenFetchError) as info:
        tm.refresh_token("mirel")
    assert info.value.args == (texts.fetch_error(key, texts.not_text("NoneType")),)

    assert tm.refresh_all() == {
        "mirel": texts.refresh_failed(texts.fetch_error(key, texts.not_text("NoneType")))
    }


def test_stateless_messages_name_the_alias(tm_module, store, system, token_server):
    tm = tm_module.TokenManager(store, MemoryRegistry([system]))
    token_server.reply("/mirel/token", status=503)
    with pytest.raises(TokenFetchError) as info:
        tm.get_token_by_session("s", "mirel")
    assert info.value.args == (texts.fetch_failed("mirel", 503),)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda tm: tm.get_token(None), texts.wrong_argument("alias", "str", "NoneType")),
        (lambda tm: tm.token_status([]), texts.wrong_argument("token_data", "dict", "list")),
        (lambda tm: tm.get_token_by_session("s", 1), texts.wrong_argument("alias", "str", "int")),
    ],
    ids=["get_token", "token_status", "get_token_by_session"],
)
def test_argument_type_messages(tm, call, message):
    with pytest.raises(TypeError) as info:
        call(tm)
    assert str(info.value) == message

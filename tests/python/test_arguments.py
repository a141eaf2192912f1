"""Argument binding and argument kinds: every bad call gets its exception."""
import pytest

import zorbel

from conftest import node_id

ID = node_id(1)


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((), {}, TypeError, "Client.__new__() missing 1 required positional argument: 'uri'"),
    ((5,), {}, TypeError, "argument 'uri': 'int' object cannot be converted to 'str'"),
    (("memory://a", 1, 2), {}, TypeError,
     "Client.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (("memory://a",), {"bogus": 1}, TypeError,
     "Client.__new__() got an unexpected keyword argument 'bogus'"),
    (("memory://a",), {"uri": "memory://b"}, TypeError,
     "Client.__new__() got multiple values for argument 'uri'"),
    (("memory://a", -1), {}, OverflowError, None),
    (("memory://a", 2**64), {}, OverflowError, None),
    (("memory://a", 1.5), {}, TypeError, "argument 'cache_bytes': "),
    (("bogus://x",), {}, ValueError, "unsupported URI scheme 'bogus://x'"),
    (("memory://\ud800",), {}, UnicodeEncodeError, None),
])
def test_constructor_rejects(args, kwargs, exc, text):
    with pytest.raises(exc) as e:
        zorbel.Client(*args, **kwargs)
    assert type(e.value) is exc
    if text is not None:
        assert str(e.value).startswith(text)


@pytest.mark.parametrize("kwargs", [{}, {"cache_bytes": None}, {"cache_bytes": 0}, {"cache_bytes": True}])
def test_constructor_accepts(kwargs):
    c = zorbel.Client(uri="memory://acme", **kwargs)
    assert c.cache_stats() == (0, 0, 0, 0)


@pytest.mark.parametrize("call, exc, text", [
    (lambda c: c.upsert_node("L"), TypeError,
     "Client.upsert_node() missing 2 required positional arguments: 'id' and 'properties'"),
    (lambda c: c.upsert_node("L", ID, {}, 4), TypeError,
     "Client.upsert_node() takes 3 positional arguments but 4 were given"),
    (lambda c: c.upsert_node("L", ID, {}, label="x"), TypeError,
     "Client.upsert_node() got multiple values for argument 'label'"),
    (lambda c: c.upsert_node(label="L", id=ID, properties={}, x=1), TypeError,
     "Client.upsert_node() got an unexpected keyword argument 'x'"),
    (lambda c: c.upsert_edge("E", ID), TypeError,
     "Client.upsert_edge() missing 2 required positional arguments: 'dst' and 'properties'"),
    (lambda c: c.commit(1), TypeError, None),
    (lambda c: c.cache_stats(x=1), TypeError, None),
    (lambda c: c.upsert_node(5, ID, {}), TypeError,
     "argument 'label': 'int' object cannot be converted to 'str'"),
    # argument kinds are checked before ids are parsed
    (lambda c: c.upsert_node("L", "bad", []), TypeError,
     "argument 'properties': 'list' object cannot be converted to 'dict'"),
    (lambda c: c.upsert_node("L", "bad", {"a": {}}), ValueError, "invalid UUID 'bad': "),
    (lambda c: c.upsert_edge("E", ID, 7, {}), TypeError, "argument 'dst': "),
    (lambda c: c.tombstone_edge("E", ID, "nope"), ValueError, "invalid UUID 'nope': "),
    (lambda c: c.lookup_node(5, ID), TypeError, "argument 'label': "),
    (lambda c: c.lookup_node("L", 5), TypeError, "argument 'id': "),
    (lambda c: c.out_edges("E", None), TypeError, "argument 'src': "),
    (lambda c: c.in_edges("E", b"x"), TypeError, "argument 'dst': "),
    (lambda c: c.scan_label(b"L"), TypeError,
     "argument 'label': 'bytes' object cannot be converted to 'str'"),
    (lambda c: c.scan_edge_type(label="x"), TypeError,
     "Client.scan_edge_type() got an unexpected keyword argument 'label'"),
    (lambda c: c.merge_nodes("L", ({"id": ID},)), TypeError,
     "argument 'rows': 'tuple' object cannot be converted to 'list'"),
    (lambda c: c.upsert_node("L\ud800", ID, {}), UnicodeEncodeError, None),
    (lambda c: zorbel.Client.commit(5), TypeError, None),
])
def test_bad_calls(client, call, exc, text):
    with pytest.raises(exc) as e:
        call(client)
    assert type(e.value) is exc
    if text is not None:
        assert str(e.value).startswith(text), str(e.value)
    # nothing was staged by the failed call
    assert client.commit() is None


def test_receiver_of_wrong_type_names_both_types():
    with pytest.raises(TypeError) as e:
        zorbel.Client.lookup_node(5, "L", ID)
    assert "Client" in str(e.value) and "'int'" in str(e.value)


def test_keywords_bind_like_positions(client):
    client.upsert_node(properties={"a": 1}, id=ID, label="L")
    client.commit()
    assert client.lookup_node(id=ID, label="L")["properties"] == {"a": 1}

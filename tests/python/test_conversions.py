"""Python values into stored values and back, and what is refused."""
import datetime
import math

import numpy as np
import pytest

import zorbel

from conftest import node_id

ID = node_id(7)


class Index:
    def __index__(self):
        return 42


class Floaty:
    def __float__(self):
        return 2.5


def roundtrip(client, value):
    client.upsert_node("L", ID, {"v": value})
    client.commit()
    return client.lookup_node("L", ID)["properties"]["v"]


@pytest.mark.parametrize("value, expected", [
    (None, None),
    (True, True),
    (np.bool_(False), False),
    (1, 1),
    (-2**63, -2**63),
    (2**63 - 1, 2**63 - 1),
    (2**63, float(2**63)),
    (np.int64(5), 5),
    (Index(), 42),
    (1.0, 1.0),
    (Floaty(), 2.5),
    (np.float32(0.5), 0.5),
    (float("inf"), None),  # non-finite floats are stored as null
    ("héllo", "héllo"),
    (b"\x00\xff", b"\x00\xff"),
    ([1, 2.5], [1.0, 2.5]),
    ([0.1], [0.10000000149011612]),
    ((1, 2), [1.0, 2.0]),
    (bytearray(b"\x01\x02"), [1.0, 2.0]),
    (range(3), [0.0, 1.0, 2.0]),
    (np.array([3, 4]), [3.0, 4.0]),
    ([], []),
])
def test_values_round_trip(client, value, expected):
    got = roundtrip(client, value)
    assert got == expected and type(got) is type(expected)


def test_nan_is_stored_as_null(client):
    assert roundtrip(client, math.nan) is None


@pytest.mark.parametrize("value, type_name", [
    (10**400, "int"),
    ({}, "dict"),
    ({1}, "set"),
    (datetime.date(2020, 1, 1), "date"),
    (datetime.datetime(2020, 1, 1), "datetime"),
    (["a"], "list"),
    ([[1.0]], "list"),
    ("\ud800", "str"),
    (object(), "object"),
])
def test_unsupported_values(client, value, type_name):
    with pytest.raises(ValueError) as e:
        client.upsert_node("L", ID, {"v": value})
    assert str(e.value) == f"unsupported Python value: {type_name}"
    assert client.commit() is None


def test_property_keys(client):
    with pytest.raises(TypeError) as e:
        client.upsert_node("L", ID, {1: 2})
    assert str(e.value) == "'int' object cannot be converted to 'str'"
    with pytest.raises(UnicodeEncodeError):
        client.upsert_node("L", ID, {"\udc80": 1})
    client.upsert_node("L", ID, {"b": 1, "é": 3, "a": 2})
    client.commit()
    assert list(client.lookup_node("L", ID)["properties"]) == ["a", "b", "é"]


UUID = "0123456789abcdef0123456789abcdef"


@pytest.mark.parametrize("text", [
    "01234567-89ab-cdef-0123-456789abcdef",
    "01234567-89AB-CDEF-0123-456789ABCDEF",
    UUID,
    "{01234567-89ab-cdef-0123-456789abcdef}",
    "urn:uuid:01234567-89ab-cdef-0123-456789abcdef",
])
def test_uuid_forms(client, text):
    client.upsert_node("L", UUID, {})
    client.commit()
    node = client.lookup_node("L", text)
    assert node["id"] == "01234567-89ab-cdef-0123-456789abcdef"


@pytest.mark.parametrize("text, reason", [
    ("xyz", "invalid character: found `x` at 1"),
    ("abc", "invalid length: expected length 32 for simple format, found 3"),
    ("", "invalid length: expected length 32 for simple format, found 0"),
    ("0123-4567", "invalid group count: expected 5, found 2"),
    ("01234567-89ab-cdef-0123-456789abcde", "invalid group length in group 4: expected 12, found 11"),
    ("0123456-789ab-cdef-0123-456789abcdef", "invalid group length in group 0: expected 8, found 7"),
    ("{abc}", "invalid group count: expected 5, found 1"),
    ("urn:uuid:", "invalid group count: expected 5, found 1"),
    ("é1234567-89ab-cdef-0123-456789abcdef", "invalid character: found `é` at 1"),
    ("urn:uuid:0123456g-89ab-cdef-0123-456789abcdef", "invalid character: found `g` at 17"),
    ("URN:UUID:01234567-89ab-cdef-0123-456789abcdef", "invalid character: found `U` at 1"),
    (" 01234567-89ab-cdef-0123-456789abcdef", "invalid character: found ` ` at 1"),
])
def test_bad_uuids(client, text, reason):
    with pytest.raises(ValueError) as e:
        client.lookup_node("L", text)
    assert str(e.value) == f"invalid UUID '{text}': {reason}"


def test_dict_changed_during_conversion(client):
    props = {}

    class Shrink:
        def __index__(self):
            props.clear()
            return 1

    props.update(a=Shrink(), b=2, c=3)
    with pytest.raises(RuntimeError):
        client.upsert_node("L", ID, props)
    assert client.commit() is None


def test_dict_subclass_with_odd_eq(client):
    class Odd(dict):
        def __eq__(self, other):
            raise AssertionError("never compared")

        __hash__ = None

    client.upsert_node("L", ID, Odd(a=1))
    assert client.commit() is not None
    assert client.lookup_node("L", ID)["properties"] == {"a": 1}


def test_str_subclasses_are_accepted(client):
    class S(str):
        pass

    client.upsert_node(S("L"), S(ID), {S("k"): S("v")})
    client.commit()
    assert client.lookup_node("L", ID)["properties"] == {"k": "v"}

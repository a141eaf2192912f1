"""Stored values of every kind come back as plain Python objects.

Values of kinds that Python writes never produce (dates, lists, maps) are
planted through the memtable image that a reopen loads.
"""
import datetime
import struct
import zlib

import pytest

import zorbel

from conftest import node_id

UTC = datetime.timezone.utc

CASES = {
    '{"$date":0}': datetime.date(1970, 1, 1),
    '{"$date":-1}': datetime.date(1969, 12, 31),
    '{"$datetime":0}': datetime.datetime(1970, 1, 1, tzinfo=UTC),
    '{"$datetime":-1}': datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
    '{"$datetime":86399999999}': datetime.datetime(1970, 1, 1, 23, 59, 59, 999999, tzinfo=UTC),
    '{"$datetime":-9223372036854775808}': datetime.datetime(1970, 1, 1, tzinfo=UTC),
    "-9223372036854775808": -2**63,
    "9223372036854775807": 2**63 - 1,
    "[0.1]": [0.10000000149011612],
    '{"$list":[{"$map":{"b":{"$bytes":[1,2]},"a":null}}]}': [{"a": None, "b": b"\x01\x02"}],
    '{"$list":[]}': [],
    "1e+300": 1e300,
}
FAILS = ['{"$date":-719163}', '{"$datetime":253402300800000000}']


def plant(path, payloads):
    """Rewrites the memtable image (and its checksum) so that node i carries payloads[i]."""
    data = path.read_bytes()
    version, lsn, count = struct.unpack_from("<IQQ", data, 0)
    at, out = 20, [data[:20]]
    for i in range(count):
        (label_len,) = struct.unpack_from("<Q", data, at + 4)
        key_end = at + 4 + 8 + label_len + 8 + 16
        (record_lsn,) = struct.unpack_from("<Q", data, key_end)
        (payload_len,) = struct.unpack_from("<Q", data, key_end + 12)
        record = ('{"properties":{"p":%s},"schema_version":0}' % payloads[i]).encode()
        out += [data[at:key_end], struct.pack("<QIQ", record_lsn, 0, len(record)), record]
        at = key_end + 20 + payload_len
    out.append(data[at:at + 8])  # wal_seq
    body = b"".join(out)
    path.write_bytes(body + struct.pack("<I", zlib.crc32(body)))


@pytest.fixture
def planted(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORBEL_MEMTABLE_SNAPSHOT_EVERY", "1")
    uri = f"file://{tmp_path}?ns=acme"
    payloads = list(CASES) + FAILS
    writer = zorbel.Client(uri)
    for i in range(len(payloads)):
        writer.upsert_node("T", node_id(i), {"p": "x"})
    writer.commit()
    del writer
    plant(tmp_path / "acme" / "memtable_snapshot.bin", payloads)
    return zorbel.Client(uri)


def test_stored_kinds_come_back(planted):
    for i, expected in enumerate(CASES.values()):
        got = planted.lookup_node("T", node_id(i))["properties"]["p"]
        assert got == expected and type(got) is type(expected)
        if isinstance(expected, datetime.datetime):
            assert got.tzinfo is UTC


def test_out_of_range_dates_raise(planted):
    for i in range(len(CASES), len(CASES) + len(FAILS)):
        with pytest.raises(ValueError):
            planted.lookup_node("T", node_id(i))
    # the failed conversions left the client usable
    assert planted.lookup_node("T", node_id(0)) is not None

import uuid

import pytest

import zorbel


@pytest.fixture
def client():
    return zorbel.Client("memory://acme")


@pytest.fixture
def file_uri(tmp_path):
    return f"file://{tmp_path}?ns=acme"


def node_id(n: int) -> str:
    """A deterministic id whose bytes order like n."""
    return str(uuid.UUID(int=n))


def settle(client, uri, stage, **options):
    """The client to read from once a write is `stage`: still in the memtable,
    "flushed", or "reopened" after the flush (with the client `options`)."""
    if stage != "memtable":
        client.flush()
    if stage == "reopened":
        del client
        client = zorbel.Client(uri, **options)
    return client

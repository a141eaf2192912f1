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

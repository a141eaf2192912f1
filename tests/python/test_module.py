import inspect
import subprocess
import sys

import pytest

import zorbel
from zorbel import _lib


def test_public_names():
    assert zorbel.__all__ == ["Client", "QueryResult", "__version__"]
    assert _lib.__all__ == ["Client", "QueryResult", "__version__"]
    assert zorbel.__version__ == "0.9.0"
    assert zorbel.Client.__module__ == "zorbel"
    assert zorbel.QueryResult.__module__ == "zorbel"
    assert _lib.__doc__.count("\n") == 1


def test_client_signature_and_doc():
    assert str(inspect.signature(zorbel.Client)) == "(uri, cache_bytes=None)"
    assert zorbel.Client.__text_signature__ == "(uri, cache_bytes=None)"
    assert zorbel.Client.__doc__.count("\n") == 1


METHODS = {
    "upsert_node": ("(self, label, id, properties)", "Stage a node upsert into the current batch."),
    "tombstone_node": ("(self, label, id)", "Stage a node tombstone into the current batch."),
    "upsert_edge": ("(self, edge_type, src, dst, properties)",
                    "Stage an edge upsert into the current batch."),
    "tombstone_edge": ("(self, edge_type, src, dst)",
                       "Stage an edge tombstone into the current batch."),
    "commit": ("(self)", "Durably commit the current batch (WAL append + manifest CAS).\n"
               "Returns the last LSN persisted, or `None` when the batch was empty."),
    "flush": ("(self)", "Flush the memtable into L0 SSTs."),
    "lookup_node": ("(self, label, id)", "Look up a single node by `(label, id)`."),
    "out_edges": ("(self, edge_type, src)", "All outgoing edges of `(edge_type, src)`."),
    "in_edges": ("(self, edge_type, dst)", "All incoming edges of `(edge_type, dst)`."),
    "scan_label": ("(self, label)", "All nodes under `label` (memtable + SSTs, last-write-wins)."),
    "scan_edge_type": ("(self, edge_type)",
                       "All edges of `edge_type` (memtable + SSTs, last-write-wins)."),
    "merge_nodes": ("(self, label, rows)", None),
    "merge_edges": ("(self, edge_type, rows)", None),
    "load_vault": ("(self, path, label, edge_type, commit_every, prune, placeholders)", None),
    "scan_label_arrow": ("(self, label)", None),
    "cypher": ("(self, query, params)", None),
    "acypher": ("(self, query, params)", None),
    "cache_stats": ("(self)", "Return `(hits, misses, inserts, usage_bytes)` for the cache."),
    "namespace_prefix": ("(self)", None),
    "store_repr": ("(self)", "Inspect the absolute URI form of the underlying store, for\ndebugging."),
}


@pytest.mark.parametrize("name", METHODS)
def test_method_signatures(name):
    method = getattr(zorbel.Client, name)
    sig, doc = METHODS[name]
    params = list(inspect.signature(method).parameters)
    assert params == sig.strip("()").split(", ")
    if doc is not None:
        assert method.__doc__ == doc
    assert name in zorbel.Client.__dict__


def test_namespace_prefix_has_no_doc():
    assert zorbel.Client.namespace_prefix.__doc__ is None


@pytest.mark.parametrize("cls", [zorbel.Client, zorbel.QueryResult])
def test_classes_are_final(cls):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})


def test_query_result_has_no_constructor():
    with pytest.raises(TypeError) as e:
        zorbel.QueryResult()
    assert str(e.value) == "No constructor defined for QueryResult"


def test_no_instance_dict(client):
    with pytest.raises(AttributeError):
        client.extra = 1


def test_reimport_fails():
    code = (
        "import sys, zorbel\n"
        "del sys.modules['zorbel._lib']\n"
        "try:\n"
        "    import zorbel._lib\n"
        "except ImportError as e:\n"
        "    print('ImportError', e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.startswith("ImportError")


def test_stub_matches_module():
    import ast
    import pathlib

    stub = pathlib.Path(zorbel.__file__).with_name("_lib.pyi")
    tree = ast.parse(stub.read_text())
    client = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Client")
    stubbed = {f.name: [a.arg for a in f.args.args] for f in client.body if isinstance(f, ast.FunctionDef)}
    assert stubbed.pop("__new__") == ["cls", "uri", "cache_bytes"]
    assert stubbed == {name: list(inspect.signature(getattr(zorbel.Client, name)).parameters)
                       for name in METHODS}
    assert (stub.parent / "py.typed").exists()

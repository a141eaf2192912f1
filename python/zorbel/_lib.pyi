"""Type information for the native module of zorbel."""
import asyncio
import datetime
from collections.abc import Sequence
from typing import Any, Final, TypedDict, final

import pyarrow

__version__: Final[str]
__all__: list[str]

PropertyValue = None | bool | int | float | str | bytes | Sequence[float]
ParamValue = (
    None | bool | int | float | str | bytes | datetime.date | datetime.datetime | list[Any] | dict[str, Any]
)

class NodeDict(TypedDict):
    id: str
    label: str
    lsn: int
    schema_version: int
    properties: dict[str, Any]

class EdgeDict(TypedDict):
    edge_type: str
    src: str
    dst: str
    lsn: int
    properties: dict[str, Any]

class VaultLoadStats(TypedDict):
    notes_loaded: int
    links_resolved: int
    links_dangling: int
    embeds_resolved: int
    embeds_dangling: int
    name_collisions: int
    notes_pruned: int
    links_pruned: int
    embeds_pruned: int
    placeholders_created: int
    tags_loaded: int
    tag_links: int
    tags_pruned: int
    tag_links_pruned: int
    commit_batches: int

@final
class Client:
    """Namespace handle: the object store, the writer session and the runtime
    that drives every storage call from synchronous Python."""

    def __new__(cls, uri: str, cache_bytes: int | None = None) -> Client: ...
    def upsert_node(self, label: str, id: str, properties: dict[str, PropertyValue]) -> None: ...
    def tombstone_node(self, label: str, id: str) -> None: ...
    def upsert_edge(
        self, edge_type: str, src: str, dst: str, properties: dict[str, PropertyValue]
    ) -> None: ...
    def tombstone_edge(self, edge_type: str, src: str, dst: str) -> None: ...
    def commit(self) -> int | None: ...
    def flush(self) -> None: ...
    def lookup_node(self, label: str, id: str) -> NodeDict | None: ...
    def out_edges(self, edge_type: str, src: str) -> list[EdgeDict]: ...
    def in_edges(self, edge_type: str, dst: str) -> list[EdgeDict]: ...
    def scan_label(self, label: str) -> list[NodeDict]: ...
    def scan_edge_type(self, edge_type: str) -> list[EdgeDict]: ...
    def merge_nodes(self, label: str, rows: list[dict[str, Any]]) -> int: ...
    def merge_edges(self, edge_type: str, rows: list[dict[str, Any]]) -> int: ...
    def load_vault(
        self,
        path: str,
        label: str = "Note",
        edge_type: str = "LINKS_TO",
        commit_every: int = 1000,
        prune: bool = False,
        placeholders: bool = False,
    ) -> VaultLoadStats: ...
    def scan_label_arrow(self, label: str) -> pyarrow.Table: ...
    def cypher(self, query: str, params: dict[str, ParamValue] | None = None) -> QueryResult: ...
    def acypher(
        self, query: str, params: dict[str, ParamValue] | None = None
    ) -> asyncio.Future[QueryResult]: ...
    def cache_stats(self) -> tuple[int, int, int, int]: ...
    def namespace_prefix(self) -> str: ...
    def store_repr(self) -> str: ...

@final
class QueryResult:
    """Result of a Cypher query: wraps the query engine's rows and exposes them
    to Python as a list of dicts (`rows()`, `first()`) and as Arrow, pandas
    and polars tables."""

    @property
    def columns(self) -> list[str]: ...
    def rows(self) -> list[dict[str, Any]]: ...
    def first(self) -> dict[str, Any] | None: ...
    def to_arrow(self) -> pyarrow.Table: ...
    def to_pandas(self) -> Any: ...
    def to_polars(self) -> Any: ...
    def __len__(self) -> int: ...

"""A short tour of zorbel: write a small social graph, reopen, read it back,
then ask it a few Cypher queries."""
import tempfile
import uuid

import zorbel

PEOPLE = ["Ada", "Grace", "Linus", "Margaret", "Ken"]
FOLLOWS = [("Ada", "Grace"), ("Ada", "Linus"), ("Grace", "Margaret"),
           ("Linus", "Ken"), ("Margaret", "Ada"), ("Ken", "Grace")]


def main() -> None:
    print(f"zorbel {zorbel.__version__}")
    ids = {name: str(uuid.uuid5(uuid.NAMESPACE_DNS, f"{name}.example")) for name in PEOPLE}
    with tempfile.TemporaryDirectory() as root:
        uri = f"file://{root}?ns=social"

        writer = zorbel.Client(uri)
        writer.merge_nodes("Person", [
            {"id": ids[name], "name": name, "age": 30 + i, "score": 0.5 * i}
            for i, name in enumerate(PEOPLE)
        ])
        writer.merge_edges("FOLLOWS", [
            {"src": ids[a], "dst": ids[b], "since": 2010 + i} for i, (a, b) in enumerate(FOLLOWS)
        ])
        lsn = writer.commit()
        print(f"committed {len(PEOPLE)} people and {len(FOLLOWS)} follows up to lsn {lsn}")
        del writer

        reader = zorbel.Client(uri)
        print(f"reopened {reader.namespace_prefix()!r} on {reader.store_repr()}")
        names = {}
        for node in reader.scan_label("Person"):
            names[node["id"]] = node["properties"]["name"]
            print(f"  {node['properties']['name']:<9} age {node['properties']['age']}  id {node['id']}")
        ada = reader.lookup_node("Person", ids["Ada"])
        print(f"lookup_node Ada -> {ada['properties']} (lsn {ada['lsn']})")
        for name in PEOPLE:
            follows = [names[e["dst"]] + f" (since {e['properties']['since']})"
                       for e in reader.out_edges("FOLLOWS", ids[name])]
            print(f"  {name} follows {', '.join(follows) or 'nobody'}")

        reader.flush()
        lookup = reader.cypher("MATCH (p:Person {_id: $id}) RETURN p.name AS name, p.age AS age",
                               {"id": ids["Grace"]})
        print(f"cypher lookup by id -> {lookup.first()}")
        hop = reader.cypher(
            "MATCH (a:Person {name: $name})-[f:FOLLOWS]->(b) RETURN b.name AS follows, f.since AS since "
            "ORDER BY since", {"name": "Ada"})
        print(f"cypher 1-hop from Ada -> {hop.rows()}")
        popular = reader.cypher(
            "MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN b.name AS person, count(a) AS followers, "
            "avg(a.age) AS mean_follower_age ORDER BY followers DESC, person")
        print(f"cypher aggregate: {popular!r}")
        print(popular.to_pandas().to_string(index=False))


if __name__ == "__main__":
    main()

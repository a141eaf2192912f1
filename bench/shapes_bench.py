"""Query shapes benchmark: zorbel beside LadybugDB and kuzu on a social graph.

The graph (at --scale 1), made as users make theirs: 200,000 nodes in three
labels and 2,000,000 edges in four types, every id a random uuid4.

  User  100,000  name, country (20 codes), age (int, 10% null), score
                 (float), bio (50-300 characters of words, 30% null)
  Post   80,000  title, body (50-300 characters), views (int), rating
                 (float, 20% null)
  Tag    20,000  name
  FOLLOWS  User -> User   800,000, skewed sources (the busiest user holds
                          about 2%), one in ten followed back; since (int)
  WROTE    User -> Post    80,000, one author a post
  TAGGED   Post -> Tag    320,000, about four tags a post
  LIKES    User -> Post   800,000, weight (float)

zorbel merges the rows, commits every 100,000, flushes and reopens its
namespace; the peers COPY the same rows from Arrow tables and reopen their
databases. --scale 0.1 makes a graph ten times smaller for quick checks.

Every workload of every engine runs in a child process of its own that opens
the stored graph. Its first run is reported as "first" (the first query
after opening); when it took under --limit seconds three more runs follow and
their median is reported as "warm". A child over --timeout seconds is killed
and reported as such; a refused query is reported as failed with its text.
Per-query workloads report the time of one query (a loop over sampled
nodes). Each workload returns a small answer (a count, a few rows) that the
table compares across engines.
"""
import json
import os
import resource
import statistics
import time

from peers_common import (agreement, child_part, copy_into_peer, edge_pairs, ensure_peers, failure, graph_folder,
                          load_engines, open_handle, parse_arguments, plain, read_table, run_child, seconds, uuids,
                          write_tables, zorbel_ratio, zorbel_uri)

SAMPLES = 100
IDS = 20_000
COUNTRIES = ["US", "DE", "FR", "GB", "NZ", "JP", "BR", "IN", "CN", "ES",
             "IT", "NL", "SE", "NO", "PL", "KR", "MX", "CA", "AU", "ZA"]
WORDS = ("graph node edge query index store vector table column stream batch cache merge commit flush "
         "reader writer planner cost plan filter join count path walk label type value text float integer "
         "null bound limit order group sum average mutual follow like post tag user friend network "
         "signal noise alpha beta gamma delta river mountain ocean forest desert city village harbour").split()

# name, description, zorbel query, kind. The peers run the same text with
# `_id` spelled `id` unless a peer query is given in PEER_QUERIES.
# kind: "scalar" (first value of the first row), "rows" (the rows), "count"
# (the number of rows), "per-source" (run for each sampled user id, answer
# the total of the first values), "ids" (with $ids bound).
U, P, T = "(u:User)", "(p:Post)", "(t:Tag)"
FOLLOW2 = "MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c:User)"
WORKLOADS = [
    ("filter_in_and_or", "count WHERE IN [...] AND (.. OR ..) AND NOT STARTS WITH",
     f"MATCH {U} WHERE u.country IN ['US', 'DE', 'FR', 'JP'] AND (u.age < 25 OR u.score > 90.0) "
     "AND NOT u.name STARTS WITH 'A' RETURN count(*) AS c", "scalar"),
    ("null_grouped", "WHERE bio IS NULL AND age IS NOT NULL, grouped",
     f"MATCH {U} WHERE u.bio IS NULL AND u.age IS NOT NULL RETURN u.country AS k, count(*) AS c ORDER BY k",
     "rows"),
    ("contains_text", "count WHERE body CONTAINS a word (long text)",
     f"MATCH {P} WHERE p.body CONTAINS 'harbour' RETURN count(*) AS c", "scalar"),
    ("two_hop_types", "2-hop count User-WROTE->Post-TAGGED->Tag",
     "MATCH (u:User)-[:WROTE]->(p:Post)-[:TAGGED]->(t:Tag) RETURN count(*) AS c", "scalar"),
    ("three_hop_types", "3-hop count FOLLOWS, LIKES, TAGGED",
     "MATCH (a:User)-[:FOLLOWS]->(b:User)-[:LIKES]->(p:Post)-[:TAGGED]->(t:Tag) RETURN count(*) AS c",
     "scalar"),
    ("undirected", "undirected -[:FOLLOWS]- count",
     "MATCH (a:User)-[:FOLLOWS]-(b:User) RETURN count(*) AS c", "scalar"),
    ("three_hop_age", "3-hop FOLLOWS count WHERE d.age > a.age",
     f"{FOLLOW2}-[:FOLLOWS]->(d:User) WHERE d.age > a.age RETURN count(*) AS c", "scalar"),
    ("mutual", "mutual follows (a)->(b)->(a), count",
     "MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(a) RETURN count(*) AS c", "scalar"),
    ("triangle", "FOLLOWS triangle count",
     f"{FOLLOW2}, (a)-[:FOLLOWS]->(c) RETURN count(*) AS c", "scalar"),
    ("two_hop_filtered", "2-hop FOLLOWS, WROTE with filters on b and p",
     "MATCH (a:User)-[:FOLLOWS]->(b:User)-[:WROTE]->(p:Post) WHERE b.age > 60 AND p.rating > 4.0 "
     "RETURN count(*) AS c", "scalar"),
    ("optional_rows", "OPTIONAL MATCH rows (users over 80, their posts)",
     f"MATCH {U} WHERE u.age > 80 OPTIONAL MATCH (u)-[:WROTE]->(p:Post) RETURN u._id AS u, p.title AS t",
     "count"),
    ("whole_nodes", "RETURN u, whole nodes of one country",
     f"MATCH {U} WHERE u.country = 'NZ' RETURN u", "count"),
    ("count_distinct", "count(DISTINCT) user-tag pairs over LIKES, TAGGED",
     "MATCH (u:User)-[:LIKES]->(:Post)-[:TAGGED]->(t:Tag) RETURN count(DISTINCT [u._id, t._id]) AS c",
     "scalar"),
    ("distinct_tags", "count(DISTINCT t) tags liked by young users",
     "MATCH (u:User)-[:LIKES]->(:Post)-[:TAGGED]->(t:Tag) WHERE u.age < 20 RETURN count(DISTINCT t) AS c",
     "scalar"),
    ("order_limit", "ORDER BY rating DESC, title LIMIT 10",
     f"MATCH {P} WHERE p.rating IS NOT NULL RETURN p.title AS t, p.rating AS r ORDER BY r DESC, t LIMIT 10",
     "rows"),
    ("grouped_expand", "posts by author country: count, sum(views)",
     "MATCH (u:User)-[:WROTE]->(p:Post) RETURN u.country AS k, count(*) AS c, sum(p.views) AS v ORDER BY k",
     "rows"),
    ("top_tags", "tags by likes, top 10",
     "MATCH (t:Tag)<-[:TAGGED]-(p:Post)<-[:LIKES]-(u:User) RETURN t.name AS n, count(*) AS c "
     "ORDER BY c DESC, n LIMIT 10", "rows"),
    ("edge_sum", "sum over ()-[f:FOLLOWS]->()",
     "MATCH ()-[f:FOLLOWS]->() RETURN sum(f.since) AS s", "scalar"),
    ("ids_in", "WHERE u._id IN $ids (20,000 ids), count",
     f"MATCH {U} WHERE u._id IN $ids RETURN count(*) AS c", "ids"),
    ("one_node_3hop", "one user's 3-hop FOLLOWS count (per query)",
     "MATCH (a:User {_id: $id})-[:FOLLOWS]->(:User)-[:FOLLOWS]->(:User)-[:FOLLOWS]->(d:User) "
     "RETURN count(*) AS c", "per-source"),
    ("in_degree", "one user's followers count (per query)",
     "MATCH (a:User {_id: $id})<-[:FOLLOWS]-(b:User) RETURN count(b) AS c", "per-source"),
]
PEER_QUERIES = {
    "count_distinct": "MATCH (u:User)-[:LIKES]->(:Post)-[:TAGGED]->(t:Tag) WITH DISTINCT u.id AS u, t.id AS t "
                      "RETURN count(*) AS c",
    "one_node_3hop": "MATCH (a:User)-[:FOLLOWS]->(:User)-[:FOLLOWS]->(:User)-[:FOLLOWS]->(d:User) "
                     "WHERE a.id = $id RETURN count(*) AS c",
    "in_degree": "MATCH (a:User)<-[:FOLLOWS]-(b:User) WHERE a.id = $id RETURN count(b) AS c",
}


# ---------------------------------------------------------------- the graph

def texts(rng, n, null_share, word_ids):
    """n texts of 50 to 300 characters of words, a share of them null."""
    out = []
    lengths = rng.integers(50, 301, size=n)
    nulls = rng.random(n) < null_share
    for i in range(n):
        if nulls[i]:
            out.append(None)
            continue
        text, k = [], 0
        words = word_ids[i % len(word_ids)]
        while sum(map(len, text)) + len(text) < lengths[i]:
            text.append(WORDS[words[k % len(words)]])
            k += 1
        out.append(" ".join(text)[:lengths[i]])
    return out


def make_graph(root, scale, seed):
    """Writes one Arrow file a label and a type under root, and the sampled ids."""
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(seed)
    n_user, n_post, n_tag = int(100_000 * scale), int(80_000 * scale), int(20_000 * scale)
    word_ids = [rng.integers(0, len(WORDS), size=60) for _ in range(997)]
    user_ids, post_ids, tag_ids = uuids(rng, n_user), uuids(rng, n_post), uuids(rng, n_tag)
    first = ["Ada", "Bo", "Cy", "Dee", "Eli", "Fay", "Gus", "Hal", "Ivy", "Jo", "Kai", "Lu", "Max", "Ned",
             "Ola", "Pia", "Quin", "Rex", "Sam", "Tia", "Uma", "Vic", "Wes", "Xia", "Yul", "Zed", "Abe", "Ann"]
    ages = rng.integers(13, 90, size=n_user)
    tables = {
        "User": pa.table({
            "id": pa.array(user_ids, pa.string()),
            "name": pa.array([f"{first[i % len(first)]} {i}" for i in rng.integers(0, 10**6, size=n_user)]),
            "country": pa.array([COUNTRIES[i] for i in rng.integers(0, len(COUNTRIES), size=n_user)]),
            "age": pa.array(ages, pa.int64(), mask=rng.random(n_user) < 0.1),
            "score": pa.array(rng.random(n_user) * 100.0, pa.float64()),
            "bio": pa.array(texts(rng, n_user, 0.3, word_ids), pa.string()),
        }),
        "Post": pa.table({
            "id": pa.array(post_ids, pa.string()),
            "title": pa.array([f"post {i}" for i in range(n_post)]),
            "body": pa.array(texts(rng, n_post, 0.0, word_ids[::-1]), pa.string()),
            "views": pa.array(rng.integers(0, 10_000, size=n_post), pa.int64()),
            "rating": pa.array(np.round(rng.random(n_post) * 5.0, 3), pa.float64(),
                               mask=rng.random(n_post) < 0.2),
        }),
        "Tag": pa.table({"id": pa.array(tag_ids, pa.string()),
                         "name": pa.array([f"tag-{i}" for i in range(n_tag)])}),
    }
    users, posts, tags = (pa.array(x, pa.string()) for x in (user_ids, post_ids, tag_ids))
    # FOLLOWS: skewed sources, one in ten followed back (duplicates dropped).
    n_follow = int(800_000 * scale)
    src, dst = edge_pairs(rng, n_user, n_user, int(n_follow * 0.91))
    back = rng.choice(src.size, size=n_follow - src.size, replace=False)
    keys = np.unique(np.concatenate([src * n_user + dst, dst[back] * n_user + src[back]]))
    src, dst = keys // n_user, keys % n_user
    edges = {"FOLLOWS": (users.take(pa.array(src)), users.take(pa.array(dst)),
                         {"since": pa.array(rng.integers(2005, 2026, size=src.size), pa.int64())})}
    author = rng.integers(0, n_user, size=n_post)
    edges["WROTE"] = (users.take(pa.array(author)), posts, {})
    src, dst = edge_pairs(rng, n_post, n_tag, int(320_000 * scale), None)
    edges["TAGGED"] = (posts.take(pa.array(src)), tags.take(pa.array(dst)), {})
    src, dst = edge_pairs(rng, n_user, n_post, int(800_000 * scale))
    edges["LIKES"] = (users.take(pa.array(src)), posts.take(pa.array(dst)),
                      {"weight": pa.array(rng.random(src.size), pa.float64())})
    for name, (s, d, props) in edges.items():
        tables[name] = pa.table({"src": s, "dst": d, **props})
    write_tables(root, tables)
    # Sampled users for the per-query workloads (the busiest follower first),
    # and 20,000 ids: stored users, some twice, some posts, some no node has.
    follows = tables["FOLLOWS"].column("src").to_pylist()
    counts = {}
    for s in follows:
        counts[s] = counts.get(s, 0) + 1
    busiest = max(counts, key=counts.get)
    sample = [busiest] + [user_ids[int(i)] for i in rng.choice(n_user, size=SAMPLES - 1, replace=False)]
    n_ids = min(IDS, n_user)
    ids = [user_ids[int(i)] for i in rng.choice(n_user, size=n_ids * 9 // 10, replace=False)]
    ids += ids[:n_ids // 40] + post_ids[:n_ids // 40] + uuids(rng, n_ids - len(ids) - n_ids // 40)
    with open(os.path.join(root, "params.json"), "w") as f:
        json.dump({"sample": sample, "ids": [ids[i] for i in rng.permutation(len(ids))]}, f)


LABELS = ("User", "Post", "Tag")
TYPES = {"FOLLOWS": ("User", "User", "since INT64"), "WROTE": ("User", "Post", ""),
         "TAGGED": ("Post", "Tag", ""), "LIKES": ("User", "Post", "weight DOUBLE")}


def load_zorbel(root):
    import zorbel

    client = zorbel.Client(zorbel_uri(root))
    step = 100_000
    # The engine's clock covers merge, commit and flush; the row dicts a
    # user's program would hold already are built outside it.
    engine = rows_built = 0.0
    for name in LABELS + tuple(TYPES):
        table = read_table(root, name)
        merge = client.merge_nodes if name in LABELS else client.merge_edges
        for start in range(0, table.num_rows, step):
            t0 = time.perf_counter()
            rows = [{k: v for k, v in r.items() if v is not None} for r in table.slice(start, step).to_pylist()]
            t1 = time.perf_counter()
            merge(name, rows)
            client.commit()
            rows_built += t1 - t0
            engine += time.perf_counter() - t1
    t0 = time.perf_counter()
    client.flush()
    flush = time.perf_counter() - t0
    print(f"  zorbel: merge + commit {engine:.1f} s, flush {flush:.1f} s; its row dicts built in {rows_built:.1f} s "
          "outside that", flush=True)


def load(engine, root):
    if engine == "zorbel":
        load_zorbel(root)
        return
    schema = ["CREATE NODE TABLE User(id STRING, name STRING, country STRING, age INT64, score DOUBLE, "
              "bio STRING, PRIMARY KEY (id))",
              "CREATE NODE TABLE Post(id STRING, title STRING, body STRING, views INT64, rating DOUBLE, "
              "PRIMARY KEY (id))",
              "CREATE NODE TABLE Tag(id STRING, name STRING, PRIMARY KEY (id))"]
    schema += [f"CREATE REL TABLE {name}(FROM {src} TO {dst}{', ' + props if props else ''})"
               for name, (src, dst, props) in TYPES.items()]
    copy_into_peer(engine, root, schema, {name: read_table(root, name) for name in LABELS + tuple(TYPES)})


# ------------------------------------------------------------ one workload

def nine_digits(value):
    """Floats keep 9 significant digits in the answers."""
    return float(f"{value:.9g}")


def query_for(engine, spec, peer_queries=PEER_QUERIES):
    """The query text (or texts, for a workload of several statements) engine runs for spec."""
    name, _, query, _ = spec
    if engine == "zorbel":
        return query
    if name in peer_queries:
        return peer_queries[name]
    if isinstance(query, tuple):
        return tuple(q.replace("._id", ".id").replace("{_id:", "{id:") for q in query)
    return query.replace("._id", ".id").replace("{_id:", "{id:")


def workload_once(engine, handle, spec, params, peer_queries=PEER_QUERIES):
    """Runs spec once. kind "NAME@KEY" runs it as NAME with $KEY bound to params[KEY]; a tuple of queries runs
    each in turn (those naming $KEY with it bound) and answers the answers of those that return rows."""
    query, kind = query_for(engine, spec, peer_queries), spec[3]
    if kind == "ids":
        kind = "scalar@ids"
    if kind == "per-source":
        return sum(handle.run(query, "scalar", {"id": s}) for s in params["sample"])
    kind, _, key = kind.partition("@")
    bound = {key: params[key]} if key else None
    if isinstance(query, tuple):
        answers = [handle.run(q, kind if "RETURN" in q else "count", bound if f"${key}" in q else None)
                   for q in query]
        return [a for q, a in zip(query, answers) if "RETURN" in q]
    return handle.run(query, kind, bound)


def child(engine, name, root, limit, workloads=WORKLOADS, peer_queries=PEER_QUERIES, more_params=None):
    """Runs one workload in this child process: the first run after opening, then up to three warm runs.
    more_params(root, params) adds the parameters a workload list needs beyond the sampled ones."""
    spec = next(w for w in workloads if w[0] == name)
    with open(os.path.join(root, "params.json")) as f:
        params = json.load(f)
    if more_params:
        more_params(root, params)
    per_query = len(params["sample"]) if spec[3] == "per-source" else 1
    t0 = time.perf_counter()
    handle = open_handle(engine, root)
    answer = workload_once(engine, handle, spec, params, peer_queries)
    first = time.perf_counter() - t0
    print(json.dumps({"first": first / per_query}), flush=True)
    times = []
    while first < limit and len(times) < 3:
        t0 = time.perf_counter()
        answer = workload_once(engine, handle, spec, params, peer_queries)
        times.append((time.perf_counter() - t0) / per_query)
    warm = statistics.median(times) if times else first / per_query
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"first": first / per_query, "warm": warm, "peak": peak, "answer": plain(answer, nine_digits)}),
          flush=True)


def measure(script, engine, name, root, args):
    return run_child(script, ["--child", engine, name, "--root", root, "--limit", str(args.limit)], args.timeout,
                     keys=("warm",), width=160)


def cell(result, key):
    return failure(result) if "error" in result else seconds(result[key], 1)


def peak_cell(result):
    """The child's peak resident size in MiB, or "-" for a failed child."""
    return f"{result['peak']:.0f}" if "peak" in result else "-"


def main(doc=__doc__, script=__file__, workloads=WORKLOADS, peer_queries=PEER_QUERIES, more_params=None):
    """Measures workloads (with their peer_queries) on the graph, each in a child process of script, which
    calls main with the same arguments."""
    args = parse_arguments(doc, 11, 180.0, scale=(float, 1.0, "1: 200k nodes, 2M edges; 0.1 for quick checks"),
                           limit_help="no warm runs after a first run over this")

    def one(engine, name, root, limit):
        child(engine, name, root, limit, workloads, peer_queries, more_params)

    if child_part(args, one, load):
        return
    ensure_peers()
    engines = [e for e in args.engines.split(",") if e]
    names = args.only.split(",") if args.only else [w[0] for w in workloads]
    with graph_folder(args.dir, "params.json", lambda root: make_graph(root, args.scale, args.seed)) as root:
        sizes = {name: read_table(root, name).num_rows for name in LABELS + tuple(TYPES)}
        print("graph: " + ", ".join(f"{n:,} {name}" for name, n in sizes.items()), flush=True)
        load_engines(script, root, engines)
        results = {}
        print(f"{'workload (first query after opening / warm median of 3)':<56}"
              + "".join(f"{e:>22}" for e in engines) + f"{'zorbel/best warm':>18}"
              + f"{'peak RSS MiB ' + '/'.join(engines):>34}  answers")
        for spec in workloads:
            if spec[0] not in names:
                continue
            row = {e: measure(script, e, spec[0], root, args) for e in engines}
            results[spec[0]] = row
            ratio = zorbel_ratio(row, engines, "warm")
            same = agreement(row, engines, "warm")
            errors = " ".join(f"[{e}: {row[e]['error']}]" for e in engines if "error" in row[e])
            cells = "".join(f"{cell(row[e], 'first') + ' / ' + cell(row[e], 'warm'):>22}"
                            if "error" not in row[e] else f"{cell(row[e], 'warm'):>22}" for e in engines)
            peaks = "/".join(peak_cell(row[e]) for e in engines)
            print(f"{spec[1]:<56}{cells}{ratio:>18}{peaks:>34}  {same} {errors}", flush=True)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"scale": args.scale, "results": results}, f, indent=1)


if __name__ == "__main__":
    main()

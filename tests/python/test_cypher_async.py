"""acypher: the awaitable query, its failures and cancellation."""
import asyncio
import subprocess
import sys

import pytest

import zorbel

LONG = "UNWIND $a AS x UNWIND $a AS y RETURN count(*) AS c"
LONG_PARAMS = {"a": list(range(700))}
LONG_COUNT = 700 * 700


def run(coro):
    return asyncio.run(coro)


def test_acypher_resolves_to_a_result(client):
    async def main():
        future = client.acypher("RETURN $x AS x", {"x": 5})
        assert isinstance(future, asyncio.Future)
        return await future

    result = run(main())
    assert isinstance(result, zorbel.QueryResult)
    assert result.rows() == [{"x": 5}]


def test_query_failures_are_raised_by_awaiting(client):
    async def main():
        future = client.acypher("MATCH (n RETURN n")
        with pytest.raises(ValueError, match=r"^Cypher parse error \[UnexpectedToken\]"):
            await future
        with pytest.raises(RuntimeError, match="^Cypher execution error: "):
            await client.acypher("RETURN 1 / 0 AS x")

    run(main())


def test_argument_failures_are_raised_by_the_call(client):
    with pytest.raises(RuntimeError):
        client.acypher("RETURN 1 AS x")  # no running loop

    async def main():
        with pytest.raises(ValueError, match="^unsupported Python value for Cypher parameter: tuple$"):
            client.acypher("RETURN $x AS x", {"x": (1,)})
        with pytest.raises(TypeError):
            client.acypher(5)

    run(main())


def test_cancelled_while_waiting_for_the_lock(client):
    async def main():
        first = client.acypher(LONG, LONG_PARAMS)
        second = client.acypher("RETURN 1 AS x")
        second.cancel()
        assert (await first).rows() == [{"c": LONG_COUNT}]
        assert second.cancelled()
        third = await client.acypher("RETURN 3 AS x")
        assert third.rows() == [{"x": 3}]
        assert client.cypher("RETURN 4 AS x").rows() == [{"x": 4}]

    run(main())


def test_sync_cypher_on_the_loop_thread_waits_for_a_running_query(client):
    async def main():
        running = client.acypher(LONG, LONG_PARAMS)
        await asyncio.sleep(0)
        assert client.cypher("RETURN 1 AS x").rows() == [{"x": 1}]
        assert (await running).rows() == [{"c": LONG_COUNT}]

    run(main())


def test_query_outlives_its_client():
    async def main():
        c = zorbel.Client("memory://gone")
        future = c.acypher(LONG, LONG_PARAMS)
        del c
        return await future

    assert run(main()).rows() == [{"c": LONG_COUNT}]


def test_many_queries_at_once(client):
    async def main():
        results = await asyncio.gather(*(client.acypher("RETURN $i AS i", {"i": i}) for i in range(40)))
        return [r.first()["i"] for r in results]

    assert run(main()) == list(range(40))


def test_cancelling_a_running_query_leaves_the_client_usable(client):
    async def main():
        task = asyncio.ensure_future(client.acypher(LONG, LONG_PARAMS))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return (await client.acypher("RETURN 9 AS x")).rows()

    assert run(main()) == [{"x": 9}]


# Awaits a few queries and exits at once, while the bridge's thread may still
# be handing back the last result; then leaves one query running at exit.
EXIT_CHILD = r"""
import asyncio, sys, zorbel
client = zorbel.Client("memory://acme")
async def main():
    for i in range(int(sys.argv[1])):
        assert (await client.acypher("RETURN $i AS i", {"i": i})).rows() == [{"i": i}]
    global running
    running = client.acypher("UNWIND $xs AS a UNWIND $xs AS b RETURN count(*) AS c", {"xs": list(range(2000))})
asyncio.run(main())
"""


def test_exit_right_after_awaited_queries_is_clean():
    children = [subprocess.Popen([sys.executable, "-c", EXIT_CHILD, str(n)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for n in range(1, 25)]
    for child in children:
        out, err = child.communicate(timeout=120)
        assert (child.returncode, out, err) == (0, "", "")

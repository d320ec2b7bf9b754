"""One scripted workload logged by a v4 and by a v23 vtgate: the agent sends the
aggregator the same query metrics, names and values, whichever release wrote
the lines (layout, bind-variable form, column-named arguments, type comments)."""
from conftest import ROOT, VitessSim

LOG = ROOT / "testdata" / "vitess" / "querylog" / "vtgate.txt"


def query_metrics(agent, aggregator, version):
    """{(name, ts): (kind, value)} of the query metrics of one replay of LOG."""
    before = len(aggregator.snapshot())
    sim = VitessSim("vtgate", querylog=("--querylog-rate", "500", "--querylog-file", str(LOG),
                                        "--querylog-once", "--vitess-version", str(version)))
    try:
        agent.start(agent.base_args(**{"binding-http": sim.address,
                                       "enable-offhost": "query-log"}), env={"TZ": "UTC"})
        # The stream ends after one pass: the agent shuts itself down.
        assert agent.proc.wait(timeout=60) == 0, agent.output()
    finally:
        sim.close()
    out = agent.output()
    assert "match no vtgate release" not in out, out
    got = {}
    for o in aggregator.snapshot()[before:]:
        name = o["name"]
        # The variables page and the agent's own metrics follow the wall
        # clock; the query metrics follow the log's time stamps.
        if name.startswith("host.") and not name.startswith("host.status."):
            got[(name, o["ts"])] = (o["type"], o["value"])
    return got


def test_v23_lines_give_the_metrics_of_v4_lines(agent, aggregator):
    v4 = query_metrics(agent, aggregator, 4)
    v23 = query_metrics(agent, aggregator, 23)
    assert any(name.startswith("host.queries.q.") for name, _ in v4), sorted(v4)
    assert v23 == v4

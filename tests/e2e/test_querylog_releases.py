"""One scripted workload logged by a v4 and by a v23 vtgate or vttablet: the agent sends the
aggregator the same query metrics, names and values, whichever release wrote
the lines (layout, bind-variable form, column-named arguments, type comments)."""
import pytest

from conftest import ROOT, VitessSim

LOGS = ROOT / "testdata" / "vitess" / "querylog"


def query_metrics(agent, aggregator, kind, log, version):
    """{(name, ts): (kind, value)} of the query metrics of one replay of `log`."""
    before = len(aggregator.snapshot())
    sim = VitessSim(kind, querylog=("--querylog-rate", "500", "--querylog-file", str(LOGS / log),
                                        "--querylog-once", "--vitess-version", str(version)))
    try:
        agent.start(agent.base_args(**{"binding-http": sim.address,
                                       "enable-offhost": "query-log"}), env={"TZ": "UTC"})
        # The stream ends after one pass: the agent shuts itself down.
        assert agent.proc.wait(timeout=60) == 0, agent.output()
    finally:
        sim.close()
    out = agent.output()
    assert "match no vt" not in out, out
    got = {}
    for o in aggregator.snapshot()[before:]:
        name = o["name"]
        # The variables page and the agent's own metrics follow the wall
        # clock; the query metrics follow the log's time stamps.
        if name.startswith("host.") and not name.startswith("host.status."):
            got[(name, o["ts"])] = (o["type"], o["value"])
    return got


@pytest.mark.parametrize("kind,log", [("vtgate", "vtgate.txt"),
                                      ("vttablet-master", "vttablet.txt")])
def test_v23_lines_give_the_metrics_of_v4_lines(agent, aggregator, kind, log):
    v4 = query_metrics(agent, aggregator, kind, log, 4)
    v23 = query_metrics(agent, aggregator, kind, log, 23)
    assert any(name.startswith("host.queries.q.") for name, _ in v4), sorted(v4)
    differ = sorted(k for k in v4.keys() | v23.keys() if v4.get(k) != v23.get(k))
    assert not differ, [(k, v4.get(k), v23.get(k)) for k in differ[:20]]

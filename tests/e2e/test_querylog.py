"""Off-host query metrics end to end: the simulator streams a query log, the
agent turns it into per-second query metrics at the stand-in aggregator."""
import calendar
import collections
import time

import pytest

from conftest import ROOT, VitessSim, wait_for

STARTING = "tw-vitess-metrics version"
LOG = ROOT / "testdata" / "vitess" / "querylog" / "vtgate.txt"


def executes_per_second(path):
    """Execute lines per end-time second (UTC), read independently of the agent."""
    counts = collections.Counter()
    for line in path.read_text().splitlines():
        fields = line.split("\t")
        if fields[0] == "Execute":
            counts[calendar.timegm(time.strptime(fields[6][:19], "%Y-%m-%d %H:%M:%S"))] += 1
    return counts


def test_scripted_log_gives_each_second_its_totals_then_the_agent_stops(agent, aggregator):
    sim = VitessSim("vtgate", querylog=("--querylog-rate", "500", "--querylog-file", str(LOG),
                                        "--querylog-once"))
    try:
        agent.start(agent.base_args(**{"binding-http": sim.address,
                                       "enable-offhost": "query-log"}), env={"TZ": "UTC"})
        # The stream ends for good: the agent shuts itself down.
        assert agent.proc.wait(timeout=60) == 0, agent.output()
    finally:
        sim.close()
    out = agent.output()
    assert "startMonitoringQuerylog failed: EOF" in out, out
    assert out.rstrip().endswith("[extra:clean]"), out

    counts = executes_per_second(LOG)
    seconds = sorted(counts)
    # A second's metrics go out when the next second begins, stamped with it;
    # the last second never ends.
    want = {seconds[i + 1]: counts[seconds[i]] for i in range(len(seconds) - 1)}
    got = {o["ts"]: o["value"] for o in aggregator.snapshot()
           if o["name"] == "host.totals.queries.tput"}
    assert got == want, out


def test_stop_signal_mid_stream_exits_cleanly(agent, aggregator):
    sim = VitessSim("vtgate", querylog=("--querylog-rate", "2000", "--querylog-mode",
                                        "firehose"))
    try:
        agent.start(agent.base_args(**{"binding-http": sim.address,
                                       "enable-offhost": "query-log"}))
        assert wait_for(lambda: any(o["name"] == "host.totals.queries.tput"
                                    for o in aggregator.snapshot()), timeout=60), agent.output()
        assert agent.stop() == 0
    finally:
        sim.close()
    out = agent.output()
    assert out.rstrip().endswith("[extra:clean]"), out
    assert "startMonitoringQuerylog failed:" in out

"""The metric path end to end: a simulated vtgate or vttablet, the agent,
and a stand-in aggregator that decodes the frames it receives."""
import collections
import re
import urllib.request

import pytest

import aggr_sink
from conftest import ROOT, VitessSim, wait_for

GOLDEN = ROOT / "testdata" / "vitess" / "debug_vars" / "golden"
STARTING = "tw-vitess-metrics version 1.8.283 on host 42 starting"


def golden(kind):
    """(pass, name, kind) rows derived from the data files by hand-written
    tables, independently of the agent."""
    rows = []
    for line in (GOLDEN / f"{kind}.golden").read_text().splitlines():
        p, name, k, _ = line.split(" ")
        rows.append((int(p), name, k))
    return rows


@pytest.fixture
def vitess(request):
    sim = VitessSim(getattr(request, "param", "vtgate"))
    yield sim.kind, sim.address
    sim.close()


@pytest.mark.parametrize("vitess,golden_name", [("vtgate", "vtgate"),
                                                ("vttablet-master", "vttablet_master")],
                         indirect=["vitess"])
def test_variables_reach_the_aggregator_name_for_name(agent, aggregator, vitess, golden_name):
    _, address = vitess
    agent.start(agent.base_args(**{"binding-http": address}))
    assert agent.wait_for_output(STARTING), agent.output()

    def status_points():
        return {(o["name"], o["type"]) for o in aggregator.snapshot()
                if o["name"].startswith("host.status.")}
    # Two passes: the second one carries the rates as well.
    assert wait_for(lambda: len({o["ts"] for o in aggregator.snapshot()
                                 if o["name"].startswith("host.status.")}) >= 3), agent.output()
    got = status_points()
    rows = golden(golden_name)
    first_pass = {(n, k) for p, n, k in rows if p == 1}
    every_pass = {(n, k) for _, n, k in rows}
    assert first_pass <= got, sorted(first_pass - got)
    assert got <= every_pass, sorted(got - every_pass)
    obs = aggregator.snapshot()
    assert all(o["host"] == 42 for o in obs)
    assert any(o["name"] == "agents.tw_vitess_metrics.metrics_sent.count" for o in obs)
    assert agent.stop() == 0


def test_vtgate_restart_restarts_the_agent(agent, aggregator, vitess):
    _, address = vitess
    agent.start(agent.base_args(**{"binding-http": address}))
    assert wait_for(lambda: any(o["name"].startswith("host.status.")
                                for o in aggregator.snapshot())), agent.output()
    urllib.request.urlopen(urllib.request.Request(f"http://{address}/sim/restart",
                                                  method="POST")).read()
    assert agent.proc.wait(timeout=30) == 0
    assert "restarting agent due to significant change:" in agent.output()


@pytest.mark.parametrize("vitess", ["vttablet-master"], indirect=True)
def test_vttablet_restart_does_not_restart_the_agent(agent, aggregator, vitess):
    _, address = vitess
    agent.start(agent.base_args(**{"binding-http": address}))
    assert wait_for(lambda: any(o["name"].startswith("host.status.")
                                for o in aggregator.snapshot())), agent.output()
    urllib.request.urlopen(urllib.request.Request(f"http://{address}/sim/restart",
                                                  method="POST")).read()
    seen = len(aggregator.snapshot())
    assert wait_for(lambda: len(aggregator.snapshot()) > seen + 20)
    assert agent.proc.poll() is None
    assert agent.stop() == 0


SELF_METRIC = "agents.tw_vitess_metrics.metrics_sent.count"


def passes_seen(observations, rows):
    """How many sampling passes the observations cover, counted by the
    first-pass metric seen least often (every pass carries each of them)."""
    counts = collections.Counter(o["name"] for o in observations)
    return min(counts[n] for p, n, _ in rows if p == 1)


@pytest.mark.parametrize("binary", [True, False], ids=["binary", "text"])
def test_udp_aggregator_gets_the_variables_in_either_encoding(agent, aggregator, vitess, binary):
    _, address = vitess
    agent.start(agent.base_args(**{"binding-http": address,
                                   "aggr-uri": f"127.0.0.1:{aggregator.udp_port}",
                                   "aggr-bin-proto": str(binary).lower()}))
    rows = golden("vtgate")
    three = wait_for(lambda: passes_seen(aggregator.snapshot(), rows) >= 3)
    obs = aggregator.snapshot()
    got = {(o["name"], o["type"]) for o in obs if o["name"].startswith("host.status.")}
    first_pass = {(n, k) for p, n, k in rows if p == 1}
    every_pass = {(n, k) for _, n, k in rows}
    assert first_pass <= got, sorted(first_pass - got)
    assert three, agent.output()
    assert got <= every_pass, sorted(got - every_pass)
    assert all(o["host"] == 42 for o in obs)
    assert any(o["name"] == SELF_METRIC and o["type"] == "c" for o in obs)
    if not binary:
        # Values go out in plain positional notation, never with an exponent
        # (timers in microseconds).
        plain = re.compile(r"-?[0-9]+(\.[0-9]+)?")
        assert not [o for o in obs if not plain.fullmatch(
            o["raw"][:-2] if o["type"] == "t" and o["raw"].endswith("us") else o["raw"])]
    assert f"Using aggregator URI 127.0.0.1:{aggregator.udp_port}" in agent.output()
    assert agent.stop() == 0
    who = "sendGobsToAggregatorPacket" if binary else "SendToAggregator"
    report = re.search(who + r"\(127\.0\.0\.1:\d+\) \(exiting\): cntMetrics=(\d+)  cntBytes=\d+"
                       r"  cntWrites=\d+  cntWriteErrors=0 \(last error: <nil>\)", agent.output())
    assert report and int(report.group(1)) > 0, agent.output()


STREAM_REPORT = re.compile(
    r"sendGobsToAggregatorStream\((?P<addr>[^)]*)\) \(exiting\): cntMetrics=(?P<metrics>\d+)"
    r"  cntBytes=\d+  cntWrites=(?P<writes>\d+)  cntWriteErrors=(?P<errors>\d+)"
    r" \(last error: (?P<last>.*)\)")


def test_aggregator_that_goes_away_and_returns_gets_metrics_again(agent, aggregator, tmp_path):
    sim = VitessSim("vtgate")
    back = None
    try:
        agent.start(agent.base_args(**{"binding-http": sim.address}))

        def status_ts(sink):
            return {o["ts"] for o in sink.snapshot() if o["name"].startswith("host.status.")}
        assert wait_for(lambda: len(status_ts(aggregator)) >= 2), agent.output()

        aggregator.close()
        # The agent keeps sampling while nobody listens: those frames are lost.
        gone_at = sim.vars_requests()
        assert wait_for(lambda: sim.vars_requests() >= gone_at + 3), agent.output()
        before = status_ts(aggregator)

        back = aggr_sink.Sink(unix_path=str(tmp_path / "aggr.sock"))
        assert wait_for(lambda: len(status_ts(back)) >= 2), agent.output()
        assert agent.proc.poll() is None
        after = status_ts(back)
        # Nothing is replayed: the returned aggregator only sees newer passes,
        # and the passes made while it was away reach nobody.
        assert min(after) > max(before) + 1, (sorted(before), sorted(after))
        assert agent.stop() == 0
        report = STREAM_REPORT.search(agent.output())
        assert report, agent.output()
        assert report["addr"] == str(tmp_path / "aggr.sock")
        assert int(report["errors"]) >= 1, report.group(0)
        assert report["last"] != "<nil>", report.group(0)
    finally:
        if back:
            back.close()
        sim.close()


def test_unusable_aggregator_addresses_are_skipped_then_fatal_when_none_is_left(
        agent, aggregator, vitess, tmp_path):
    _, address = vitess
    missing = str(tmp_path / "no-aggregator.sock")
    udp = f"127.0.0.1:{aggregator.udp_port}"
    # The socket is retried for a while, then the next address is taken.
    agent.start(agent.base_args(**{"binding-http": address, "aggr-uri": f"{missing},{udp}"}))
    assert wait_for(lambda: any(o["name"].startswith("host.status.")
                                for o in aggregator.snapshot())), agent.output()
    out = agent.output()
    assert f"Ignoring aggregator URI {missing}: " in out
    assert f"Using aggregator URI {udp}" in out
    assert agent.stop() == 0

    alone = agent.run(agent.base_args(**{"binding-http": address, "aggr-uri": missing}))
    assert alone.returncode == 1, alone.stderr
    assert f"Ignoring aggregator URI {missing}: " in alone.stderr
    assert "No valid aggregator URIs" in alone.stderr.splitlines()[-1], alone.stderr


# Metric names fed by variables renamed between v4 and v23 (QueriesProcessed
# -> QueryExecutions, QueryCache* -> QueryEnginePlanCache*, ...).
RENAMED_METRICS = ("host.status.queries_processed.", "host.status.queries_routed.",
                   "host.status.resilient_srv_topo_server_counts.", "host.status.query_cache_",
                   "host.status.vreplication_seconds_behind_master_max")


@pytest.mark.parametrize("kind", ["vtgate", "vttablet-master"])
def test_a_v23_process_feeds_the_metric_names_of_renamed_variables(agent, aggregator, kind):
    names = {}
    for version in (4, 23):
        before = len(aggregator.snapshot())
        sim = VitessSim(kind, version=version)
        try:
            agent.start(agent.base_args(**{"binding-http": sim.address}))

            def status():
                return [o for o in aggregator.snapshot()[before:]
                        if o["name"].startswith("host.status.")]
            # Two passes: the second one carries the rates as well.
            assert wait_for(lambda: len({o["ts"] for o in status()}) >= 3), agent.output()
            assert agent.stop() == 0
        finally:
            sim.close()
        names[version] = {o["name"] for o in status() if o["name"].startswith(RENAMED_METRICS)}
    assert names[4], names
    assert names[23] == names[4], (sorted(names[4]), sorted(names[23]))

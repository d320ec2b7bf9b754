"""The metric path end to end: a simulated vtgate or vttablet, the agent,
and a stand-in aggregator that decodes the frames it receives."""
import subprocess
import time
import urllib.request

import pytest

from conftest import ROOT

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
    kind = getattr(request, "param", "vtgate")
    proc = subprocess.Popen(["/usr/bin/python3",
                             str(ROOT / "tools" / "vitess-sim" / "vitess_sim.py"),
                             "--kind", kind, "--querylog-rate", "0"],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("listening on "), line
    yield kind, line.split()[-1]
    proc.kill()
    proc.wait()


def wait_for(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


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

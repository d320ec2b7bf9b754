"""Execution plans through the real binary: the agent finds vtexplain and
vtctl (or, in a release without it, vtctldclient) beside the watched program (the first word of its command line), asks
vtctl for the schema with the topology options of that command line, and
still stops cleanly with plans on.

The fakes of tests/fakes record their argument words; the simulator shows
the fake installation's vtgate path in its variables page."""
import json
import os
import pathlib

import pytest

from conftest import VitessSim, wait_for

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOPO = ["-topo_implementation", "etcd2",
        "-topo_global_server_address", "etcd-global-client.vitess.svc:2379",
        "-topo_global_root", "/vitess/global"]


@pytest.fixture
def install(tmp_path):
    """A directory that looks like a Vitess installation."""
    bin_dir = tmp_path / "vt" / "bin"
    bin_dir.mkdir(parents=True)
    for name in ("vtctl", "vtexplain"):
        os.symlink(ROOT / "tests" / "fakes" / name, bin_dir / name)
    (bin_dir / "vtgate").write_text("")
    return bin_dir


@pytest.fixture
def vitess(install):
    sim = VitessSim("vtgate", program=install / "vtgate")
    yield sim.address
    sim.close()


def calls(install, program):
    path = install / f"{program}.argv"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def test_set_up_asks_vtctl_beside_the_program_and_stop_stays_clean(agent, install, vitess):
    agent.start(agent.base_args(**{"binding-http": vitess}))
    assert wait_for(lambda: len(calls(install, "vtctl")) == 5), agent.output()
    assert calls(install, "vtctl") == [
        TOPO + ["GetCellInfoNames"],
        TOPO + ["ListAllTablets", "zone1"],
        TOPO + ["GetSchema", "zone1-0000000100"],
        TOPO + ["GetSchema", "zone1-0000000300"],
        TOPO + ["GetSchema", "zone1-0000000401"],
    ]
    assert agent.stop() == 0
    out = agent.output()
    assert "vtexplain failed init" not in out, out
    assert out.rstrip().endswith("[extra:clean]"), out


def test_a_hanging_vtctl_is_killed_and_plans_stay_off(agent, install, vitess):
    (install / "fake.json").write_text(json.dumps({"vtctl": {"hang": ["GetSchema"]}}))
    agent.start(agent.base_args(**{"binding-http": vitess}))
    assert agent.wait_for_output("vtexplain failed init:"), agent.output()
    out = agent.output()
    assert ("vtexplain failed init: initExplain: error fetching db schema: "
            "\"getDBSchema GetSchema(\\\"zone1-0000000100\\\") error: Error executing vtctl: "
            "context deadline exceeded (signal: killed) : \"") in out, out
    assert agent.stop() == 0
    assert agent.output().rstrip().endswith("[extra:clean]")


def test_off_host_never_plans(agent, aggregator, install, vitess):
    agent.start(agent.base_args(**{"binding-http": vitess, "enable-offhost": "query-log"}))
    # The variables sampler starts after sample handling would have.
    assert wait_for(lambda: aggregator.snapshot(), timeout=60), agent.output()
    assert agent.stop() == 0
    assert calls(install, "vtctl") == []


SAMPLES_PATH = "/api/v2/queries/samples"
SELECT = b"select customer_id, email from customer where customer_id = 1001"
FAILING = b"select c.email, count(*) from customer as c join corder as o group by c.email"


def uploaded(api):
    return [s for r in api.matching("POST", SAMPLES_PATH) for s in r.json()]


def test_on_host_samples_reach_the_api_with_their_plan(agent, api, tmp_path, install, vitess):
    sniffer_peer = pytest.importorskip("sniffer_peer")
    (install / "fake.json").write_text(json.dumps({"vtexplain": {"rules": [["count(*)", "error"]]}}))
    agent.start(agent.base_args(**{"binding-http": vitess}))
    path = agent.socket_path()
    assert wait_for(path.exists, timeout=20), agent.output()
    peer = sniffer_peer.SnifferPeer(str(path))
    try:
        peer.send_samples([
            {"Query": 7, "Database": "`customer`", "User": "app", "Host": 42,
             "Ts": 1700000000, "Text": SELECT},
            {"Query": 8, "Database": "customer", "Host": 42, "Ts": 1700000000, "Text": FAILING},
        ])
        assert wait_for(lambda: len(uploaded(api)) == 2, timeout=30), agent.output()
        # The failing family again, within the hour: no second run.
        peer.send_samples([{"Query": 8, "Database": "customer", "Host": 42,
                            "Ts": 1700000001, "Text": FAILING}])
        assert wait_for(lambda: len(uploaded(api)) == 3, timeout=30), agent.output()
    finally:
        peer.close()
    planned, failed, again = sorted(uploaded(api), key=lambda s: (s["query"], s["ts"]))
    assert planned["db"] == "customer"
    plan = json.loads(planned["plan"])
    assert plan["ExplainType"] == "vitess/json/1"
    recorded = ROOT / "testdata" / "vitess" / "vtexplain" / "select_equal_unique.json"
    assert plan["query_block"] == json.loads(recorded.read_text())
    assert "plan" not in failed and "plan" not in again
    runs = [c for c in calls(install, "vtexplain") if c[-1] == FAILING.decode()]
    assert len(runs) == 1
    assert agent.stop() == 0
    assert agent.output().rstrip().endswith("[extra:clean]")


def test_a_v23_installation_without_vtctl_is_asked_through_vtctldclient(agent, install):
    (install / "vtctl").unlink()
    os.symlink(ROOT / "tests" / "fakes" / "vtctldclient", install / "vtctldclient")
    sim = VitessSim("vtgate", program=install / "vtgate", version=23)
    try:
        agent.start(agent.base_args(**{"binding-http": sim.address}))
        assert wait_for(lambda: len(calls(install, "vtctldclient")) == 5), agent.output()
        assert agent.stop() == 0
    finally:
        sim.close()
    base = ["--server", "internal", "--topo-implementation", "etcd2",
            "--topo-global-server-address", "etcd-global-client.vitess.svc:2379",
            "--topo-global-root", "/vitess/global"]
    assert calls(install, "vtctldclient") == [
        base + ["GetCellInfoNames"],
        base + ["GetTablets", "--cell", "zone1"],
        base + ["GetSchema", "zone1-0000000100"],
        base + ["GetSchema", "zone1-0000000300"],
        base + ["GetSchema", "zone1-0000000401"],
    ]
    assert "vtexplain failed init" not in agent.output(), agent.output()

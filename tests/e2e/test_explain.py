"""Execution plans through the real binary: the agent finds vtexplain and
vtctl beside the watched program (the first word of its command line), asks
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

"""The agent process as a whole: start, stop on a signal, exit status."""
import signal
import time

import pytest


@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "terminated"),
                                      (signal.SIGINT, "interrupt"),
                                      (signal.SIGHUP, "hangup")])
def test_stop_signal_runs_clean_up_and_exits_zero(agent, sig, name):
    agent.start([])
    # The handler is installed before the agent parks; give it a moment to
    # get there, then make sure it is still running.
    time.sleep(0.3)
    assert agent.proc.poll() is None, agent.output()
    status = agent.stop(sig, timeout=10)
    out = agent.output()
    assert status == 0, out
    assert f"tw-vitess-metrics version 1.8.283 exiting on {name} " in out
    assert out.rstrip().endswith("[extra:clean]"), out

"""The agent process as a whole: start, stop on a signal, exit status, lock."""
import signal

import pytest

STARTING = "tw-vitess-metrics version 1.8.283 on host 42 starting"


@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "terminated"),
                                      (signal.SIGINT, "interrupt"),
                                      (signal.SIGHUP, "hangup")])
def test_stop_signal_runs_clean_up_and_exits_zero(agent, sig, name):
    agent.start(agent.base_args())
    assert agent.wait_for_output(STARTING), agent.output()
    assert agent.proc.poll() is None, agent.output()
    status = agent.stop(sig, timeout=10)
    out = agent.output()
    assert status == 0, out
    assert f"tw-vitess-metrics version 1.8.283 exiting on {name} " in out
    assert out.rstrip().endswith("[extra:clean]"), out


def test_second_agent_with_same_name_and_host_is_refused(agent):
    agent.start(agent.base_args())
    assert agent.wait_for_output(STARTING), agent.output()
    second = agent.run(agent.base_args())
    assert second.returncode == 5, second.stderr
    assert second.stderr.endswith("another instance appears to be running\n")
    assert agent.stop() == 0, agent.output()


def test_another_host_id_or_a_supervisor_child_takes_no_held_lock(agent, second_agent):
    agent.start(agent.base_args())
    assert agent.wait_for_output(STARTING), agent.output()
    # Under the supervisor the agent takes no lock, so the held one is no
    # obstacle.
    second_agent.start(second_agent.base_args(), env={"__TW_SUPERVISOR": "1"})
    assert second_agent.wait_for_output(STARTING), second_agent.output()
    assert second_agent.stop() == 0, second_agent.output()
    assert agent.stop() == 0, agent.output()

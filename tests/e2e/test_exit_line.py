"""The exit line is the agent's last word: wherever start-up is when a stop
signal arrives, the process ends with status 0 and nothing follows the line.

Operators and supervisors read the last line of the log to learn why the
agent ended, so a task that logs after it (a sender still starting, a
bootstrap retrying) would hide the reason."""
import signal

import pytest

from conftest import VitessSim, wait_for

EXIT_LINE = "tw-vitess-metrics version 1.8.283 exiting on terminated "
# Start-up is over once the variables sampler has sent its first metrics.
SETTLED_LINES = 40


@pytest.fixture
def vitess():
    sim = VitessSim("vtgate")
    yield sim.address
    sim.close()


def lines(text):
    return [line for line in text.splitlines() if line.strip()]


def start_up_line_count(agent, aggregator, address):
    """How many lines a whole start-up writes before the metrics flow."""
    agent.start(agent.base_args(**{"binding-http": address}))
    assert wait_for(lambda: aggregator.snapshot(), timeout=60), agent.output()
    count = len(lines(agent.output()))
    assert agent.stop() == 0
    return min(count, SETTLED_LINES)


def test_stop_after_each_start_up_line_ends_with_the_exit_line(agent, aggregator, vitess):
    count = start_up_line_count(agent, aggregator, vitess)
    assert count >= 3, agent.output()
    # From the first line on: before it the process may not have set up its
    # signal handling yet, and a stop signal ends it as it ends any program.
    for after in range(1, count + 1):
        agent.start(agent.base_args(**{"binding-http": vitess}))
        # Stop as soon as `after` lines are out.
        assert wait_for(lambda: len(lines(agent.output())) >= after
                        or agent.proc.poll() is not None, timeout=60)
        status = agent.stop(signal.SIGTERM, timeout=20)
        out = lines(agent.output())
        assert status == 0, (after, "\n".join(out))
        assert out and EXIT_LINE in out[-1], (after, "\n".join(out))

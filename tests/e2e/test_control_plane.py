"""The control plane seen from the service's side: check-ins, the start-up
and shutdown events, the feature list, the variables report, and how the
exit line reports a shutdown that could not finish."""
import time

import pytest

from conftest import VitessSim, wait_for

AGENT = "tw-vitess-metrics"
VERSION = "1.8.283"
STARTING = f"{AGENT} version {VERSION} on host 42 starting"
CHECKIN = f"/api/v2/hosts/42/agents/{AGENT}/checkin"
FEATURES = f"/api/v2/hosts/42/agents/{AGENT}/features"


@pytest.fixture
def vtgate():
    sim = VitessSim("vtgate")
    yield sim.address
    sim.close()


def wait_for_request(api, method, path, timeout=40):
    """The first request for `method` `path`, or None."""
    if not wait_for(lambda: api.matching(method, path), timeout=timeout):
        return None
    return api.matching(method, path)[0]


def events_of_type(api, kind):
    return [e for e in (r.json() for r in api.matching("POST", "/api/v2/events"))
            if e.get("type") == kind]


def test_start_up_reports_check_in_event_features_and_variables(agent, api, vtgate):
    started = time.monotonic()
    agent.start(agent.base_args(**{"binding-http": vtgate}))
    assert agent.wait_for_output(STARTING), agent.output()

    checkin = wait_for_request(api, "POST", CHECKIN)
    assert checkin is not None, agent.output()
    status = checkin.json()
    assert status["version"] == VERSION
    assert isinstance(status["pid"], int) and status["pid"] == agent.proc.pid

    assert wait_for_request(api, "POST", "/api/v2/events") is not None
    startup = events_of_type(api, "Agent Startup")
    assert len(startup) == 1, api.requests
    assert startup[0]["host"] == 42
    assert startup[0]["level"] == "info"
    assert startup[0]["message"] == f"{AGENT} starting version {VERSION}"
    assert startup[0]["group"] == "system"
    assert len(startup[0]["uuid"]) == 32

    published = wait_for_request(api, "POST", FEATURES)
    assert published is not None, agent.output()
    # The first publication waits 15 seconds so that start-up settles.
    assert time.monotonic() - started >= 14
    features = {f["name"]: f for f in published.json()}
    assert set(features) == {"DB Connection", "Query Samples", "Query Metrics",
                             "Explain Query Samples"}
    assert features["DB Connection"]["state"] == "Ok"
    assert features["Query Metrics"]["state"] == "Disabled"
    assert features["Explain Query Samples"]["state"] == "Initializing"

    # The descriptive variables read at start-up, about 5 seconds after.
    report = wait_for_request(api, "PUT", "/api/v2/hosts/42/variables", timeout=20)
    assert report is not None, agent.output()
    assert isinstance(report.json(), dict) and report.json()

    assert agent.stop() == 0
    out = agent.output()
    assert out.rstrip().endswith("[event:sent] [extra:clean]"), out
    shutdown = events_of_type(api, "Agent Shutdown")
    assert [e["message"] for e in shutdown] == [
        f"{AGENT} {VERSION} stopped: signal received (terminated)"], shutdown


def test_an_api_that_stops_answering_leaves_the_event_timed_out(agent, api, vtgate):
    agent.start(agent.base_args(**{"binding-http": vtgate}))
    assert agent.wait_for_output(STARTING), agent.output()
    assert agent.wait_for_output("sent agent startup event to API"), agent.output()
    api.set_response("POST", "/api/v2/events", 200, hold=True)
    started = time.monotonic()
    assert agent.stop(timeout=30) == 0
    out = agent.output().rstrip()
    assert out.endswith("[event:timeout] [extra:clean]"), out
    assert time.monotonic() - started >= 5


def test_a_stop_during_the_start_up_event_runs_the_whole_clean_up(agent, api, vtgate):
    # The service holds the start-up event, so the entry is still inside the
    # start-up step, after the signal handler is live, when the signal comes.
    api.set_response("POST", "/api/v2/events", 200, hold=True)
    agent.start(agent.base_args(**{"binding-http": vtgate}))
    assert wait_for_request(api, "POST", "/api/v2/events") is not None, agent.output()
    assert agent.stop(timeout=30) == 0
    out = agent.output().rstrip()
    assert out.endswith("exiting on terminated [event:timeout] [extra:clean]"), out
    assert "sent agent startup event to API" not in out


def test_host_tags_reach_the_service_at_the_first_sync(agent, api):
    # The synchroniser's first pass comes a minute after start.
    agent.start(agent.base_args(**{"host-tags": "web,db-1"}))
    assert agent.wait_for_output(STARTING), agent.output()
    assert agent.wait_for_output("Host tagged as: [web db-1]"), agent.output()
    put = wait_for_request(api, "PUT", "/api/v2/hosts/42/tags", timeout=90)
    assert put is not None, agent.output()
    # Merge mode: nothing to remove, sent as null.
    assert put.json() == {"additions": [{"key": "web", "value": ""},
                                        {"key": "db-1", "value": ""}],
                          "removals": None}
    assert agent.stop() == 0


@pytest.mark.parametrize("allowed", ["true", "false"])
def test_run_time_sample_text_signals(agent, api, allowed):
    agent.start(agent.base_args(**{"dyn-sample-text": allowed}))
    assert agent.wait_for_output(STARTING), agent.output()
    agent.proc.send_signal(51)
    if allowed == "true":
        assert agent.wait_for_output("Enabling dyn sample text"), agent.output()
        agent.proc.send_signal(50)
        assert agent.wait_for_output("Resetting dyn sample text"), agent.output()
    else:
        agent.proc.send_signal(50)
    # Either way the signals never end the process.
    assert agent.stop() == 0, agent.output()
    out = agent.output()
    assert out.rstrip().endswith("[extra:clean]"), out
    if allowed == "false":
        assert "dyn sample text" not in out

"""Command-line surface of the agent: help, version, licence and the
start-up checks with their exit statuses."""
import json

import pytest


def test_version_outputs(agent):
    r = agent.run(["--version"])
    assert (r.returncode, r.stdout) == (0, "tw-vitess-metrics version 1.8.283\n")
    r = agent.run(["--build-version"])
    assert r.returncode == 0 and r.stdout.startswith("# Built ") and "(static)" in r.stdout
    # Any source may ask for it, the environment included.
    r = agent.run([], env={"TW_VERSION": "true"})
    assert (r.returncode, r.stdout) == (0, "tw-vitess-metrics version 1.8.283\n")


def test_help_hides_hidden_options_and_help_secret_shows_them(agent):
    shown = agent.run(["--help"])
    assert shown.returncode == 0
    assert "-binding-http=" in shown.stdout
    assert "-build-version" not in shown.stdout
    secret = agent.run(["--help-secret", "--api-token=s3cret"])
    assert secret.returncode == 0
    assert "-build-version" in secret.stdout
    assert "s3cret" not in secret.stdout + secret.stderr


def test_help_json_lists_options_in_name_order(agent):
    r = agent.run(["--help-json"])
    assert r.returncode == 0
    doc = json.loads(r.stdout)
    assert list(doc)[:2] == ["name", "version"]
    assert doc["name"] == "tw-vitess-metrics" and doc["version"] == "1.8.283"
    names = [o["name"] for o in doc["options"]]
    assert names == sorted(names)
    assert "binding-http" in names and "build-version" not in names


def test_license_names_this_program_and_its_libraries(agent):
    r = agent.run(["--license"])
    assert r.returncode == 0
    assert "Apache License" in r.stdout
    for library in ("curl", "OpenSSL", "zlib", "RE2", "fmt", "nlohmann"):
        assert library.lower() in r.stdout.lower(), library


@pytest.mark.parametrize("drop,status,line", [
    ("host-id", 1, "host-id flag required."),
    ("api-token", 3, "api-token flag required."),
    ("binding-http", 1, "binding-http flag required."),
])
def test_missing_required_option_ends_with_its_status(agent, drop, status, line):
    r = agent.run(agent.base_args(**{drop: None}))
    assert r.returncode == status, r.stderr
    assert r.stderr.rstrip().endswith(f"[FATAL] pid[{r.stderr.split('pid[')[1].split(']')[0]}] {line}")


def test_bad_option_value_is_a_fatal_line(agent):
    r = agent.run(agent.base_args(**{"enable-offhost": "sometimes"}))
    assert r.returncode == 1
    assert "enable-offhost" in r.stderr

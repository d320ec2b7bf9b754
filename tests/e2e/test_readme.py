"""The README's examples run as shown, so the documentation cannot drift from
the programs.

A fenced block right after the line "<!-- runnable -->" holds commands, each
on a line starting with "$ ", followed by the exact output it prints on
standard output (white space runs compare equal; "..." stands for any text
within a line). Every command must end with status 0; a README example that
shows a failure prints its status with echo. The commands run from the
repository root with the built programs first on PATH, a clean environment
(no TW_ variables, an empty configuration file) and "build/release/" meaning
the build directory under test.

A JSON block after "<!-- runnable: config -->" is a configuration file: every
member must be one of the agent's options, and the agent must read it.
"""
import json
import os
import pathlib
import re
import subprocess

import pytest

from conftest import AGENT, BUILD_DIR, ROOT, find_binary

README = ROOT / "README.md"
PROGRAMS = ("tw-vitess-metrics", "tw-sql-digest", "tw-metrics-doc")


def blocks(marker):
    """(line number, text) of every fenced block right after `marker`."""
    lines = README.read_text(encoding="utf-8").splitlines()
    found = []
    for i, line in enumerate(lines):
        if line.strip() != marker:
            continue
        assert i + 1 < len(lines) and lines[i + 1].startswith("```"), \
            f"README.md:{i + 1}: {marker} is not followed by a fenced block"
        end = next(j for j in range(i + 2, len(lines)) if lines[j].startswith("```"))
        found.append((i + 3, "\n".join(lines[i + 2:end])))
    return found


def examples():
    """(README line, command, expected output lines) of every runnable command."""
    out = []
    for first, text in blocks("<!-- runnable -->"):
        current = None
        for n, line in enumerate(text.splitlines(), first):
            if line.startswith("$ "):
                current = (n, line[2:], [])
                out.append(current)
            else:
                assert current is not None, f"README.md:{n}: output before any command"
                current[2].append(line)
    return out


def matches(expected, actual):
    words = " ".join(expected.split())
    pattern = ".*".join(re.escape(part) for part in words.split("..."))
    return re.fullmatch(pattern, " ".join(actual.split())) is not None


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("readme")
    bindir = tmp / "bin"
    bindir.mkdir()
    for name in PROGRAMS:
        (bindir / name).symlink_to(find_binary(name))
    empty = tmp / "empty.conf"
    empty.write_text("{}\n")
    return {
        "PATH": f"{bindir}:/usr/bin:/bin",
        "HOME": str(tmp),
        "LANG": "C.UTF-8",
        "TW_CONFIG_FILE": str(empty),
        "TMPDIR": str(tmp),
    }


def test_the_readme_marks_runnable_examples():
    # A renamed marker would silently leave every example unchecked.
    assert examples()
    assert blocks("<!-- runnable: config -->")


@pytest.mark.parametrize("line,command,expected", examples(),
                         ids=[f"README.md:{n}" for n, _, _ in examples()])
def test_readme_command(env, line, command, expected):
    command = command.replace("build/release/", f"{BUILD_DIR}/")
    r = subprocess.run(["bash", "-c", command], cwd=ROOT, env=env, capture_output=True,
                       text=True, timeout=60)
    where = f"README.md:{line}: {command}\nstdout:\n{r.stdout}stderr:\n{r.stderr}"
    assert r.returncode == 0, where
    actual = r.stdout.splitlines()
    assert len(actual) == len(expected), where
    for want, got in zip(expected, actual):
        assert matches(want, got), f"{where}\nexpected: {want}"


def test_readme_configuration_file(env, tmp_path):
    usage = subprocess.run([str(AGENT), "--help-json"], env=env, capture_output=True, text=True,
                           timeout=30, check=True)
    options = {o["name"] for o in json.loads(usage.stdout)["options"]}
    for line, text in blocks("<!-- runnable: config -->"):
        conf = json.loads(text)
        unknown = sorted(k for k in conf if not k.startswith("#") and k not in options)
        assert not unknown, f"README.md:{line}: not options: {unknown}"
        path = tmp_path / "readme.conf"
        path.write_text(text)
        # The file is read in full before the proxy is checked: a bad proxy on
        # the command line ends the agent only once the file supplied the host
        # ID and the token.
        r = subprocess.run([str(AGENT), f"--config-file={path}", "--proxy-uri=ftp://proxy:21",
                            "--log-type=stderr"], env=env, capture_output=True, text=True,
                           timeout=30)
        assert r.returncode == 4, r.stderr
        assert "bad proxy: unknown scheme ftp" in r.stderr

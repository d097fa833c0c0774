""""state.json" through the service's own store and persistence subscriber,
driven by the state tool (built beside the tests)."""

import json
import os
import stat
import subprocess

import pytest

from conftest import program_from


@pytest.fixture(scope="session")
def state_tool(corvane_bin):
    return program_from("CORVANE_STATE_TOOL",
                        os.path.join(os.path.dirname(corvane_bin), "..", "tests", "corvane_state_tool"))


def run_tool(tool, *args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    return subprocess.run([tool, *args], env=env, capture_output=True, text=True, timeout=60)


NEWER = (
    '{"schema_version": 2, "mode": 1, "start_stop": 1, "auto_start": 0,'
    ' "set_current": 16, "insufficient_solar_start": 0}'
)


def test_newer_schema_is_refused_with_the_stated_warning_and_kept(state_tool, tmp_path):
    state = tmp_path / "state.json"
    state.write_text(NEWER)

    r = run_tool(state_tool, "load", str(state))
    assert r.returncode == 1
    assert r.stdout == "error: Error: Persistent state schema 2 is newer than supported schema 1\n"
    assert state.read_text() == NEWER

    # The subscriber starts with the defaults, and its first save keeps the
    # refused file aside instead of overwriting it.
    r = run_tool(state_tool, "run", str(state), "set_current=8")
    assert r.returncode == 0, r.stderr
    warn = [l for l in r.stdout.splitlines() if "Failed to load persistent state" in l]
    assert len(warn) == 1, r.stdout
    assert " WARN " in warn[0]
    assert (
        "Failed to load persistent state: Error: Persistent state schema 2 is newer than supported schema 1"
        in warn[0]
    )
    assert "component=persistence_subscriber" in warn[0]
    kept = tmp_path / "state.json.rejected"
    assert kept.read_text() == NEWER
    assert "Kept the persistent state file that failed to load as" in r.stdout

    saved = json.loads(state.read_text())
    assert saved["schema_version"] == 1
    assert saved["mode"] == 0
    assert saved["set_current"] == 8.0
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o600


def test_changes_reach_the_file_in_its_own_layout(state_tool, tmp_path):
    state = tmp_path / "sub" / "state.json"
    r = run_tool(state_tool, "run", str(state), "mode=2", "start_stop=1", "desired_phases=2", "set_current=6.3")
    assert r.returncode == 0, r.stderr
    assert "No persistent state file found, using defaults" in r.stdout
    text = state.read_text()
    assert not text.endswith("\n")
    assert list(json.loads(text)) == [
        "schema_version", "mode", "start_stop", "auto_start", "position",
        "desired_phases", "set_current", "insufficient_solar_start",
    ]
    assert '  "set_current": 6.3,\n' in text
    assert '  "desired_phases": 1,\n' in text

    r = run_tool(state_tool, "load", str(state))
    assert r.returncode == 0
    assert r.stdout.endswith("Loaded persistent state from disk fields=component=persistence\n" + text + "\n")

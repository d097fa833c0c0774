""""config.yaml" through the service's own loading path, driven by the config
tool (built beside the service): the notices of a start, and the refusals
and reader errors of a plain load."""

import json
import os
import subprocess

import pytest

LOGGING = """logging:
  level: DEBUG
  format: structured
  max_file_size_mb: 10
  backup_count: 5
  console_output: true
  json_format: false
"""

RESET_POLL = "Invalid poll_interval_ms was reset to its default."
VERBOSE = "Permanent verbose logging was reset to INFO. Use Logs for temporary diagnostics."
UPGRADED = "Configuration upgraded to the current format."


@pytest.fixture(scope="session")
def config_tool(corvane_bin):
    path = os.environ.get("CORVANE_CONFIG_TOOL") or os.path.join(
        os.path.dirname(corvane_bin), "..", "tools", "corvane_config_tool"
    )
    if not os.access(path, os.X_OK):
        pytest.skip(f"config tool not built: {path}")
    return path


def run_tool(tool, mode, data_dir):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    r = subprocess.run(
        [tool, mode, str(data_dir)], env=env, capture_output=True, text=True, timeout=60
    )
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.mark.parametrize(
    "version, notices",
    [
        ("schema_version: 1\n", [RESET_POLL, VERBOSE]),
        ("", [UPGRADED, RESET_POLL, VERBOSE]),
    ],
)
def test_debug_level_and_text_poll_interval_load_with_notices(config_tool, tmp_path, version, notices):
    text = version + LOGGING + 'poll_interval_ms: "abc"\n'
    (tmp_path / "config.yaml").write_text(text)

    out = run_tool(config_tool, "start", tmp_path)
    assert out["outcome"] == "loaded", out["error"]
    assert out["report"] == {"notices": notices, "backup": None}
    assert out["changed"] is True
    assert out["config"]["poll_interval_ms"] == 2000
    assert out["config"]["logging"]["level"] == "INFO"
    assert out["config"]["persistence_path"] == str(tmp_path / "state.json")
    assert out["config"]["web"]["password"] == "<secret>"
    # Nothing is written yet: the file stays as it was.
    assert (tmp_path / "config.yaml").read_text() == text
    assert sorted(os.listdir(tmp_path)) == ["config.yaml"]

    # The plain load resets the level too, but has no repairs.
    plain = run_tool(config_tool, "load", tmp_path)
    assert plain["outcome"] == "error"
    assert plain["error"] == (
        'Serialization error: invalid configuration payload: invalid type: string "abc", expected u64'
    )


def test_stored_report_notices_come_first(config_tool, tmp_path):
    (tmp_path / "config-migration.json").write_text(
        json.dumps({"notices": ["Earlier notice.", RESET_POLL], "backup": "/x/config-backup.yaml"})
    )
    (tmp_path / "config.yaml").write_text("schema_version: 1\n" + LOGGING)
    out = run_tool(config_tool, "start", tmp_path)
    assert out["report"] == {
        "notices": ["Earlier notice.", RESET_POLL, VERBOSE],
        "backup": "/x/config-backup.yaml",
    }


@pytest.mark.parametrize(
    "text, error",
    [
        (
            "pricing: {source: Tibber}\nposition: 300\n",
            "Validation error: pricing.source - Legacy Tibber pricing source is no longer supported;"
            " use the default static pricing configuration.",
        ),
        ("schema_version: 2\n", "Configuration error: Unsupported configuration schema version"),
        ("- a\n- b\n", "Configuration error: Configuration must contain a mapping of settings"),
        ("web: [\n", None),
    ],
)
def test_refused_files(config_tool, tmp_path, text, error):
    (tmp_path / "config.yaml").write_text(text)
    for mode in ("load", "start"):
        out = run_tool(config_tool, mode, tmp_path)
        assert out["outcome"] == "error"
        if error is None:
            assert out["error"].startswith("Serialization error: ")
        else:
            assert out["error"] == error


def test_missing_file(config_tool, tmp_path):
    assert run_tool(config_tool, "load", tmp_path)["outcome"] == "no file"

""""config.yaml" through the service's own loading path, driven by the config
tool (built beside the service): what a start does with the file (defaults
on a first start, migrations written back with a backup and their notices,
web-only recovery that leaves a bad file alone), and the refusals and reader
errors of a plain load."""

import hashlib
import json
import os
import stat
import subprocess

import pytest

from conftest import program_from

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
    return program_from("CORVANE_CONFIG_TOOL",
                        os.path.join(os.path.dirname(corvane_bin), "..", "tools", "corvane_config_tool"))


def run_tool(tool, mode, data_dir):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    r = subprocess.run(
        [tool, mode, str(data_dir)], env=env, capture_output=True, text=True, timeout=60
    )
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


PRESERVED = (
    "The original configuration was preserved. Charging remains disabled until valid settings are saved"
    " and Corvane restarts."
)


def backup_name(text):
    return "config-backup-" + hashlib.sha256(text.encode()).hexdigest() + ".yaml"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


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
    backup = tmp_path / backup_name(text)
    assert out["report"] == {"notices": notices, "backup": str(backup)}
    assert out["config"]["poll_interval_ms"] == 2000
    assert out["config"]["logging"]["level"] == "INFO"
    assert out["config"]["persistence_path"] == str(tmp_path / "state.json")
    assert out["config"]["web"]["password"] == "<secret>"
    # The repaired file is written back; the original is kept as the backup.
    assert backup.read_text() == text
    written = (tmp_path / "config.yaml").read_text()
    assert written.startswith("schema_version: 1\n")
    assert "poll_interval_ms: 2000\n" in written and "  level: INFO\n" in written
    assert json.loads((tmp_path / "config-migration.json").read_text()) == out["report"]

    # The next start finds nothing to repair.
    again = run_tool(config_tool, "start", tmp_path)
    assert again["outcome"] == "loaded"
    assert again["report"] == out["report"]
    assert (tmp_path / "config.yaml").read_text() == written

    # The plain load resets the level too, but has no repairs.
    (tmp_path / "config.yaml").write_text(text)
    plain = run_tool(config_tool, "load", tmp_path)
    assert plain["outcome"] == "error"
    assert plain["error"] == (
        'Serialization error: invalid configuration payload: invalid type: string "abc", expected u64'
    )


def test_backup_keeps_a_hand_written_password_only_as_its_hash(config_tool, tmp_path):
    before = "schema_version: 1\nweb:\n  host: 0.0.0.0\n  port: 8088\n  username: admin\n  password: "
    after = "\n" + LOGGING + "poll_interval_ms: 1\n"
    text = before + "Hand Written 42" + after
    (tmp_path / "config.yaml").write_text(text)
    out = run_tool(config_tool, "start", tmp_path)
    assert out["outcome"] == "loaded", out["error"]
    backups = [p for p in tmp_path.iterdir() if p.name.startswith("config-backup-")]
    assert len(backups) == 1 and out["report"]["backup"] == str(backups[0])
    kept = backups[0].read_text()
    # Every byte but the password's value; the name is that of the bytes kept.
    assert "Hand Written" not in kept
    assert kept.startswith(before + "'$argon2id$v=19$m=19456,t=2,p=1$") and kept.endswith("'" + after)
    assert backups[0].name == backup_name(kept) and mode(backups[0]) == 0o600
    assert "Hand Written" not in (tmp_path / "config.yaml").read_text()


def test_stored_report_notices_come_first(config_tool, tmp_path):
    (tmp_path / "config-migration.json").write_text(
        json.dumps({"notices": ["Earlier notice.", RESET_POLL], "backup": "/x/config-backup.yaml"})
    )
    text = "schema_version: 1\n" + LOGGING
    (tmp_path / "config.yaml").write_text(text)
    out = run_tool(config_tool, "start", tmp_path)
    assert out["report"] == {
        "notices": ["Earlier notice.", RESET_POLL, VERBOSE],
        "backup": str(tmp_path / backup_name(text)),
    }


@pytest.mark.parametrize(
    "text, error, stage",
    [
        (
            "pricing: {source: Tibber}\nposition: 300\n",
            "Validation error: pricing.source - Legacy Tibber pricing source is no longer supported;"
            " use the default static pricing configuration.",
            "load",
        ),
        ("schema_version: 2\n", "Configuration error: Unsupported configuration schema version", "load"),
        ("- a\n- b\n", "Configuration error: Configuration must contain a mapping of settings", "load"),
        ("web: [\n", None, "parse"),
    ],
)
def test_refused_files(config_tool, tmp_path, text, error, stage):
    (tmp_path / "config.yaml").write_text(text)
    plain = run_tool(config_tool, "load", tmp_path)
    assert plain["outcome"] == "error"
    if error is None:
        assert plain["error"].startswith("Serialization error: ")
    else:
        assert plain["error"] == error

    # A start gives up on the file without changing it.
    out = run_tool(config_tool, "start", tmp_path)
    assert out["outcome"] == "recovery"
    assert out["error"] is None
    assert out["recovery"]["stage"] == stage
    assert out["recovery"]["error"] == plain["error"]
    assert (tmp_path / "config.yaml").read_text() == text


def test_first_start_writes_the_defaults(config_tool, tmp_path):
    data = tmp_path / "data"
    out = run_tool(config_tool, "start", data)
    assert out["outcome"] == "defaults_only", out["error"]
    assert out["report"] == {"notices": [], "backup": None}
    assert out["recovery"] is None

    path = data / "config.yaml"
    assert mode(path) == 0o600
    assert mode(data) == 0o700
    text = path.read_text()
    assert text.startswith("schema_version: 1\nproduct_metrics_enabled: false\n")
    assert f"persistence_path: {data / 'state.json'}\n" in text
    # The built-in account is kept only as its hash, and no copy is made of it.
    assert "mirabel" not in text
    assert "  password: $argon2id$" in text
    assert sorted(os.listdir(data)) == ["config.yaml"]

    # The next start loads what the first one wrote.
    again = run_tool(config_tool, "start", data)
    assert again["outcome"] == "loaded", again["error"]
    assert again["config"] == out["config"]
    assert path.read_text() == text


def test_invalid_setting_leaves_the_file_and_reports_recovery(config_tool, tmp_path):
    text = (
        "schema_version: 1\n"
        "evcs:\n  start_soc_percent: 101\n"
        "web: {host: 0.0.0.0, port: 8443, username: ops, password: s3cret}\n"
    )
    (tmp_path / "config.yaml").write_text(text)
    out = run_tool(config_tool, "start", tmp_path)
    assert out["outcome"] == "recovery", out["error"]
    field = "evcs.start_soc_percent"
    message = "Must be between 0 and 100 (EVCS register 5066)"
    assert out["recovery"] == {
        "path": str(tmp_path / "config.yaml"),
        "stage": "validate",
        "error": f"Validation error: {field} - {message}",
        "reason": f"{field}: {message}",
        "auth_trusted": True,
        "local_reset_required": False,
    }
    # The recovery surface runs on the defaults with the file's own account.
    assert out["config"]["evcs"]["start_soc_percent"] == 90
    assert out["config"]["web"]["username"] == "ops"
    assert out["config"]["web"]["port"] == 8443

    assert (tmp_path / "config.yaml").read_text() == text
    # The backup outlives the file's next save: it keeps the password only
    # as its hash, every other byte as it is.
    backup = tmp_path / os.path.basename(out["report"]["backup"])
    kept = backup.read_text()
    before, _, after = text.partition("s3cret")
    assert kept.startswith(before + "'$argon2id$v=19$") and kept.endswith("'" + after)
    assert backup.name == backup_name(kept)
    assert mode(backup) == 0o600
    assert out["report"] == {"notices": [PRESERVED], "backup": str(backup)}
    # The account is kept for the next recovery, its password only hashed.
    copy = json.loads((tmp_path / "config-web.json").read_text())
    assert copy["web"]["username"] == "ops"
    assert copy["web"]["password"].startswith("$argon2id$")


def test_missing_file(config_tool, tmp_path):
    assert run_tool(config_tool, "load", tmp_path)["outcome"] == "no file"

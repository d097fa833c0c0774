"""Starting corvane: the command line with its one-shot commands, the first
start in an empty data directory, configuration recovery, the GX Modbus
device-list release through dbus-send and the named-instance lock."""

import json
import os
import re
import stat
import subprocess
import time

import pytest

from conftest import https_json, wait_until

FAKES = os.path.join(os.path.dirname(__file__), "fakes")

USAGE = (
    "Usage: corvane [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h, --help       Show this help text and exit\n"
    "  -V, --version    Show version information and exit\n"
    "  --init-instance NAME PORT [--demo]\n"
    "                   Initialize a fresh MQTT instance; legacy --demo preselects dummy on first boot\n"
    "  --demo-state STATE\n"
    "                   Set disconnected, connected, ready or offline for the dummy adapter\n"
    "  --control-panel status|enable|disable\n"
    "                   Inspect or manage this instance's GX Control Panel route\n"
    "  --uninstall      Remove Corvane from this GX after confirmation\n"
    "\n"
    "Configuration is stored in the app data directory as config.yaml and can be edited via the Web UI."
)

# 2024-05-01T10:00:00.123456Z  INFO corvane: message
LOG_LINE = re.compile(r"^\S+Z (TRACE|DEBUG| INFO| WARN|ERROR) (corvane[\w:]*): (.*)$")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize(
    "args,stdout",
    [
        (["-h"], USAGE + "\n"),
        (["--help", "--bogus", "x"], USAGE + "\n"),
        (["-V"], "corvane 0.66.107\n"),
        (["--version", "--config=x"], "corvane 0.66.107\n"),
    ],
)
def test_help_and_version(corvane, args, stdout):
    r = corvane.run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, stdout, "")
    assert not os.path.exists(corvane.data_dir)


CONFIG_FLAGS = "external config file flags are not supported; use config.yaml in the app data directory"
INIT_USAGE = "--init-instance requires NAME PORT [--demo]"
DEMO_USAGE = "--demo-state requires disconnected, connected, ready or offline"


@pytest.mark.parametrize(
    "args,message",
    [
        (["--bogus"], "unknown argument: --bogus"),
        (["config.yaml"], "unknown argument: config.yaml"),
        (["--configx"], "unknown argument: --configx"),
        (["--", "extra"], "unexpected positional argument: extra"),
        (["-c", "a.yaml"], CONFIG_FLAGS),
        (["--config"], CONFIG_FLAGS),
        (["--config=/etc/corvane.yaml"], CONFIG_FLAGS),
        (["--uninstall", "now"], "--uninstall takes no arguments"),
        (["--release-gx-modbus", "x"], "--release-gx-modbus takes no arguments"),
        (["--demo-state"], DEMO_USAGE),
        (["--demo-state", "Ready"], DEMO_USAGE),
        (["--demo-state", "ready", "x"], DEMO_USAGE),
        (["--control-panel", "show"], "--control-panel requires status, enable or disable"),
        (["--init-instance", "a", "70000"], INIT_USAGE),
        (["--init-instance", "a", "8089", "--x"], INIT_USAGE),
        (["--init-instance", "a", "8089", "--demo", "y"], INIT_USAGE),
        (["--init-instance", "a", "-1"], INIT_USAGE),
    ],
)
def test_command_line_errors_exit_2_with_the_usage(corvane, args, message):
    r = corvane.run(*args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr == f"Error: {message}\n\n{USAGE}\n"
    assert not os.path.exists(corvane.data_dir)


def test_init_instance_creates_the_record_once(corvane):
    r = corvane.run("--init-instance", "garage", "+8089", "--demo")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"Initialized MQTT instance garage in {corvane.data_dir} (web port 8089)\n"
    path = os.path.join(corvane.data_dir, "instance.json")
    assert mode(path) == 0o600
    record = json.load(open(path))
    assert record == {
        "schema_version": 1,
        "name": "garage",
        "web_port": 8089,
        "mqtt_id": record["mqtt_id"],
        "demo": True,
    }

    again = corvane.run("--init-instance", "garage", "8089")
    assert again.returncode == 0
    other = corvane.run("--init-instance", "garage", "8090")
    assert (other.returncode, other.stdout) == (1, "")
    assert other.stderr == "Error: Configuration error: Instance already exists with a different name or web port\n"


@pytest.mark.parametrize(
    "args,error",
    [
        (
            ["--init-instance", "Garage", "8089"],
            "Configuration error: Invalid instance: use a 1\u201332 character lowercase name (letters, digits, hyphens), a web port "
            "of 1024\u201365535, and a stable MQTT identity",
        ),
        (["--control-panel", "enable"], "Managed Control Panel requires a supported local Modbus or MQTT installation on GX"),
        (["--demo-state", "ready"], "Configuration error: Demo state requires the dummy adapter"),
    ],
)
def test_one_shot_failures_exit_1(corvane, args, error):
    r = corvane.run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"Error: {error}\n")


def test_init_instance_refuses_a_used_data_directory(corvane):
    os.makedirs(corvane.data_dir)
    open(os.path.join(corvane.data_dir, "config.yaml"), "w").write("schema_version: 1\n")
    r = corvane.run("--init-instance", "garage", "8089")
    assert r.returncode == 1
    assert r.stderr == (
        "Error: Configuration error: Named instances require a fresh data directory; existing installations must be "
        "retained separately\n"
    )


def test_demo_state_is_stored_for_the_dummy_adapter(corvane):
    os.makedirs(corvane.data_dir)
    with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
        f.write("charger_integration:\n  type: dummy\n")
    for name, shown in (("ready", "Ready"), ("offline", "Offline")):
        r = corvane.run("--demo-state", name)
        assert (r.returncode, r.stderr) == (0, "")
        assert r.stdout == f"Demo state set to {shown}; actual power remains zero\n"
        assert open(os.path.join(corvane.data_dir, "demo-state.json")).read() == f'"{name}"'


def test_control_panel_status_and_disable(corvane):
    r = corvane.run("--control-panel", "status")
    assert (r.returncode, r.stdout) == (0, "Control Panel has not started on this deployment.\n")

    r = corvane.run("--control-panel", "disable")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "Control Panel disabled; owned route removed. Restart Corvane to refresh GX metadata.\n"
    marker = os.path.join(corvane.data_dir, "gx-management.disabled")
    assert open(marker).read() == "disabled\n"
    assert mode(marker) == 0o600

    status = '{\n  "state": "ready",\n  "reason": null\n}'
    open(os.path.join(corvane.data_dir, "gx-management-status.json"), "w").write(status)
    r = corvane.run("--control-panel", "status")
    assert (r.returncode, r.stdout) == (0, status + "\n")


def test_control_panel_status_of_an_unreadable_file_is_not_started(corvane):
    # A directory where the status file goes cannot be read as one.
    os.makedirs(os.path.join(corvane.data_dir, "gx-management-status.json"))
    r = corvane.run("--control-panel", "status")
    assert (r.returncode, r.stdout) == (0, "Control Panel has not started on this deployment.\n")


@pytest.mark.parametrize(
    "answer,stdout_end,code,stderr",
    [
        ("nope\n", "Type uninstall to continue:\nNothing was changed.\n", 0, ""),
        ("UNINSTALL\n", "Type uninstall to continue:\nNothing was changed.\n", 0, ""),
        ("", "Type uninstall to continue:\nNothing was changed.\n", 0, ""),
        ("  uninstall \n", "Type uninstall to continue:\n", 1, "Error: Run /data/corvane/corvane --uninstall on the GX itself\n"),
    ],
)
def test_uninstall_needs_confirmation_and_the_gx(corvane, answer, stdout_end, code, stderr):
    r = corvane.run("--uninstall", input=answer)
    assert (r.returncode, r.stderr) == (code, stderr)
    assert "Remove a Corvane USB installer stick first." in r.stdout
    assert r.stdout.endswith(stdout_end)


def dbus_env(tmp_path, devices):
    state = tmp_path / "devices"
    if devices is not None:
        state.write_text(devices)
    elif state.exists():
        state.unlink()
    return {
        "PATH": FAKES + os.pathsep + os.environ.get("PATH", ""),
        "FAKE_DBUS_STATE": str(state),
        "FAKE_DBUS_LOG": str(tmp_path / "calls"),
    }, state


def dbus_calls(tmp_path):
    path = tmp_path / "calls"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


BUS = ["--system", "--print-reply", "--reply-timeout=2000", "--dest=com.victronenergy.settings",
       "/Settings/ModbusClient/tcp/Devices"]


def test_release_removes_this_deployments_entries_through_dbus_send(corvane, tmp_path):
    env, state = dbus_env(tmp_path, "tcp:127.0.0.1:1502:1, tcp:192.168.1.20:502:1,tcp:127.0.0.1:1503:1")
    r = corvane.run("--release-gx-modbus", **env)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "Saved GX Modbus devices of this deployment were removed.\n"
    assert state.read_text() == "tcp:192.168.1.20:502:1,tcp:127.0.0.1:1503:1"
    assert dbus_calls(tmp_path) == [
        BUS + ["com.victronenergy.BusItem.GetValue"],
        BUS + ["com.victronenergy.BusItem.SetValue", "variant:string:tcp:192.168.1.20:502:1,tcp:127.0.0.1:1503:1"],
    ]

    # Nothing of ours left: read only, same answer.
    r = corvane.run("--release-gx-modbus", **env)
    assert (r.returncode, r.stdout) == (0, "Saved GX Modbus devices of this deployment were removed.\n")
    assert len(dbus_calls(tmp_path)) == 3


def test_release_follows_the_configured_port_and_reports_failures(corvane, tmp_path):
    os.makedirs(corvane.data_dir)
    open(os.path.join(corvane.data_dir, "config.yaml"), "w").write("modbus_server:\n  enabled: true\n  host: 0.0.0.0\n  port: 1600\n  unit_id: 1\n  evcs_model: evcs32a_ns_v2\n")
    env, state = dbus_env(tmp_path, "tcp:127.0.0.1:1502:1,tcp:127.0.0.1:1600:1")
    r = corvane.run("--release-gx-modbus", FAKE_DBUS_FAIL_WRITE="1", **env)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (
        "Error: Failed to update Corvane Modbus registration via D-Bus (status: exit status: 1, "
        "stderr: Error org.freedesktop.DBus.Error.AccessDenied: refused\n)\n"
    )
    r = corvane.run("--release-gx-modbus", **env)
    assert r.returncode == 0
    assert state.read_text() == "tcp:127.0.0.1:1502:1"

    env, _ = dbus_env(tmp_path, None)
    r = corvane.run("--release-gx-modbus", **env)
    assert (r.returncode, r.stderr) == (1, "Error: Unable to read the GX Modbus device list\n")


def read_console_until(corvane, proc, needle):
    lines = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if needle in line:
            return lines
    raise AssertionError(f"{needle!r} not seen: {lines}")


def messages(lines):
    out = []
    for line in lines:
        m = LOG_LINE.match(line)
        assert m, line
        out.append((m.group(1).strip(), m.group(2), m.group(3)))
    return out


def test_first_start_writes_defaults_and_waits_in_setup(corvane):
    proc = corvane.start(CORVANE_WORKER_THREADS="2")
    lines = read_console_until(corvane, proc, "First-run setup required")
    got = messages(lines)
    assert got[0][2].startswith("Logging initialized - console_level: Level(Info)")
    # The steps before the logging set-up follow its summary, then the driver's first line.
    assert got[1] == ("INFO", "corvane::bootstrap", f'DataStore initialized path={corvane.data_dir}')
    assert got[2] == ("WARN", "corvane::bootstrap",
                      "No persisted configuration found; using built-in defaults until the setup wizard runs")
    assert got[3] == ("INFO", "corvane::logging::structured", "Initializing EV charger driver fields=component=driver")
    tail = [m for m in got if m[1] == "corvane"]
    assert tail == [
        ("INFO", "corvane", "Corvane Driver starting up"),
        (
            "INFO",
            "corvane",
            'Initial setup required - open the URL in a browser to choose admin credentials url="https://<this-host>:8088/"',
        ),
        ("INFO", "corvane", "First-run setup required; serving wizard-only web surface until completion"),
    ]

    data = corvane.data_dir
    assert mode(data) == 0o700
    config = os.path.join(data, "config.yaml")
    assert mode(config) == 0o600
    text = open(config).read()
    assert text.startswith("schema_version: 1\nproduct_metrics_enabled: false\ncharger_integration:\n  type: alfen\n")
    assert "\nweb:\n  host: 0.0.0.0\n  port: 8088\n  auth_enabled: true\n  username: admin\n  password: $argon2id$" in text
    assert "mirabel" not in text
    assert f"\npersistence_path: {data}/state.json\n" in text
    # The built-in password is no account worth keeping for recovery.
    assert not os.path.exists(os.path.join(data, "config-web.json"))

    time.sleep(1)
    assert proc.poll() is None  # the web surface alone keeps running


SETUP_TAIL = [
    ("INFO", "corvane", "Corvane Driver starting up"),
    (
        "INFO",
        "corvane",
        'Initial setup required - open the URL in a browser to choose admin credentials url="https://<this-host>:8088/"',
    ),
    ("INFO", "corvane", "First-run setup required; serving wizard-only web surface until completion"),
]


def test_second_start_with_the_defaults_is_still_setup(corvane):
    first = corvane.start()
    corvane.wait_for_output(first, "First-run setup required")
    corvane.stop_all()
    # The file now holds the built-in password's hash, which is checked after
    # the listeners are up: the start ends in the same setup mode.
    proc = corvane.start()
    lines = read_console_until(corvane, proc, "First-run setup required")
    assert [m for m in messages(lines) if m[1] == "corvane"] == SETUP_TAIL
    health = wait_until(lambda: https_json(8088, "/api/health", "admin", "x"), 30, "the health answer")
    assert (health["status"], health["driver_state"]) == ("setup_required", "SetupRequired")
    # Nobody signs in with the built-in password while setup is required.
    r = subprocess.run(["curl", "-sk", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                        "Content-Type: application/json", "-d", '{"username":"admin","password":"mirabel"}',
                        "https://127.0.0.1:8088/api/login"], capture_output=True, text=True, timeout=30)
    assert r.stdout == "409"
    assert not os.path.exists(os.path.join(corvane.data_dir, "config-web.json"))
    assert proc.poll() is None


def write_config(corvane, text):
    os.makedirs(corvane.data_dir, exist_ok=True)
    with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
        f.write(text)


DEMO = "charger_integration:\n  type: dummy\nweb:\n  host: 127.0.0.1\n  port: 8099\n  auth_enabled: true\n  username: admin\n  password: e2e-secret-1\n"


def test_configured_demo_charger_runs_the_driver(corvane):
    write_config(corvane, DEMO)
    proc = corvane.start()
    lines = read_console_until(corvane, proc, "Charger identity: DEMO")
    got = messages(lines)
    assert ("INFO", "corvane", "Corvane Driver starting up") in got
    assert not [m for m in got if "setup required" in m[2] or "recovery" in m[2]]
    assert proc.poll() is None


def test_a_stored_hash_that_is_not_the_default_runs_the_driver_and_keeps_the_account(corvane):
    write_config(corvane, DEMO)
    first = corvane.start()
    corvane.wait_for_output(first, "Charger identity: DEMO")
    corvane.stop_all()
    assert "  password: $argon2id$" in open(os.path.join(corvane.data_dir, "config.yaml")).read()
    os.remove(os.path.join(corvane.data_dir, "config-web.json"))
    # The hash is checked after the listeners are up; the account copy
    # follows the check.
    proc = corvane.start()
    lines = read_console_until(corvane, proc, "Charger identity: DEMO")
    assert not [m for m in messages(lines) if "setup required" in m[2] or "recovery" in m[2]]
    health = wait_until(lambda: https_json(8099, "/api/health", "admin", "e2e-secret-1"), 30, "the health answer")
    assert health["driver_state"] == "Running"
    copy = wait_until(lambda: os.path.exists(os.path.join(corvane.data_dir, "config-web.json")), 30, "the copy")
    assert copy
    assert json.load(open(os.path.join(corvane.data_dir, "config-web.json")))["web"]["username"] == "admin"
    assert proc.poll() is None


def test_a_bad_file_leads_to_configuration_recovery(corvane):
    # A reader error that no reset repairs, with a usable account in the file.
    write_config(corvane, DEMO + "charger_integration:\n  type: bogus\n".replace("charger_integration", "modbus"))
    proc = corvane.start()
    line = corvane.wait_for_output(proc, "Configuration recovery active")
    m = LOG_LINE.match(line.rstrip("\n"))
    assert m.group(2) == "corvane"
    assert m.group(3).startswith(
        "Configuration recovery active; serving web surface only until a valid config is saved and the app is "
        f'restarted path="{corvane.data_dir}/config.yaml" stage="'
    )
    names = os.listdir(corvane.data_dir)
    assert [n for n in names if n.startswith("config-backup-")]
    report = json.load(open(os.path.join(corvane.data_dir, "config-migration.json")))
    assert report
    time.sleep(1)
    assert proc.poll() is None


def answers_at(address, port):
    """Whether anything answers HTTPS at address:port (a loopback address of
    the test's own network namespace)."""
    r = subprocess.run(["curl", "-sk", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}",
                        f"https://{address}:{port}/api/health"], capture_output=True, text=True, timeout=30)
    return r.returncode == 0 and r.stdout == "200"


@pytest.mark.parametrize("web,replaced,host,port", [
    ("  host: 127.0.0.1\n  port: 0\n", ["web.port"], "127.0.0.1", 8088),
    ("  host: corvane.example\n  port: 8088\n", ["web.host"], "127.0.0.1", 8088),
    ("  host: 0.0.0.0\n  port: 70000\n", ["web.port"], "0.0.0.0", 8088),
    ("  host: 0.0.0.0\n  port: abc\n", ["web.port"], "0.0.0.0", 8088),
    ("  host: localhost\n  port: 8088\n", ["web.host"], "127.0.0.1", 8088),
    ("  host: localhost\n  port: 70000\n", ["web.host", "web.port"], "127.0.0.1", 8088),
], ids=["port 0", "host no address", "port 70000", "port abc", "localhost", "localhost and port 70000"])
def test_recovery_answers_at_the_defaults_where_the_file_cannot_be_listened_at(corvane, web, replaced, host, port):
    # A hand-written file without an account copy beside it: each web
    # setting that reads is taken on its own, so the file's account signs
    # in and first-run setup stays shut; where it would listen is the
    # built-in port for one that is none, and this device alone for a host
    # that is no address (as at a normal start), never wider than the file
    # asks. The recovery answer says which setting was replaced.
    write_config(corvane, "charger_integration:\n  type: dummy\nweb:\n" + web +
                 "  auth_enabled: true\n  username: owner\n  password: e2e-secret-2\n"
                 # Something else the start cannot use, for a file whose port is one.
                 "timezone: Nowhere/Never\n")
    proc = corvane.start()
    corvane.wait_for_output(proc, "Configuration recovery active")
    rec = wait_until(lambda: https_json(8088, "/api/config/recovery", "owner", "e2e-secret-2"), 30,
                     "the recovery answer at the built-in port")
    assert rec["active"] is True
    assert rec["listener_defaulted"] == replaced
    assert rec["web"] == {"host": host, "port": port}
    # First-run setup is not open: signed out, nothing of it answers.
    assert https_json(8088, "/api/setup/status", "owner", "e2e-secret-2")["required"] is False
    signed_out = subprocess.run(["curl", "-sk", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}",
                                 "https://127.0.0.1:8088/api/setup/status"], capture_output=True, text=True, timeout=30)
    assert signed_out.stdout == "401", signed_out.stdout
    # Another loopback address reaches only a listener on every address.
    assert answers_at("127.0.0.2", 8088) is (host == "0.0.0.0")
    assert proc.poll() is None


def test_recovery_upload_of_a_cloud_charger_takes_the_password_typed_beside_the_file(corvane, tmp_path):
    # The file's charger cannot be used, so recovery holds no password for
    # it; the repaired file, with its password left empty as Corvane hands
    # files out, goes through with the password as a form field of its own.
    write_config(corvane, DEMO.replace("type: dummy", "type: zaptec_cloud\n  username: svc@example.com\n"
                                       "  password: file-pw\n  charger_id: not-an-id"))
    proc = corvane.start()
    corvane.wait_for_output(proc, "Configuration recovery active")
    repaired = tmp_path / "repaired.yaml"
    repaired.write_text("charger_integration:\n  type: zaptec_cloud\n  username: svc@example.com\n  password: ''\n"
                        "  charger_id: c0ffee00-0000-4000-8000-000000000001\n")

    def upload(*fields):
        form = ["-F", f"file=@{repaired};type=text/yaml"]
        for f in fields:
            form += ["-F", f]
        r = subprocess.run(["curl", "-sk", "--max-time", "10", "-u", "admin:e2e-secret-1", *form,
                            "https://127.0.0.1:8099/api/config/upload?check=true"],
                           capture_output=True, text=True, timeout=30)
        return json.loads(r.stdout)

    wait_until(lambda: https_json(8099, "/api/health", "admin", "e2e-secret-1"), 30, "the health answer")
    refused = upload()
    assert refused["field"] == "charger_integration.password", refused
    assert refused["error"].endswith("in settings recovery Corvane holds no saved password for this charger")
    assert upload("charger_password=typed-pw")["ok"] is True
    # An empty field is no password.
    assert upload("charger_password=")["field"] == "charger_integration.password"
    assert "typed-pw" not in open(os.path.join(corvane.data_dir, "config.yaml")).read()
    assert proc.poll() is None


@pytest.mark.parametrize("named", [False, True], ids=["default", "named"])
def test_warnings_from_before_the_logging_set_up_reach_the_console(corvane, named):
    # Both warnings come before the configuration says where the log goes.
    if named:
        assert corvane.run("--init-instance", "garage", "8099").returncode == 0
    write_config(corvane, DEMO + "modbus:\n  type: bogus\n")
    with open(os.path.join(corvane.data_dir, "gx-pairing.json"), "w") as f:
        f.write("{")
    proc = corvane.start()
    got = messages(read_console_until(corvane, proc, "Configuration recovery active"))
    recovery = [m for m in got if m[2].startswith("Invalid persisted configuration; starting web-only config "
                                                  "recovery ")]
    assert [m[0] for m in recovery] == ["WARN"], got
    assert ("WARN", "corvane::gx_broker::pairing",
            "The GX pairing file is invalid; pair with the GX again") in got, got
    # After the set-up's own summary, in the order they happened.
    order = [m[2].split(";")[0] for m in got]
    assert got[0][2].startswith("Logging initialized")
    assert order.index("Invalid persisted configuration") < order.index("The GX pairing file is invalid")


def test_a_bad_file_without_a_trusted_account_is_first_run_setup(corvane):
    write_config(corvane, "web: [\n")
    proc = corvane.start()
    corvane.wait_for_output(proc, "First-run setup required")


def test_a_second_process_on_a_named_instance_fails_on_the_lock(corvane):
    assert corvane.run("--init-instance", "garage", "8089").returncode == 0
    first = corvane.start()
    corvane.wait_for_output(first, "Corvane Driver starting up")
    second = corvane.run()
    assert second.returncode == 1
    assert second.stdout == ""
    assert second.stderr == (
        f"Error: I/O error: Cannot lock instance {corvane.data_dir}: Resource temporarily unavailable (os error 11)\n"
    )
    time.sleep(0.5)
    assert first.poll() is None


EMPTY_VRM = '{\n  "token": "",\n  "portal_id": "",\n  "site_id": 0,\n  "rates": {},\n  "last_updated": null\n}'


@pytest.mark.parametrize("content,warned", [(None, False), (EMPTY_VRM, False), ('{"token": "x"}', True),
                                            ("{not json", True)])
def test_vrm_connection_file_is_made_private_and_checked(corvane, content, warned):
    write_config(corvane, DEMO)
    vrm = os.path.join(corvane.data_dir, "vrm", "connection.json")
    if content is not None:
        os.makedirs(os.path.dirname(vrm))
        open(vrm, "w").write(content)
        os.chmod(vrm, 0o644)
    open(os.path.join(corvane.data_dir, "setup-claim.json"), "w").write("{}")
    proc = corvane.start()
    lines = read_console_until(corvane, proc, "Corvane Driver starting up")
    warning = [l for l in lines if "VRM pricing is unavailable; using static session pricing" in l]
    assert bool(warning) == warned, lines
    if warning:
        assert " WARN corvane::bootstrap: " in warning[0]
        assert "The VRM connection could not be saved. Check Corvane's data directory." in warning[0]
    if content is not None:
        assert mode(vrm) == 0o600
    assert not os.path.exists(os.path.join(corvane.data_dir, "setup-claim.json"))

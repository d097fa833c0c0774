"""Named instances from the outside: `--init-instance` writes the record once
(private, keys in order, a UUID-based MQTT identity), confirms a repeat,
refuses a conflict and a used directory; a started named instance has no
GX charger management of its own."""

import json
import os
import re
import stat
import subprocess
import time

import pytest

from conftest import free_port, password_hash

PASSWORD = "instances-secret-pw"
INIT_OK = "Initialized MQTT instance {} in {} (web port {})\n"


def test_init_instance_writes_the_record_once(corvane):
    r = corvane.run("--init-instance", "demo-one", "8090", "--demo")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == INIT_OK.format("demo-one", corvane.data_dir, 8090)
    path = os.path.join(corvane.data_dir, "instance.json")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    text = open(path).read()
    record = json.loads(text)
    assert list(record) == ["schema_version", "name", "web_port", "mqtt_id", "demo"]
    assert re.fullmatch(r"corvane-demo-one-[0-9a-f]{32}", record["mqtt_id"])
    assert text == json.dumps(record, indent=2)  # two-space indentation, no final line break
    assert (record["schema_version"], record["name"], record["web_port"], record["demo"]) == (1, "demo-one", 8090,
                                                                                             True)

    # The same name and port: confirmed, the first identity kept.
    again = corvane.run("--init-instance", "demo-one", "8090")
    assert (again.returncode, again.stdout) == (0, INIT_OK.format("demo-one", corvane.data_dir, 8090))
    assert open(path).read() == text

    for args in (["demo-one", "8091"], ["demo-two", "8090"]):
        other = corvane.run("--init-instance", *args)
        assert (other.returncode, other.stdout) == (1, "")
        assert other.stderr == "Error: Configuration error: Instance already exists with a different name or web port\n"
    assert open(path).read() == text


def test_only_configuration_or_state_makes_a_directory_used(corvane):
    os.makedirs(corvane.data_dir)
    open(os.path.join(corvane.data_dir, "notes.txt"), "w").write("kept\n")
    r = corvane.run("--init-instance", "garage", "8089")
    assert (r.returncode, r.stderr) == (0, "")
    assert open(os.path.join(corvane.data_dir, "notes.txt")).read() == "kept\n"
    assert json.load(open(os.path.join(corvane.data_dir, "instance.json")))["name"] == "garage"

    os.remove(os.path.join(corvane.data_dir, "instance.json"))
    open(os.path.join(corvane.data_dir, "state.json"), "w").write("{}")
    refused = corvane.run("--init-instance", "garage", "8089")
    assert refused.returncode == 1
    assert refused.stderr == ("Error: Configuration error: Named instances require a fresh data directory; "
                              "existing installations must be retained separately\n")
    assert not os.path.exists(os.path.join(corvane.data_dir, "instance.json"))


def curl(url, *args):
    """(status, parsed JSON body or the raw text) of one request."""
    r = subprocess.run(["curl", "-sk", "--max-time", "10", "-u", f"admin:{PASSWORD}", "-o", "/dev/stdout",
                        "-w", "\n%{http_code}", *args, url], capture_output=True, text=True, timeout=20)
    body, _, status = r.stdout.rpartition("\n")
    try:
        return int(status), json.loads(body)
    except ValueError:
        return int(status or 0), body


def test_a_named_instance_manages_no_chargers(corvane):
    port = free_port()
    assert corvane.run("--init-instance", "demo-one", str(port)).returncode == 0
    with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
        f.write("charger_integration:\n  type: dummy\n"
                f"web:\n  host: 127.0.0.1\n  port: {port}\n  auth_enabled: true\n  username: admin\n"
                f"  password: {password_hash(PASSWORD)}\n")
    proc = corvane.start()
    base = f"https://127.0.0.1:{port}"
    deadline = time.monotonic() + 60
    while curl(base + "/api/health")[0] != 200:
        assert proc.poll() is None, "corvane ended: " + proc.stderr.read()
        assert time.monotonic() < deadline, "the named instance never answered on its own port"
        time.sleep(0.2)

    assert curl(base + "/api/gx/chargers") == (200, {"available": False})
    json_post = ["-X", "POST", "-H", "content-type: application/json", "-H", "x-corvane-management: 1"]
    assert curl(base + "/api/gx/chargers", *json_post, "--data", '{"action": "restart", "id": "charger-1"}') == (
        404, {"error": "Open the default Corvane Control Panel to manage chargers"})
    status, text = curl(base + "/api/gx/chargers", *json_post, "--data", '{"action": "List"}')
    assert status == 422 and "unknown variant `List`" in text
    assert curl(base + "/api/gx/chargers/job") == (403, {"error": "GX administrator access is required"})
    assert curl(base + "/api/gx/label") == (200, {"name": None})

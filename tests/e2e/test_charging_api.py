"""The charging controls of the JSON API on the running service with the demo
charger, driven with curl: the road of a mode change (the answer, the status
snapshot and "state.json"), current clamping, the phase command with multiple
relay charging off, and the controls closed during configuration recovery."""

import json
import os
import subprocess
import time

from conftest import free_port, password_hash, wait_until

PASSWORD = "charging-api:pw"


def config_text(port, extra=""):
    return ("charger_integration:\n  type: dummy\n"
            "controls:\n  max_set_current: 16.0\n"
            f"web:\n  host: 127.0.0.1\n  port: {port}\n  auth_enabled: true\n"
            f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n' + extra)


def call(port, method, path, body=None, content_type="application/json"):
    """Status and body text of one request."""
    args = ["curl", "-sk", "--max-time", "10", "-u", f"admin:{PASSWORD}", "-X", method,
            "-w", "\n%{http_code}"]
    if body is not None:
        args += ["-H", f"content-type: {content_type}", "--data-binary", body]
    r = subprocess.run(args + [f"https://127.0.0.1:{port}{path}"], capture_output=True, text=True, timeout=30)
    text, _, code = r.stdout.rpartition("\n")
    return int(code or 0), text


def start(corvane, text, ready):
    os.makedirs(corvane.data_dir, exist_ok=True)
    with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
        f.write(text)
    proc, lines = corvane.start_collecting()
    wait_until(lambda: any(ready in line for line in lines) or proc.poll() is not None, 60, ready)
    assert proc.poll() is None, "".join(lines)
    wait_until(lambda: any("Web server listening at" in line for line in lines), 60, "the web server")
    return proc, lines


def test_mode_road_current_and_phases(corvane):
    port = free_port()
    start(corvane, config_text(port, "evcs:\n  multiple_relay_charging: false\n"), "Web server listening at")
    # The status document first, so that the driver has published.
    wait_until(lambda: call(port, "GET", "/api/status")[0] == 200, 30, "the status document")

    status, body = call(port, "POST", "/api/mode", '{"mode":2}')
    assert status == 200, body
    assert body == ('{"accepted":true,"applied":true,"command_status":"applied","effective_mode":2,"mode":2,'
                    '"ok":true,"requested_mode":2}')
    wait_until(lambda: json.loads(call(port, "GET", "/api/status")[1])["mode"] == 2, 30, "mode 2 in the status")
    state = os.path.join(corvane.data_dir, "state.json")

    def saved_mode():
        try:
            with open(state) as f:
                return json.load(f).get("mode") == 2
        except (OSError, ValueError):
            return False

    wait_until(saved_mode, 30, 'mode 2 in "state.json"')
    # An array in place of the object, and a value outside the modes.
    assert call(port, "POST", "/api/mode", "[0]")[0] == 200
    status, body = call(port, "POST", "/api/mode", '{"mode":3}')
    assert (status, json.loads(body)["field"]) == (400, "mode")
    assert call(port, "POST", "/api/mode", '{"mode":1}', "text/plain")[0] == 415

    # Current: clamped to controls.max_set_current, no lower clamp.
    status, body = call(port, "POST", "/api/set_current", '{"amps":40}')
    assert status == 200, body
    assert '"effective_amps":16.0' in body and '"requested_amps":40.0' in body and '"amps":16.0' in body
    status, body = call(port, "POST", "/api/set_current", '{"amps":3}')
    assert json.loads(body)["effective_amps"] == 3.0
    status, body = call(port, "POST", "/api/set_current", '{"amps":-1}')
    assert (status, json.loads(body)["field"]) == (400, "amps")
    wait_until(lambda: json.loads(call(port, "GET", "/api/status")[1])["set_current"] == 3.0, 30,
               "3 A in the status")

    # Phases with multiple relay charging off: refused, the phases left alone.
    status, body = call(port, "POST", "/api/phases", '{"phases":3}')
    assert status == 200, body
    answer = json.loads(body)
    assert answer["effective_phases"] in (1, 3) and answer["phases"] == answer["effective_phases"], answer
    assert answer == {
        "accepted": False, "applied": False, "command_status": "failed",
        "effective_phases": answer["phases"],
        "message": "Phase change not applied: Multiple relay charging is off in Settings, so Corvane leaves the "
                   "phases as they are",
        "ok": False, "phases": answer["phases"], "requested_phases": 3}
    assert call(port, "POST", "/api/phases", '{"phases":2}')[0] == 400

    # Autostart, read and changed.
    status, body = call(port, "POST", "/api/autostart", '{"enabled":false}')
    assert (status, json.loads(body)["value"]) == (200, 0)
    assert call(port, "GET", "/api/autostart") == (200, '{"value":0}')


def test_controls_are_closed_during_configuration_recovery(corvane):
    port = free_port()
    # A usable account, but a modbus section that cannot be read.
    start(corvane, config_text(port, "modbus:\n  type: bogus\n"), "Configuration recovery active")
    status, body = call(port, "POST", "/api/mode", '{"mode":1}')
    assert status == 409, body
    assert json.loads(body) == {"error": "config_recovery_active",
                                "message": "Repair the configuration and restart before using charging controls",
                                "ok": False}
    assert call(port, "POST", "/api/set_current", '{"amps":-1}')[0] == 409  # the guard before the value
    status, body = call(port, "GET", "/api/autostart")
    assert status == 200 and set(json.loads(body)) == {"value"}, body
    time.sleep(0.5)

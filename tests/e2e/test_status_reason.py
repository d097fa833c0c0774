"""The status explanation that GET /api/status carries follows the demo
charger's state as `corvane --demo-state` sets it: no vehicle, then the
charger gone."""

import os

from conftest import free_port, https_json, password_hash, wait_until

PASSWORD = "status-reason-secret"


def test_the_status_reason_follows_the_demo_charger(corvane):
    c = corvane
    web_port, modbus_port = free_port(), free_port()
    os.makedirs(c.data_dir, exist_ok=True)
    with open(os.path.join(c.data_dir, "config.yaml"), "w") as f:
        f.write(
            "charger_integration:\n  type: dummy\n"
            "poll_interval_ms: 500\n"
            f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n  username: admin\n"
            f"  password: {password_hash(PASSWORD)}\n"
            f"modbus_server:\n  enabled: true\n  host: 127.0.0.1\n  port: {modbus_port}\n  unit_id: 1\n"
            "  evcs_model: evcs32a_ns_v2\n"
        )
    proc = c.start()

    def reason():
        assert proc.poll() is None, "corvane ended: " + proc.stderr.read()
        doc = https_json(web_port, "/api/status", "admin", PASSWORD)
        return doc["status_reason"] if doc else None

    for state, code, title in (("disconnected", "ev_disconnected", "No EV connected"),
                               ("offline", "charger_connection_lost", "Charger connection lost")):
        r = c.run("--demo-state", state)
        assert r.returncode == 0, r.stderr
        got = wait_until(lambda: (lambda s: s if s and s["code"] == code else None)(reason()), 30,
                         f"status_reason {code}")
        assert got["title"] == title
        assert got["detail"]

"""GET /api/config/schema on the running service: open while setup is
required, the plain document on an ordinary installation, and the fixed
settings of a named GX instance between the two root members."""

import json
import subprocess

from conftest import wait_until


def get_schema(port):
    r = subprocess.run(["curl", "-sk", "--max-time", "5", "-w", "\n%{http_code}",
                        f"https://127.0.0.1:{port}/api/config/schema"], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        return None
    body, _, code = r.stdout.rpartition("\n")
    return int(code), body


def test_schema_is_served_without_credentials_during_setup(corvane):
    corvane.start()
    code, body = wait_until(lambda: get_schema(8088), 30, "the schema answer")
    assert code == 200
    doc = json.loads(body)
    assert list(doc) == ["charger_integrations", "sections"]
    assert len(doc["sections"]) == 19 and len(doc["charger_integrations"]) == 9
    assert '"step_a":0.10000000149011612' in body
    assert '"min":0.0' in body
    assert body.index('"charger_integrations"') < body.index('"sections"')


def test_a_named_instance_adds_its_fixed_settings(corvane):
    r = corvane.run("--init-instance", "garage", "8089")
    assert r.returncode == 0, r.stderr
    corvane.start()
    code, body = wait_until(lambda: get_schema(8089), 30, "the schema answer")
    assert code == 200
    assert body.index('"charger_integrations"') < body.index('"deployment"') < body.index('"sections"')
    deployment = json.loads(body)["deployment"]
    assert deployment["gx_connection"] == "mqtt"
    assert deployment["on_gx"] is False
    assert list(deployment["fixed"]) == [
        "logging.file", "modbus_server.evcs_model", "modbus_server.port", "modbus_server.unit_id",
        "persistence_path", "victron_mqtt.client_id", "victron_mqtt.device_id", "web.port",
    ]

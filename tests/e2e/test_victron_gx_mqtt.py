"""The GX site data over the GX's local MQTT broker in the running service:
mosquitto on loopback, paho-mqtt playing the GX (a retained serial and
values published every second), corvane with the demo charger reading them
into GET /api/status. paho also records what corvane requests under R/#.
Runs in a private network namespace with loopback up."""

import json
import os
import shutil
import sys
import threading

import pytest

from conftest import free_port, https_json, password_hash, start_mosquitto, stop_program, wait_until as wait_for

PASSWORD = "gx-mqtt:pw"
PORTAL = "0123456789ab"


def status(port):
    return https_json(port, "/api/status", "admin", PASSWORD)


def test_gx_mqtt_site_data_in_status(corvane, tmp_path):
    if not shutil.which("mosquitto"):
        pytest.skip("mosquitto is not installed")
    import paho.mqtt.client as mqtt

    data_dir = corvane.data_dir
    work = str(tmp_path)
    broker, broker_port = start_mosquitto(work)

    requests = []
    gx = mqtt.Client(client_id="gx-sim", protocol=mqtt.MQTTv5)
    gx.on_message = lambda c, u, msg: requests.append((msg.topic, msg.payload))
    gx.on_connect = lambda c, u, flags, rc, props=None: c.subscribe("R/#", qos=0)
    gx.connect("127.0.0.1", broker_port)
    gx.loop_start()
    gx.publish(f"N/{PORTAL}/system/0/Serial", json.dumps({"value": PORTAL}), qos=1, retain=True).wait_for_publish(5)
    values = {
        "system/0/Ac/Grid/L1/Power": 100.0,
        "system/0/Ac/Grid/L2/Power": 50.0,
        "system/0/Ac/Grid/L3/Power": -30.0,
        "system/0/Ac/PvOnGrid/L1/Power": 1500.4,
        "system/0/Dc/Battery/Soc": 67.5,
        "system/0/Ac/ActiveIn/Source": 1,
        "vebus/276/Alarms/Overload": 0,
    }
    stop = threading.Event()

    def publish_values():
        while not stop.is_set():
            for path, v in values.items():
                gx.publish(f"N/{PORTAL}/{path}", json.dumps({"value": v}), qos=0, retain=True)
            stop.wait(1.0)

    threading.Thread(target=publish_values, daemon=True).start()

    web_port = free_port()
    os.makedirs(data_dir, exist_ok=True)
    with open(os.path.join(data_dir, "config.yaml"), "w") as f:
        f.write("charger_integration:\n  type: dummy\n"
                f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n"
                f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n'
                # Both exchanges configured: MQTT wins over the Modbus address.
                "victron_gx:\n  enabled: true\n  ip: 127.0.0.1\n  port: 1\n"
                f"victron_mqtt:\n  enabled: true\n  broker_host: \" 127.0.0.1 \"\n  broker_port: {broker_port}\n"
                "  client_id: corvane-e2e\n")
    _, lines = corvane.start_collecting()
    try:
        last = {}

        def valid():
            doc = status(web_port)
            last["doc"] = doc
            if doc and (doc.get("gx_data") or {}).get("freshness") == "valid" and doc.get("gx_battery_soc") == 68:
                return doc
            return None

        try:
            doc = wait_for(valid, 60, "valid GX data over MQTT")
        except AssertionError:
            print(json.dumps(last.get("doc"))[:3000], "".join(lines)[:12000], file=sys.stderr)
            raise
        assert doc["gx_grid_power_w"] == 120, doc
        assert doc["gx_pv_power_w"] == 1500, doc
        assert doc["gx_active_input_source"] == 1, doc
        assert doc["gx_connected"] is True, doc
        assert doc["gx_data"]["on_grid"] is True, doc

        wait_for(lambda: (f"R/{PORTAL}/keepalive", b"") in requests, 10, "the empty keep-alive request")

        gx.publish("N/aaaaaaaaaaaa/system/0/Serial", json.dumps({"value": "aaaaaaaaaaaa"}), qos=1).wait_for_publish(5)
        warning = f"Ignoring a second GX (aaaaaaaaaaaa) on the MQTT broker; reading GX {PORTAL}"
        wait_for(lambda: any(warning in l and "WARN" in l for l in lines), 10, "the second-GX warning")
    finally:
        stop.set()
        try:
            corvane.stop_all()
        finally:
            gx.loop_stop()
            stop_program(broker, "mosquitto")

"""The device id the station answers the GX with over MQTT: a configuration
written new (a first start without a file, the setup wizard turning GX
control on) gets one of its installation's own, a file keeps its own, and two
installations that share one on a broker are told so (a WARN, and Health)
while a GX-side client (mosquitto, paho-mqtt) watches. Runs in a private
network namespace with loopback up."""

import os
import re
import shutil

import pytest

from conftest import free_port, https_json, password_hash, start_mosquitto, stop_program, wait_until

PASSWORD = "device-id:pw"
OWN_ID = re.compile(r"^  device_id: (CORVANE[0-9A-F]{10})$", re.M)


def device_id(data_dir):
    try:
        with open(os.path.join(data_dir, "config.yaml")) as f:
            m = OWN_ID.search(f.read())
    except OSError:
        return None
    return m.group(1) if m else None


def test_a_configuration_written_new_gets_a_device_id_of_its_own(corvane_bin, tmp_path):
    from conftest import Corvane
    from test_setup import Service as SetupService, completion_body, fresh

    # A first start without a file writes the built-in configuration (the
    # web server on 0.0.0.0:8088 inside this namespace).
    first = Corvane(corvane_bin, tmp_path / "first")
    os.makedirs(first.data_dir)
    proc, lines = first.start_collecting()
    try:
        own = wait_until(lambda: device_id(first.data_dir), 60, "the first start's configuration")
        assert own != "CORVANE00001"
    finally:
        first.stop_all()

    # The wizard turns GX control on for a file without a device id.
    s = fresh(corvane_bin, tmp_path)
    s.start()
    try:
        status, doc = s.json("POST", "/api/setup/complete", body=completion_body(
            auto_mode_type="gx_controlled", gx_control={"host": "127.0.0.1", "port": 1883}))
        assert status == 200, doc
        wizard = wait_until(lambda: device_id(s.data_dir), 30, "the wizard's configuration")
        assert wizard not in ("CORVANE00001", own), wizard
    finally:
        s.stop()


def test_two_installations_on_one_device_id_are_told(corvane_bin, tmp_path):
    from conftest import Corvane

    if not shutil.which("mosquitto"):
        pytest.skip("mosquitto is not installed")
    pytest.importorskip("paho.mqtt.client")
    broker, broker_port = start_mosquitto(str(tmp_path))
    services = []
    try:
        for n in (1, 2):
            c = Corvane(corvane_bin, tmp_path / f"station{n}")
            os.makedirs(c.data_dir)
            port = free_port()
            # Files of an older version: no device id named, the built-in one.
            with open(os.path.join(c.data_dir, "config.yaml"), "w") as f:
                f.write("charger_integration:\n  type: dummy\n"
                        f"web:\n  host: 127.0.0.1\n  port: {port}\n  auth_enabled: true\n"
                        f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n'
                        f"victron_mqtt:\n  enabled: true\n  broker_host: 127.0.0.1\n  broker_port: {broker_port}\n"
                        f"  client_id: corvane-station-{n}\n  management_ip: 127.0.0.1\n")
            _, lines = c.start_collecting()
            services.append((c, port, lines))
        warning = "Another station answers on this device id's Victron MQTT topics"
        for c, port, lines in services:
            # The producers connect 17 s after their start.
            wait_until(lambda: any(warning in line and "CORVANE00001" in line for line in list(lines)), 60,
                       "the shared device id warned")
            health = wait_until(lambda: (https_json(port, "/api/health", "admin", PASSWORD) or {}).get(
                "gx_device_id_shared"), 10, "Health telling of the shared device id")
            assert health == "CORVANE00001"
        for c, port, lines in services:
            assert sum(warning in line for line in list(lines)) == 1, [l for l in lines if warning in l]
    finally:
        try:
            for c, _, _ in services:
                c.stop_all()
        finally:
            stop_program(broker, "mosquitto")

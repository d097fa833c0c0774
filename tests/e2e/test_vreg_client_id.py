"""The MQTT client ids two stations on one GX broker connect with, and another
client taking a station's session over: mosquitto on loopback, corvane with
the demo charger, paho-mqtt playing the GX and the other client. Runs in a
private network namespace with loopback up."""

import os
import re
import shutil
import threading
import time

import pytest

from conftest import Corvane, free_port, https_json, password_hash, start_mosquitto, stop_program, wait_until

PASSWORD = "client-id:pw"
HEARTBEAT = bytes([0x00, 0x82, 0x00, 0x00])
LINK_WARNING = re.compile(r"WARN.*(Victron MQTT transport failed|Victron MQTT transport still failing|"
                          r"Victron MQTT session failed)")
TAKEOVER = "Another MQTT client connects to the GX broker with this station's client id"
RESTORED = "Victron MQTT transport restored"


@pytest.fixture
def broker(tmp_path):
    if not shutil.which("mosquitto"):
        pytest.skip("mosquitto is not installed")
    pytest.importorskip("paho.mqtt.client")
    proc, port = start_mosquitto(str(tmp_path))
    yield port
    stop_program(proc, "mosquitto")


class Station:
    """A corvane on the broker with the demo charger running, from a file
    that names the MQTT settings given (an older file names no client id
    and no device id)."""

    def __init__(self, binary, data_dir, broker_port, mqtt_yaml=""):
        self.corvane = Corvane(binary, data_dir)
        self.port = free_port()
        os.makedirs(self.corvane.data_dir)
        with open(os.path.join(self.corvane.data_dir, "demo-state.json"), "w") as f:
            f.write('"ready"')
        with open(os.path.join(self.corvane.data_dir, "config.yaml"), "w") as f:
            f.write("charger_integration:\n  type: dummy\n"
                    f"web:\n  host: 127.0.0.1\n  port: {self.port}\n  auth_enabled: true\n"
                    f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n'
                    f"victron_mqtt:\n  enabled: true\n  broker_host: 127.0.0.1\n  broker_port: {broker_port}\n"
                    f"  management_ip: 127.0.0.1\n{mqtt_yaml}")
        _, self.lines = self.corvane.start_collecting()

    def health(self):
        return https_json(self.port, "/api/health", "admin", PASSWORD) or {}

    def count(self, needle):
        if isinstance(needle, str):
            return sum(needle in line for line in list(self.lines))
        return sum(bool(needle.search(line)) for line in list(self.lines))

    def log(self):
        return "".join(self.lines[-60:])

    def put_config(self, change):
        import json
        import subprocess
        got = subprocess.run(["curl", "-sk", "--max-time", "30", "-u", f"admin:{PASSWORD}",
                              f"https://127.0.0.1:{self.port}/api/config"], capture_output=True, timeout=60)
        doc = json.loads(got.stdout)
        change(doc)
        r = subprocess.run(["curl", "-sk", "--max-time", "60", "-u", f"admin:{PASSWORD}", "-X", "PUT",
                            "-H", "content-type: application/json", "--data-binary", json.dumps(doc),
                            "-w", "\n%{http_code}", f"https://127.0.0.1:{self.port}/api/config"],
                           capture_output=True, text=True, timeout=90)
        body, _, status = r.stdout.rpartition("\n")
        assert status == "200", (status, body)


class Listener:
    """paho-mqtt on the broker, recording what arrives below `topic`."""

    def __init__(self, port, topic, client_id="gx-sim"):
        import paho.mqtt.client as mqtt
        self.seen = []
        self.client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
        self.client.on_connect = lambda c, u, flags, rc, props=None: c.subscribe(topic, qos=0)
        self.client.on_message = lambda c, u, msg: self.seen.append((time.monotonic(), msg.topic,
                                                                      bytes(msg.payload)))
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()

    def heartbeats(self, device_id, since):
        topic = f"I/local/in/evcharger/{device_id}/vregnotify"
        return sum(1 for at, t, p in list(self.seen) if at >= since and t == topic and p == HEARTBEAT)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def test_two_stations_on_older_files_each_connect_as_their_own(corvane_bin, tmp_path, broker):
    # Files of an older version: neither names a client id or a device id.
    stations = [Station(corvane_bin, tmp_path / f"station{n}", broker) for n in (1, 2)]
    gx = Listener(broker, "I/local/in/evcharger/#")
    try:
        # Each connects and stays: so each hears the other answer on the
        # device id they share, and Health tells it.
        for s in stations:
            wait_until(lambda: s.health().get("gx_device_id_shared") == "CORVANE00001", 90,
                       "Health telling of the shared device id")
        watch_from = time.monotonic()
        time.sleep(12)
        for s in stations:
            assert s.count(LINK_WARNING) == 0, s.log()
            assert s.count(TAKEOVER) == 0, s.log()
            assert s.health().get("gx_mqtt_session_taken_over") is None
        # Both heartbeat every 4 s on the one device id, none thrown off.
        assert gx.heartbeats("CORVANE00001", watch_from) >= 4, gx.seen[-10:]

        # The second owner gives the station a device id of its own: its
        # Health clears with the save, no restart; its client id follows.
        stations[1].put_config(lambda doc: doc["victron_mqtt"].update(device_id="CORVANE2B0A11C0DE"))
        wait_until(lambda: stations[1].health().get("gx_device_id_shared", "") is None, 15,
                   "the saving station's Health clear of the shared device id")
        since = time.monotonic()
        wait_until(lambda: gx.heartbeats("CORVANE2B0A11C0DE", since) >= 2, 60, "the new device id's heartbeats")
        # The first hears the other no more: clear within a minute.
        wait_until(lambda: stations[0].health().get("gx_device_id_shared", "") is None, 90,
                   "the other station's Health clear of the shared device id")
        assert stations[1].health().get("gx_device_id_shared") is None
        for s in stations:
            assert s.count(TAKEOVER) == 0, s.log()
    except AssertionError:
        for s in stations:
            print(s.log())
        raise
    finally:
        gx.close()
        for s in stations:
            s.corvane.stop_all()


def test_a_session_taken_over_is_told_once_and_on_health_until_it_stands(corvane_bin, tmp_path, broker):
    import paho.mqtt.client as mqtt

    # A file that keeps the built-in client id: the station connects as the
    # built-in id with its device id.
    s = Station(corvane_bin, tmp_path / "station", broker, "  device_id: CV-TAKE\n")
    own_id = "corvane-victron-mqtt-CV-TAKE"
    other = None
    try:
        gx = Listener(broker, "I/local/in/evcharger/#")
        wait_until(lambda: gx.heartbeats("CV-TAKE", 0), 60, "the station's first heartbeat")
        gx.close()

        # Another client with the same id, reconnecting at once whenever it
        # is thrown off: each connection ends the other's session.
        other = mqtt.Client(client_id=own_id, protocol=mqtt.MQTTv311)
        other.reconnect_delay_set(1, 1)
        other.connect("127.0.0.1", broker)
        other.loop_start()
        taken = wait_until(lambda: s.health().get("gx_mqtt_session_taken_over"), 30, "Health telling of the takeover")
        assert taken == own_id
        time.sleep(15)
        assert s.count(TAKEOVER) == 1, s.log()
        assert s.count(LINK_WARNING) == 1, s.log()
        assert s.count(RESTORED) == 0, s.log()
        assert s.health().get("gx_mqtt_session_taken_over") == own_id

        # The other client goes: once a session stands the link is back,
        # told once, and Health clears.
        other.loop_stop()
        other.disconnect()
        other = None
        wait_until(lambda: s.count(RESTORED) == 1, 60, "the link told restored")
        assert s.health().get("gx_mqtt_session_taken_over") is None
        assert s.count(TAKEOVER) == 1 and s.count(LINK_WARNING) == 1, s.log()
    except AssertionError:
        print(s.log())
        raise
    finally:
        if other is not None:
            other.loop_stop()
            other.disconnect()
        s.corvane.stop_all()

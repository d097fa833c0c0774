"""The GX meets the service as an EV Charging Station through VREG on the GX's
MQTT broker: mosquitto on loopback, paho-mqtt (MQTT 5) playing the GX (its
serial, site values, the vehicle inventory answering the echo token, VREG
requests), and corvane with MQTT and GX data on and the demo charger with a
vehicle. One service serves the three scenarios in order. Runs in a private
network namespace with loopback up."""

import json
import os
import shutil
import struct
import threading
import time

import pytest

from conftest import Corvane, free_port, https_json, password_hash, start_mosquitto, stop_program, wait_until

PASSWORD = "vreg-e2e:pw"
PORTAL = "0123456789ab"
DEVICE = "CV-E2E-1"
STATION = 3
OUT = f"I/local/out/evcharger/{DEVICE}"
IN = f"I/local/in/evcharger/{DEVICE}"
HEARTBEAT = bytes([0x00, 0x82, 0x00, 0x00])


class Gx:
    """paho-mqtt playing the GX: announces its serial, publishes site values
    every second, answers an inventory read (a keep-alive with an echo token)
    with its stations and vehicles, and sends VREG requests, recording the
    replies."""

    def __init__(self, port):
        import paho.mqtt.client as mqtt
        from paho.mqtt.packettypes import PacketTypes
        from paho.mqtt.properties import Properties
        self._props = lambda: Properties(PacketTypes.PUBLISH)
        self.replies = []  # (time, topic, payload, qos, correlation)
        self.lock = threading.Lock()
        self.vehicle = {"Mgmt/Connection": f"evcharger/{STATION}", "CustomName": "E2E car", "Soc": 61.0,
                        "Brand": "Demo"}
        self.client = mqtt.Client(client_id="gx-sim", protocol=mqtt.MQTTv5)
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        self.client.publish(f"N/{PORTAL}/system/0/Serial", json.dumps({"value": PORTAL}), qos=1,
                            retain=True).wait_for_publish(5)
        self.stop = threading.Event()
        threading.Thread(target=self._site_values, daemon=True).start()

    def _on_connect(self, client, userdata, flags, rc, props=None):
        client.subscribe([("R/#", 0), (f"{IN}/#", 1)])

    def _on_message(self, client, userdata, msg):
        if msg.topic.startswith("I/local/in/"):
            corr = getattr(msg.properties, "CorrelationData", None)
            with self.lock:
                self.replies.append((time.monotonic(), msg.topic, bytes(msg.payload), msg.qos, corr))
            return
        if msg.topic != f"R/{PORTAL}/keepalive" or not msg.payload:
            return
        try:
            options = json.loads(msg.payload).get("keepalive-options", [])
        except ValueError:
            return
        for option in options:
            if isinstance(option, dict) and "full-publish-completed-echo" in option:
                self._inventory(option["full-publish-completed-echo"])

    def _inventory(self, token):
        pub = lambda path, v: self.client.publish(f"N/{PORTAL}/{path}", json.dumps({"value": v}), qos=0)
        pub(f"evcharger/{STATION}/Serial", DEVICE)
        pub("evcharger/7/Serial", "another-station")
        for leaf, v in self.vehicle.items():
            pub(f"ev/0/{leaf}", v)
        pub("ev/0/LastUpdated/Charging", int(time.time()))
        self.client.publish(f"N/{PORTAL}/full_publish_completed",
                            json.dumps({"full-publish-completed-echo": token}), qos=0)

    def _site_values(self):
        values = {"system/0/Ac/Grid/L1/Power": 100.0, "system/0/Dc/Battery/Soc": 67.5,
                  "system/0/Ac/ActiveIn/Source": 1, "vebus/276/Alarms/Overload": 0}
        while not self.stop.is_set():
            for path, v in values.items():
                self.client.publish(f"N/{PORTAL}/{path}", json.dumps({"value": v}), qos=0, retain=True)
            self.stop.wait(1.0)

    def request(self, verb, payload, correlation=None):
        props = None
        if correlation is not None:
            props = self._props()
            props.CorrelationData = correlation
        self.client.publish(f"{OUT}/{verb}", payload, qos=0, properties=props).wait_for_publish(5)

    def replies_to(self, topic, since=0.0):
        with self.lock:
            return [r for r in self.replies if r[1] == topic and r[0] >= since]

    def answer(self, verb, payload, correlation, timeout=10):
        """Sends one request and gives the reply carrying its correlation data."""
        self.request(verb, payload, correlation)

        def reply():
            for r in self.replies_to(f"{IN}/{verb}"):
                if r[4] == correlation:
                    return r
            return None

        return wait_until(reply, timeout, f"the {verb} reply to {correlation!r}")

    def close(self):
        self.stop.set()
        self.client.loop_stop()
        self.client.disconnect()


class Rig:
    def __init__(self, corvane, gx, lines, web_port, broker, broker_port, work):
        self.corvane, self.gx, self.lines, self.web_port = corvane, gx, lines, web_port
        self.broker, self.broker_port, self.work = broker, broker_port, work
        self.serial = 0

    def status(self):
        return https_json(self.web_port, "/api/status", "admin", PASSWORD)

    def log(self):
        return "".join(self.lines)

    def correlation(self):
        self.serial += 1
        return f"req-{self.serial}".encode()


@pytest.fixture(scope="module")
def rig(corvane_bin, tmp_path_factory):
    if not shutil.which("mosquitto"):
        pytest.skip("mosquitto is not installed")
    pytest.importorskip("paho.mqtt.client")
    work = tmp_path_factory.mktemp("vreg")
    broker, broker_port = start_mosquitto(str(work))
    gx = Gx(broker_port)
    corvane = Corvane(corvane_bin, work / "data")
    web_port = free_port()
    os.makedirs(corvane.data_dir)
    with open(os.path.join(corvane.data_dir, "demo-state.json"), "w") as f:
        f.write('"ready"')
    with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
        f.write("charger_integration:\n  type: dummy\n"
                f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n"
                f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n'
                # GX data on: with the MQTT exchange the site values come over MQTT too.
                "victron_gx:\n  enabled: true\n  ip: 127.0.0.1\n  port: 1\n"
                f"victron_mqtt:\n  enabled: true\n  broker_host: 127.0.0.1\n  broker_port: {broker_port}\n"
                f"  client_id: corvane-e2e\n  device_id: {DEVICE}\n  management_ip: 127.0.0.1\n")
    _, lines = corvane.start_collecting()
    r = Rig(corvane, gx, lines, web_port, broker, broker_port, str(work))
    try:
        # The producer connects 17 s after the start.
        wait_until(lambda: gx.replies_to(f"{IN}/vregnotify"), 40, "the first VREG heartbeat")
        yield r
    except AssertionError:
        print(r.log()[-20000:])
        raise
    finally:
        try:
            corvane.stop_all()
        finally:
            gx.close()
            stop_program(r.broker, "mosquitto")


def test_heartbeat_reads_and_writes(rig):
    gx = rig.gx
    start = time.monotonic()
    beats = wait_until(lambda: (b := [r for r in gx.replies_to(f"{IN}/vregnotify", start) if r[2] == HEARTBEAT])
                       and len(b) >= 3 and b, 20, "three heartbeats")
    gaps = [b[0] - a[0] for a, b in zip(beats, beats[1:])]
    assert all(3.0 <= g <= 5.5 for g in gaps), gaps
    assert all(r[3] == 0 and r[4] is None for r in beats)

    for vid, want in ((0x0100, b"\x00\x00\x24\xc0"), (0x0102, b"\x00\x00\xff\x22\x01\x00"), (0x0101, b"\x80\x01")):
        corr = rig.correlation()
        reply = gx.answer("vregget", struct.pack(">H", vid), corr)
        assert reply[2] == want, (hex(vid), reply)
        assert reply[3] == 0

    corr = rig.correlation()
    reply = gx.answer("vregset", b"\xe3\xb5\x01", corr)
    assert reply[2] == b"\x00\x00\x01" and reply[3] == 1, reply
    wait_until(lambda: (rig.status() or {}).get("mode") == 1, 10, "Auto mode in the status")

    # 255 A for the station maximum is taken, and the driver keeps it within
    # the configured station maximum.
    before = rig.status()["station_max_current"]
    reply = gx.answer("vregset", b"\xe3\xbd\x18\xff", rig.correlation())
    assert reply[2] == b"\x00\x00\x18\xff", reply
    time.sleep(2)
    assert rig.status()["station_max_current"] == before

    corr = rig.correlation()
    reply = gx.answer("vregset", b"\xe3\x76\x00", corr)
    assert reply[2] == b"\x80\x01" and reply[3] == 1, reply
    wait_until(lambda: "Rejecting Victron MQTT/VREG control request" in rig.log(), 5, "the rejection WARN")


def test_vehicle_matched_while_site_values_flow(rig):
    def matched():
        doc = rig.status() or {}
        v = doc.get("vehicle_status") or {}
        if (v.get("state") == "matched" and (v.get("vehicle") or {}).get("soc") == 61.0
                and doc.get("gx_battery_soc") == 68):
            return doc
        return None

    doc = wait_until(matched, 60, "the matched vehicle")
    vehicle = doc["vehicle_status"]["vehicle"]
    assert vehicle["name"] == "E2E car" and vehicle["brand"] == "Demo", vehicle
    assert (doc.get("gx_data") or {}).get("freshness") == "valid", doc.get("gx_data")


def cbor_target(current, phases):
    return b"\xe3\x55\x82\xfb" + struct.pack(">d", current) + bytes([phases])


def test_gx_auto_control_end_to_end(rig):
    gx = rig.gx
    # Auto under GX control: the producer re-registers 17 s later.
    assert gx.answer("vregset", b"\xe3\xae\x02", rig.correlation())[2] == b"\x00\x00\x02"
    wait_until(lambda: "Re-registering Victron GX after entering Auto mode" in rig.log(), 15, "the re-registration")
    again = time.monotonic()
    wait_until(lambda: gx.replies_to(f"{IN}/vregnotify", again), 30, "the heartbeat of the new session")

    # The status shows the GX control link once Auto is under GX control.
    wait_until(lambda: (rig.status() or {}).get("gx_control_link") == "up", 10, "the GX control link up")
    reply = gx.answer("vregset", b"\xe3\x56\x01", rig.correlation())
    assert reply[2] == b"\x00\x00\x01", reply

    def controlled():
        gx.request("vregset", cbor_target(10.0, 3), rig.correlation())
        doc = rig.status() or {}
        return doc.get("auto_control_source") == "gx" and doc.get("external_requested_current") == 10.0 and doc

    wait_until(controlled, 20, "GX Auto control with 10 A requested")

    # The targets stop: the driver notices after 15 s.
    wait_until(lambda: "GX Auto targets stopped for 15 s; " in rig.log(), 30, "the stopped-targets message")

    reply = gx.answer("vregset", b"\xe3\x56\x00", rig.correlation())
    assert reply[2] == b"\x00\x00\x00", reply
    wait_until(lambda: "The GX handed Auto back; " in rig.log(), 10, "the hand-back message")


def test_entering_gx_auto_is_no_lost_link(rig):
    """Auto under the GX entered again (from Manual): the producer's planned
    new session is said as a registration with the GX, never as a lost link,
    on the status and on the health answer, from the mode change until the
    GX has control again; the GX's control of 0 A then says its own."""
    gx = rig.gx
    assert gx.answer("vregset", b"\xe3\xae\x02", rig.correlation())[2] == b"\x00\x00\x02"
    assert gx.answer("vregset", b"\xe3\xb5\x00", rig.correlation())[2] == b"\x00\x00\x00"
    wait_until(lambda: (rig.status() or {}).get("mode") == 0 and rig.status().get("gx_control_link") == "up", 30,
               "Manual with the GX link up")

    seen = []  # (status reason code, status link, status since, health link, health since)
    done = threading.Event()

    def sample():
        while not done.is_set():
            doc = rig.status() or {}
            health = https_json(rig.web_port, "/api/health", "admin", PASSWORD) or {}
            seen.append(((doc.get("status_reason") or {}).get("code"), doc.get("gx_control_link"),
                         doc.get("gx_control_link_down_since"), health.get("gx_control_link"),
                         health.get("gx_control_link_down_since")))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        line = "Re-registering Victron GX after entering Auto mode"
        before = rig.log().count(line)
        assert gx.answer("vregset", b"\xe3\xb5\x01", rig.correlation())[2] == b"\x00\x00\x01"
        wait_until(lambda: rig.log().count(line) > before, 15, "the re-registration")
        again = time.monotonic()
        wait_until(lambda: gx.replies_to(f"{IN}/vregnotify", again), 60, "the heartbeat of the new session")
        # The GX takes control again, with no power to give.
        assert gx.answer("vregset", b"\xe3\x56\x01", rig.correlation())[2] == b"\x00\x00\x01"

        def paused():
            gx.request("vregset", cbor_target(0.0, 3), rig.correlation())
            return any(code == "gx_paused" for code, *_ in seen[-3:])

        wait_until(paused, 30, "the GX's own reason")
    finally:
        done.set()
        sampler.join(30)
    lost = [v for v in seen if v[0] == "gx_link_lost" or "down" in (v[1], v[3]) or v[2] or v[4]]
    assert not lost, lost
    assert ("gx_registering", "registering", None, "registering", None) in seen, seen


def test_gx_link_lost_while_the_gx_controls_auto(rig):
    """The broker stops while the GX controls Auto: charging stays stopped,
    and the status reason and the health answer say that the GX link is lost
    and since when, until the broker is back. Last in this file: it stops the
    broker."""
    from datetime import datetime

    gx = rig.gx
    reply = gx.answer("vregset", b"\xe3\x56\x01", rig.correlation())
    assert reply[2] == b"\x00\x00\x01", reply

    def controlled():
        gx.request("vregset", cbor_target(10.0, 3), rig.correlation())
        doc = rig.status() or {}
        return doc.get("auto_control_source") == "gx" and doc.get("gx_control_link") == "up" and doc

    wait_until(controlled, 20, "GX Auto control")
    stopped_at = int(time.time())
    stop_program(rig.broker, "mosquitto")

    def lost():
        doc = rig.status() or {}
        return (doc.get("status_reason") or {}).get("code") == "gx_link_lost" and doc

    doc = wait_until(lost, 60, "the GX link lost in the status reason")
    assert doc["gx_control_link"] == "down", doc
    assert doc["auto_control_source"] != "gx" and doc["ac_power"] == 0, doc
    since = datetime.fromisoformat(doc["gx_control_link_down_since"].replace("Z", "+00:00"))
    assert stopped_at <= since.timestamp() <= time.time(), (stopped_at, doc["gx_control_link_down_since"])
    assert doc["status_reason"]["title"] == "GX link lost"
    # The installation's zone is UTC.
    assert doc["status_reason"]["detail"] == (
        f"The MQTT link to the Victron GX has been lost since {since.strftime('%H:%M')}. Auto mode waits for the "
        "GX, which decides when it charges: charging stays stopped until the GX is reachable again and takes "
        "control. Check the GX and its network connection."), doc["status_reason"]
    health = https_json(rig.web_port, "/api/health", "admin", PASSWORD)
    assert (health["gx_control_link"], health["gx_control_link_down_since"]) == (
        "down", doc["gx_control_link_down_since"]), health

    rig.broker, _ = start_mosquitto(rig.work, rig.broker_port)

    def back():
        doc = rig.status() or {}
        return (doc.get("gx_control_link") == "up" and "gx_control_link_down_since" not in doc
                and (doc.get("status_reason") or {}).get("code") != "gx_link_lost" and doc)

    wait_until(back, 90, "the GX link back")

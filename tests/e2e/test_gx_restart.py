"""What the GX sees while the service restarts in order (SIGTERM, as the
supervisor stops it for a settings save or an update) beside a charging
Zaptec (the cloud simulator under "api.zaptec.com", tests/e2e/cloud_ns.py):
a process going away is no vehicle leaving. On the EVCS Modbus server
pymodbus reads as the GX does, without a pause, across five restarts; over
VREG a GX-side MQTT client (mosquitto and paho-mqtt, as tests/e2e/test_vreg.py)
follows the station's notifications across three stops."""

import os
import struct
import threading
import time

import pytest

import cloud_ns
from test_zaptec import CHARGER_YAML, PASSWORD as CLOUD_PASSWORD, USER, sim_path

STATUS_FIRST = 5015  # /Status, then set current, station max, current, time (2), energy


def test_orderly_restarts_show_the_gx_no_unplug(tmp_path, corvane_bin):
    sim_path()
    ns = cloud_ns.CloudNamespace(tmp_path, ["api.zaptec.com"])
    ns.run_scenario(__file__, "modbus_restarts", corvane_bin, str(tmp_path / "modbus"), timeout=600)


def test_orderly_stops_tell_the_gx_over_mqtt_no_unplug(tmp_path, corvane_bin):
    sim_path()
    if not __import__("shutil").which("mosquitto"):
        pytest.skip("mosquitto is not installed")
    pytest.importorskip("paho.mqtt.client")
    ns = cloud_ns.CloudNamespace(tmp_path, ["api.zaptec.com"])
    ns.run_scenario(__file__, "mqtt_stops", corvane_bin, str(tmp_path / "mqtt"), timeout=600)


# ------------------------------------------------------------ inside the namespace

class ModbusGx:
    """pymodbus reading the station's status block as the GX does, over and
    over, reconnecting while the service is away; every answer is kept."""

    def __init__(self, port):
        from pymodbus.client import ModbusTcpClient

        self.client = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
        self.reads = []  # (time, status, session seconds, session energy x 100)
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            try:
                if not self.client.connected and not self.client.connect():
                    self.done.wait(0.05)
                    continue
                r = self.client.read_holding_registers(STATUS_FIRST, 7, slave=1)
            except Exception:  # the service went away mid-read
                self.client.close()
                self.done.wait(0.05)
                continue
            if r.isError():
                self.done.wait(0.05)
                continue
            w = r.registers
            with self.lock:
                self.reads.append((time.monotonic(), w[0], (w[4] << 16) + w[5], w[6]))
            self.done.wait(0.05)

    def since(self, t):
        with self.lock:
            return [r for r in self.reads if r[0] >= t]

    def close(self):
        self.done.set()
        self.thread.join(10)
        self.client.close()


def charging_zaptec():
    from conftest import Sim

    cert, key = cloud_ns.server_files()
    return Sim("CORVANE_ZAPTEC_SIM", "--cert", cert, "--key", key, "--port", "443",
               "--username", USER, "--password", CLOUD_PASSWORD)


def answered_again(s):
    """The restarted service has read the charger (the status block comes
    from this run's reading)."""
    s.wait(lambda d: d.get("driver_state") == "Running" and d.get("modbus_connected")
           and d.get("l1_current", 0) >= 9.9, 60, "the restarted service reads the charging Zaptec")


def restart(corvane, s):
    """SIGTERM, as the supervisor stops the service, and a new start on the
    same files."""
    from conftest import stop_program

    stop_program(s.proc, "the service", lambda: "".join(s.lines[-40:]))
    s.proc, s.lines = corvane.start_collecting()


def modbus_restarts(corvane_bin, work):
    from alfen_service import Service
    from conftest import Corvane, stop_each

    sim = charging_zaptec()
    corvane = Corvane(corvane_bin, os.path.join(work, "data"))
    s = gx = None
    try:
        s = Service(corvane, None, charger_yaml=CHARGER_YAML)
        s.write(5009, 0)  # Manual
        s.write(5016, 10)
        s.write(5010, 1)
        s.until(lambda: s.register(5015) == 2, 60, "the GX sees charging")
        s.until(lambda: s.register(5021) > 0, 60, "the session's energy the GX reads")
        s.close()
        gx = ModbusGx(s.modbus_port)
        started = time.monotonic()
        for n in range(5):
            s.until(lambda: gx.since(time.monotonic() - 0.5), 30, "the GX reading")
            restart(corvane, s)
            answered_again(s)
            # The GX reads the restarted station a few times.
            mark = time.monotonic()
            s.until(lambda: len(gx.since(mark)) >= 5, 30, "reads of the restarted station")
        reads = gx.since(started)
        statuses = [r[1] for r in reads]
        assert 0 not in statuses, ("the GX read /Status 0 across an orderly restart",
                                   [r for r in reads if r[1] != 2][:20])
        assert statuses[-1] == 2, statuses[-20:]
        # One session for the GX: its energy and time never fall back.
        for a, b in zip(reads, reads[1:]):
            assert b[3] >= a[3], ("the GX's session energy fell", a, b)
            assert b[2] >= a[2], ("the GX's session time fell", a, b)
    finally:
        if gx is not None:
            gx.close()
        if s is not None:
            s.close()
        stop_each(corvane.stop_all, sim.close)


NOTIFIED = (0xE3B6, 0xE3B7, 0xE3B8)
ZERO_POWERS = b"\x83\x00\x00\x00"


def notified(gx, since):
    """(id, CBOR value) of the station's notifications and notify replies."""
    from test_vreg import IN

    out = []
    for r in gx.replies_to(f"{IN}/vregnotify", since):
        p = r[2]
        if len(p) >= 5 and struct.unpack(">H", p[:2])[0] in NOTIFIED and p[2:4] == b"\x00\x00":
            out.append((struct.unpack(">H", p[:2])[0], p[4:]))
    return out


def station_status(value):
    assert value[0] == 0x88 and value[1] < 24, value.hex()
    return value[1]


class MqttService:
    """corvane with the Zaptec as its charger and the VREG producer on the
    broker (no EVCS Modbus server: one GX-facing producer at a time),
    started in Manual at 10 A from its state file."""

    def __init__(self, corvane, broker_port):
        from alfen_service import PASSWORD as WEB_PASSWORD
        from conftest import free_port, password_hash
        from test_vreg import DEVICE

        self.corvane, self.password = corvane, WEB_PASSWORD
        self.web_port = free_port()
        os.makedirs(corvane.data_dir, exist_ok=True)
        with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
            f.write(CHARGER_YAML + "defaults:\n  intended_set_current: 6.0\n  station_max_current: 16.0\n"
                    "controls:\n  autostart: false\npoll_interval_ms: 300\ntimezone: UTC\n"
                    f"web:\n  host: 127.0.0.1\n  port: {self.web_port}\n  auth_enabled: true\n"
                    f'  username: admin\n  password: "{password_hash(WEB_PASSWORD)}"\n'
                    "modbus_server:\n  enabled: false\n"
                    f"victron_mqtt:\n  enabled: true\n  broker_host: 127.0.0.1\n  broker_port: {broker_port}\n"
                    f"  client_id: corvane-e2e\n  device_id: {DEVICE}\n  management_ip: 127.0.0.1\n")
        with open(os.path.join(corvane.data_dir, "state.json"), "w") as f:
            f.write('{"mode": 0, "start_stop": 1, "auto_start": 0, "set_current": 10.0, '
                    '"insufficient_solar_start": 0.0}')
        self.start()

    def start(self):
        self.proc, self.lines = self.corvane.start_collecting()

    def wait(self, predicate, timeout, what):
        from conftest import https_json, wait_until

        def check():
            doc = https_json(self.web_port, "/api/status", "admin", self.password)
            return doc if doc is not None and predicate(doc) else None

        try:
            return wait_until(check, timeout, what)
        except AssertionError:
            raise AssertionError(f"{what} not reached; log tail: {self.log_tail()}") from None

    def log_tail(self):
        try:
            with open(os.path.join(self.corvane.data_dir, "corvane.log")) as f:
                return "".join(f.readlines()[-40:])
        except OSError:
            return "".join(self.lines[-40:])

    def until(self, predicate, timeout, what):
        from conftest import wait_until
        try:
            return wait_until(predicate, timeout, what)
        except AssertionError:
            raise AssertionError(f"{what} not reached; log tail: {self.log_tail()}") from None


def mqtt_stops(corvane_bin, work):
    from conftest import Corvane, start_mosquitto, stop_each, stop_program
    from test_vreg import HEARTBEAT, IN, Gx

    sim = charging_zaptec()
    os.makedirs(work, exist_ok=True)
    broker, broker_port = start_mosquitto(work)
    gx = Gx(broker_port)
    corvane = Corvane(corvane_bin, os.path.join(work, "data"))
    try:
        s = MqttService(corvane, broker_port)
        for n in range(3):
            answered_again(s)
            # The GX registers for the station's state once the station's
            # heartbeat comes (the producer connects 17 s after a start).
            since = time.monotonic()
            s.until(lambda: [r for r in gx.replies_to(f"{IN}/vregnotify", since) if r[2] == HEARTBEAT], 60,
                    "the station's heartbeat")
            gx.request("vregnotify", struct.pack(">HHH", *NOTIFIED), f"register-{n}".encode())

            def charging():
                states = [v for i, v in notified(gx, since) if i == 0xE3B7]
                return states and station_status(states[-1]) == 2

            s.until(charging, 30, "the GX told of the charging car")
            stop_program(s.proc, "the service", lambda: "".join(s.lines[-40:]))
            # The GX's last word of this run: still the charging car.
            told = notified(gx, since)
            states = [station_status(v) for i, v in told if i == 0xE3B7]
            assert 0 not in states, ("the GX was told the car left", n, states)
            last = {i: v for i, v in told}
            assert station_status(last[0xE3B7]) == 2, (n, last[0xE3B7].hex())
            assert last[0xE3B6] != ZERO_POWERS, (n, last[0xE3B6].hex())
            if n < 2:
                s.start()
    finally:
        try:
            stop_each(corvane.stop_all, sim.close)
        finally:
            gx.close()
            stop_program(broker, "mosquitto")


if __name__ == "__main__":
    cloud_ns.scenario_main({"modbus_restarts": modbus_restarts, "mqtt_stops": mqtt_stops})

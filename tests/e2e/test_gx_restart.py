"""What the GX sees while the service restarts in order (SIGTERM, as the
supervisor stops it for a settings save or an update, and the in-process
restart of a setup save) beside a Zaptec (the cloud simulator under
"api.zaptec.com", tests/e2e/cloud_ns.py): a process going away is no vehicle
leaving, and each stop keeps what its own run read last. The charger changes
between the restarts: charging, the car gone, the cloud silent from a start,
charging again. On the EVCS Modbus server pymodbus reads as the GX does,
without a pause; over VREG a GX-side MQTT client (mosquitto and paho-mqtt, as
tests/e2e/test_vreg.py) follows the station's notifications across five
stops."""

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


def read_without_a_car(s):
    s.wait(lambda d: d.get("driver_state") == "Running" and d.get("modbus_connected") and d.get("status") == 0
           and not d.get("gx_view_held"), 60, "the service reads the Zaptec without a car")


def restart(corvane, s):
    """SIGTERM, as the supervisor stops the service, and a new start on the
    same files."""
    from conftest import stop_program

    stop_program(s.proc, "the service", lambda: "".join(s.lines[-40:]))
    s.proc, s.lines = corvane.start_collecting()


def starts(s):
    return sum("Web server listening at" in line for line in list(s.lines))


def wizard_edit(s):
    """The owner saves the setup form unchanged: every such save restarts
    the service in its own process."""
    from alfen_service import PASSWORD as WEB_PASSWORD
    from conftest import exchanges

    before = starts(s)
    [(status, body)] = exchanges(["-u", f"admin:{WEB_PASSWORD}", "-X", "PUT", "-H", "content-type: application/json",
                                  "--data-binary", "{}", f"https://127.0.0.1:{s.web_port}/api/setup/configuration"])
    assert status == 200, body
    s.until(lambda: starts(s) > before, 90, "the service restarted in its own process")


def web_back(s):
    s.wait(lambda d: d.get("driver_state") == "Running", 60, "the restarted service answering")


def silent(sim, on):
    """The cloud stops answering the charger's state (each request waits a
    minute), or answers again."""
    sim.command("delay /state 60 100000" if on else "delay clear")


def read_a_few_times(s, gx):
    mark = time.monotonic()
    s.until(lambda: len(gx.since(mark)) >= 5, 30, "reads of the restarted station")


def charging_restarts(corvane, s, gx, steps):
    """Restarts in a row beside the charging car, each by SIGTERM or by a
    setup save, each followed by this run's reading and a few reads of the
    GX."""
    for step in steps:
        s.until(lambda: gx.since(time.monotonic() - 0.5), 30, "the GX reading")
        if step == "wizard":
            wizard_edit(s)
        else:
            restart(corvane, s)
        answered_again(s)
        read_a_few_times(s, gx)


def never_falls(reads):
    """One session for the GX while the car stays: its energy and time
    never fall back."""
    for a, b in zip(reads, reads[1:]):
        assert b[3] >= a[3], ("the GX's session energy fell", a, b)
        assert b[2] >= a[2], ("the GX's session time fell", a, b)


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

        # Charging across restarts: SIGTERM, the in-process restart of a
        # setup save, SIGTERM again.
        started = time.monotonic()
        charging_restarts(corvane, s, gx, ("sigterm", "wizard", "sigterm"))
        reads = gx.since(started)
        statuses = [r[1] for r in reads]
        assert 0 not in statuses, ("the GX read /Status 0 across an orderly restart",
                                   [r for r in reads if r[1] != 2][:20])
        assert statuses[-1] == 2, statuses[-20:]
        never_falls(reads)

        # The car leaves; then the cloud falls silent over two restarts: the
        # GX is shown the station without a car throughout.
        sim.command("vehicle off")
        read_without_a_car(s)
        gone = time.monotonic()
        s.until(lambda: any(r[1] == 0 for r in gx.since(gone)), 30, "the GX sees the car gone")
        silent(sim, True)
        for _ in range(2):
            restart(corvane, s)
            web_back(s)
            read_a_few_times(s, gx)
        reads = gx.since(gone)
        assert all(r[1] == 0 for r in reads), ("the GX read a car after it left", [r for r in reads if r[1]][:20])

        # The cloud answers, a car charges again, and the service restarts.
        silent(sim, False)
        sim.command("vehicle on")
        answered_again(s)
        back = time.monotonic()
        s.until(lambda: [r for r in gx.since(back) if r[1] == 2 and r[3] > 0], 60, "the GX sees charging again")
        again = time.monotonic()
        charging_restarts(corvane, s, gx, ("sigterm", "wizard"))
        reads = gx.since(again)
        assert 0 not in [r[1] for r in reads], "the GX read /Status 0 across an orderly restart"
        never_falls(reads)
    finally:
        if gx is not None:
            gx.close()
        if s is not None:
            s.close()
        stop_each(corvane.stop_all, sim.close)


NOTIFIED = (0xE3B6, 0xE3B7, 0xE3B8)


def zero_powers(value):
    """Whether a phase powers value (a CBOR array of three integers or
    doubles) is all zero."""
    assert value[0] == 0x83, value.hex()
    return all(b == 0 for b in value[1:] if b != 0xFB)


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


def session_seconds(value):
    """The session time of a session-totals value (a CBOR array of five
    whose first member is the time)."""
    assert value[0] == 0x85, value.hex()
    head = value[1]
    if head < 24:
        return head
    size = {24: 1, 25: 2, 26: 4, 27: 8}[head]
    return int.from_bytes(value[2:2 + size], "big")


def mqtt_stops(corvane_bin, work):
    from conftest import Corvane, start_mosquitto, stop_each, stop_program
    from test_vreg import HEARTBEAT, IN, Gx

    sim = charging_zaptec()
    os.makedirs(work, exist_ok=True)
    broker, broker_port = start_mosquitto(work)
    gx = Gx(broker_port)
    corvane = Corvane(corvane_bin, os.path.join(work, "data"))
    # The charger between the stops: charging, still charging, the car
    # leaving, a car charging again, and a cloud silent from the start.
    runs = ["charging", "charging", "car gone", "charging again", "silent"]
    session = []  # the session times the GX was told while one car stays
    try:
        s = MqttService(corvane, broker_port)
        for n, run in enumerate(runs):
            if n:
                if run == "charging again":
                    sim.command("vehicle on")
                if run == "silent":
                    silent(sim, True)
                s.start()
            since = time.monotonic()
            if run == "silent":
                s.wait(lambda d: d.get("driver_state") == "Running", 60, "the restarted service answering")
            else:
                answered_again(s)
            # The GX registers for the station's state once the station's
            # heartbeat comes (the producer connects 17 s after a start).
            s.until(lambda: [r for r in gx.replies_to(f"{IN}/vregnotify", since) if r[2] == HEARTBEAT], 60,
                    "the station's heartbeat")
            gx.request("vregnotify", struct.pack(">HHH", *NOTIFIED), f"register-{n}".encode())

            def told(status):
                states = [v for i, v in notified(gx, since) if i == 0xE3B7]
                return states and station_status(states[-1]) == status

            s.until(lambda: told(2), 30, f"the GX told of the charging car ({run})")
            if run == "car gone":
                sim.command("vehicle off")
                s.until(lambda: told(0), 30, "the GX told the car left")
            if run == "silent":
                held = s.wait(lambda d: True, 10, "the status").get("gx_view_held") or {}
                assert held.get("until"), ("the GX is no longer shown the kept view", held)
            stop_program(s.proc, "the service", lambda: "".join(s.lines[-40:]))
            # The GX's last word of this run is what it was told last before
            # the stop: no unplug, no car that left, no older session.
            words = notified(gx, since)
            states = [station_status(v) for i, v in words if i == 0xE3B7]
            last = {i: v for i, v in words}
            if run == "car gone":
                gone = states.index(0)
                assert 2 not in states[gone:], ("the GX was told the car charged after it left", states)
                assert zero_powers(last[0xE3B6]), last[0xE3B6].hex()
                session = []
                continue
            charging = states.index(2)
            assert 0 not in states[charging:], ("the GX was told the car left", n, states)
            assert station_status(last[0xE3B7]) == 2, (n, last[0xE3B7].hex())
            assert not zero_powers(last[0xE3B6]), (n, last[0xE3B6].hex())
            # (A car charging again starts from the kept view of no car.)
            session += [session_seconds(v) for i, v in words if i == 0xE3B8]
            assert session == sorted(session), ("the GX's session time fell", run, session)
    finally:
        try:
            stop_each(corvane.stop_all, sim.close)
        finally:
            gx.close()
            stop_program(broker, "mosquitto")


if __name__ == "__main__":
    cloud_ns.scenario_main({"modbus_restarts": modbus_restarts, "mqtt_stops": mqtt_stops})

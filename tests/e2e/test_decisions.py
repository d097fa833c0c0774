"""Charging decisions of the running service: corvane drives the Alfen
simulator (with a vehicle that follows the set-point) as its charger,
pymodbus plays the GX writing the EVCS mode, start/stop and current
registers, and the GX Modbus simulator supplies the site data. Auto without
site data, Scheduled windows (time and price), Auto by solar feed-in, and the
overload alarm of the inverter. Runs in a private network namespace with
loopback up."""

import json
import os
import subprocess
from datetime import datetime, timedelta, timezone

import pytest

from conftest import free_port, https_json, wait_until

PASSWORD = "decisions:pw"
SOCKET = 1  # the Alfen socket unit
GX_SYSTEM = 100
GX_INVERTER = 227  # VE.Bus block from register 22; 36 is the overload alarm


class Sim:
    """A simulator program on a free loopback port, scripted through its
    command lines."""

    def __init__(self, env_var, *args):
        path = os.environ.get(env_var)
        if not path:
            pytest.skip(f"{env_var} is not set")
        self.proc = subprocess.Popen([path, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        assert first and first[0] == "listening", first
        self.port = int(first[1])

    def command(self, line):
        """Runs one command; gives the lines it printed before "ok"."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        out = []
        while (reply := self.proc.stdout.readline().strip()) != "ok":
            assert reply and not reply.startswith("error"), f"{line!r}: {reply!r}"
            out.append(reply)
        return out

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class Alfen(Sim):
    def __init__(self):
        super().__init__("CORVANE_ALFEN_SIM", "--vehicle", "on")

    def setpoint(self):
        """Register 1210 as amperes (what the service last wrote)."""
        import struct
        high, low = (int(w) for w in self.command(f"get {SOCKET} 1210 2")[0].split())
        return round(struct.unpack(">f", struct.pack(">HH", high, low))[0], 2)

    def status(self):
        words = [int(w) for w in self.command(f"get {SOCKET} 1201 5")[0].split()]
        return b"".join(w.to_bytes(2, "big") for w in words).rstrip(b"\0").decode()


class Gx(Sim):
    def __init__(self):
        super().__init__("CORVANE_GX_SIM")

    def grid(self, *watts):
        """The grid power of L1..L3 (negative: feed-in)."""
        self.command(f"set {GX_SYSTEM} 820 " + " ".join(str(w & 0xFFFF) for w in watts))

    def overload_alarm(self, value):
        self.command(f"set {GX_INVERTER} 36 {value}")


@pytest.fixture
def sims():
    started = []

    def start(kind):
        sim = kind()
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.close()


def hhmm(t):
    return t.strftime("%H:%M")


class Service:
    """corvane with the Alfen simulator as its charger, its own EVCS Modbus
    server for the GX and the web status."""

    def __init__(self, corvane, alfen, extra_yaml="", evcs=""):
        self.web_port, self.modbus_port = free_port(), free_port()
        os.makedirs(corvane.data_dir, exist_ok=True)
        with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
            f.write(
                "charger_integration:\n  type: alfen\n"
                f"modbus:\n  ip: 127.0.0.1\n  port: {alfen.port}\n  socket_id: {SOCKET}\n  station_id: 200\n"
                "defaults:\n  intended_set_current: 6.0\n  station_max_current: 16.0\n"
                "controls:\n  autostart: false\n"
                "poll_interval_ms: 300\n"
                "timezone: UTC\n"
                f"web:\n  host: 127.0.0.1\n  port: {self.web_port}\n  auth_enabled: true\n"
                f'  username: admin\n  password: "{PASSWORD}"\n'
                f"modbus_server:\n  enabled: true\n  host: 127.0.0.1\n  port: {self.modbus_port}\n  unit_id: 1\n"
                # The charger stays on its phases: these tests are about the
                # current.
                "evcs:\n  multiple_relay_charging: false\n" + evcs
                + extra_yaml)
        self.proc, self.lines = corvane.start_collecting()
        self.wait(lambda d: d.get("driver_state") == "Running" and d.get("modbus_connected"), 60, "driver running")
        from pymodbus.client import ModbusTcpClient

        self.gx = ModbusTcpClient("127.0.0.1", port=self.modbus_port, timeout=5)
        assert self.gx.connect()
        # The map answers once the driver knows the charger's lifetime energy.
        wait_until(lambda: not self.gx.read_holding_registers(5009, 1, slave=1).isError(), 30, "EVCS map readable")

    def status(self):
        return https_json(self.web_port, "/api/status", "admin", PASSWORD)

    def wait(self, predicate, timeout, what):
        """The status document once `predicate` holds for it."""
        last = {}

        def check():
            doc = self.status()
            if doc is None:
                return None
            last["doc"] = doc
            return doc if predicate(doc) else None

        try:
            return wait_until(check, timeout, what)
        except AssertionError:
            raise AssertionError(f"{what} not reached; last status: {json.dumps(last.get('doc'))[:3000]}"
                                 f"\nlog tail: {''.join(self.lines[-40:])}") from None

    def write(self, address, value):
        assert not self.gx.write_register(address, value, slave=1).isError(), address

    def start_in(self, mode):
        """The GX sets the mode and starts charging; the status once the
        driver has both."""
        self.write(5009, mode)
        self.write(5010, 1)
        return self.wait(lambda d: (d["mode"], d["start_stop"]) == (mode, 1), 10, f"mode {mode} started")

    def register(self, address):
        r = self.gx.read_holding_registers(address, 1, slave=1)
        assert not r.isError(), address
        return r.registers[0]

    def log(self):
        return "".join(self.lines)

    def close(self):
        self.gx.close()


@pytest.fixture
def service(corvane):
    started = []

    def start(alfen, extra_yaml="", evcs=""):
        s = Service(corvane, alfen, extra_yaml, evcs)
        started.append(s)
        return s

    yield start
    for s in started:
        s.close()


def auto_view(doc):
    return doc.get("auto") or {}


def charging_at(alfen, amps):
    return alfen.setpoint() == amps and alfen.status() == "C2"


def stopped(alfen):
    return alfen.setpoint() == 0 and alfen.status() == "B2"


# EVCS status numbers as the GX reads them (register 5015).
CHARGING, WAITING_FOR_SUN, WAITING_FOR_START = 2, 4, 6


def test_auto_without_site_data_waits_for_the_gx_and_does_not_charge(sims, service):
    alfen = sims(Alfen)
    assert charging_at(alfen, 10.0)  # the simulator starts with a car drawing 10 A
    s = service(alfen)
    s.start_in(1)  # Auto
    doc = s.wait(lambda d: auto_view(d).get("state") == "waiting_for_start", 20, "Auto waiting for the GX")
    assert auto_view(doc)["waiting_for"] == {"check": "no_gx_data"}, doc["auto"]
    assert auto_view(doc)["setpoint_a"] == 0.0
    wait_until(lambda: stopped(alfen), 15, "the charger stopped")
    doc = s.wait(lambda d: d["status"] == WAITING_FOR_START, 15, "EVCS status waiting for start")
    assert doc["applied_current"] == 0.0 and doc["ac_power"] == 0.0, doc
    assert s.register(5015) == WAITING_FOR_START


def schedule_yaml(start, end, max_current=None, max_price=None):
    item = f'    - active: true\n      days: []\n      start_time: "{start}"\n      end_time: "{end}"\n'
    if max_current is not None:
        item += f"      max_current: {max_current}\n"
    if max_price is not None:
        item += f"      max_price_per_kwh: {max_price}\n"
    return "schedule:\n  items:\n" + item


# The windows are laid around the present minute in UTC; an overnight window
# (end before start) is as good as any.
SCHEDULE_CASES = [
    # (case, window start, window end from now in minutes, price limit, charging)
    ("inside", -60, 60, None, True),
    ("outside", 120, 180, None, False),
    # No VRM rates: a price-controlled window waits ("price_unavailable").
    ("price_limited", -60, 60, 0.30, False),
]


@pytest.mark.parametrize("case,start,end,max_price,charges", SCHEDULE_CASES, ids=[c[0] for c in SCHEDULE_CASES])
def test_scheduled_windows(sims, service, case, start, end, max_price, charges):
    alfen = sims(Alfen)
    now = datetime.now(timezone.utc)
    s = service(alfen, schedule_yaml(hhmm(now + timedelta(minutes=start)), hhmm(now + timedelta(minutes=end)),
                                     max_current=8, max_price=max_price))
    polls = s.start_in(2)["total_polls"]  # Scheduled
    if charges:
        wait_until(lambda: charging_at(alfen, 8.0), 20, "charging at the window's 8 A")
        doc = s.wait(lambda d: d["status"] == CHARGING and d["applied_current"] == 8.0, 15, "charging")
        assert doc["l1_current"] == 8.0 and doc["ac_power"] > 5000, doc
    else:
        # Decided by polls in Scheduled mode, not left over from before.
        doc = s.wait(lambda d: d["total_polls"] >= polls + 3, 15, "three polls in Scheduled mode")
        assert doc["status"] == WAITING_FOR_START and doc["applied_current"] == 0.0, doc
        assert stopped(alfen)
    assert s.register(5015) == doc["status"]


# Auto by solar feed-in, with short delays and steps; without battery/grid
# power the stop delay is the feed-in one, not the half hour of the grid
# allowance.
FEED_IN = (
    "  auto_mode_type: feed_in\n  allow_battery_grid_power: false\n"
    "  feed_in_start_delay_s: 1\n  feed_in_stop_delay_s: 2\n  start_abort_delay_s: 1\n"
    "  feed_in_current_step_a: 4.0\n  feed_in_time_step_ms: 300\n"
)


def gx_yaml(gx):
    return f"victron_gx:\n  enabled: true\n  ip: 127.0.0.1\n  port: {gx.port}\n  unit_id: {GX_SYSTEM}\n"


def test_auto_feed_in_starts_on_surplus_and_stops_when_it_is_gone(sims, service):
    alfen, gx = sims(Alfen), sims(Gx)
    gx.grid(50, 50, 50)  # importing: no surplus
    s = service(alfen, gx_yaml(gx), evcs=FEED_IN)
    s.start_in(1)
    doc = s.wait(lambda d: auto_view(d).get("state") == "waiting_for_sun", 30, "Auto waiting for the sun")
    assert auto_view(doc)["waiting_for"]["check"] == "feed_in_grid", doc["auto"]
    wait_until(lambda: stopped(alfen), 15, "the charger stopped")
    assert s.register(5015) == WAITING_FOR_SUN

    # PV surplus: the grid goes negative beyond the 1-phase start threshold.
    gx.grid(-1500, -1500, -1000)
    doc = s.wait(lambda d: auto_view(d).get("state") == "charging", 30, "Auto charging")
    assert auto_view(doc)["waiting_for"] is None, doc["auto"]
    # The surplus stays: the set-point climbs to the maximum of 16 A.
    wait_until(lambda: charging_at(alfen, 16.0), 30, "charging at 16 A")
    s.wait(lambda d: d["status"] == CHARGING and d["applied_current"] == 16.0, 15, "EVCS status charging")
    assert "Auto: WaitingForSun -> Charging" in s.log()

    # The surplus is gone: down to the minimum, and off once the stop delay
    # has run out there.
    gx.grid(600, 600, 600)
    wait_until(lambda: charging_at(alfen, 6.0) or stopped(alfen), 30, "back to the minimum")
    doc = s.wait(lambda d: auto_view(d).get("state") == "waiting_for_sun", 30, "Auto stopped")
    wait_until(lambda: stopped(alfen), 15, "the charger stopped")
    assert "Auto: Charging -> WaitingForSun" in s.log()


PROTECTION = "  overload_protection: true\n  overload_restart_delay_s: 4\n"

OVERLOAD_CASES = [
    # (case, mode, evcs settings, current while charging)
    ("manual", 0, PROTECTION, 10.0),
    ("auto_feed_in", 1, PROTECTION + FEED_IN, 16.0),
]


@pytest.mark.parametrize("case,mode,evcs,amps", OVERLOAD_CASES, ids=[c[0] for c in OVERLOAD_CASES])
def test_overload_alarm_stops_charging_and_refuses_a_restart(sims, service, case, mode, evcs, amps):
    alfen, gx = sims(Alfen), sims(Gx)
    gx.grid(-1500, -1500, -1000)  # a solar surplus for Auto
    s = service(alfen, gx_yaml(gx), evcs=evcs)
    s.write(5016, 10)  # the Manual current
    s.start_in(mode)
    wait_until(lambda: charging_at(alfen, amps), 30, f"charging at {amps} A")
    s.wait(lambda d: d["status"] == CHARGING and d["gx_data"]["freshness"] == "valid", 20, "charging, GX data")

    gx.overload_alarm(2)  # the inverter reports an overload alarm
    wait_until(lambda: stopped(alfen), 15, "the charger stopped")
    wait_until(lambda: "Stop charging - overload will happen(inverter overload notification: 2)!" in s.log(), 10,
               "the overload stop logged")
    if mode == 1:
        doc = s.wait(lambda d: auto_view(d).get("state") == "connected", 10, "Auto back to connected")
        assert auto_view(doc)["waiting_for"] == {"check": "overload"}, doc["auto"]

    # A restart from the GX while the protection holds is refused.
    s.write(5010, 0)
    s.wait(lambda d: d["start_stop"] == 0, 10, "stopped by the GX")
    s.write(5010, 1)
    wait_until(lambda: "The command is ignored due to Overload protection!" in s.log(), 10, "the refusal logged")
    doc = s.wait(lambda d: d["start_stop"] == 0, 10, "start refused")
    assert alfen.setpoint() == 0, doc

    # The alarm clears; once the restart delay has passed a start is taken.
    gx.overload_alarm(0)

    def started():
        s.write(5010, 1)
        return s.status()["start_stop"] == 1

    wait_until(started, 20, "a start accepted after the restart delay")
    wait_until(lambda: charging_at(alfen, amps), 30, f"charging again at {amps} A")

"""The service driving the Alfen simulator as its charger, with pymodbus as
the GX on its EVCS Modbus server: the pieces the black-box tests of charging
decisions and phase switching share."""

import json
import os
import struct
import subprocess

import pytest

from conftest import Sim, free_port, https_json, password_hash, stop_program, wait_until

PASSWORD = "decisions:pw"
SOCKET = 1  # the Alfen socket unit


class Alfen(Sim):
    """The Alfen simulator with a vehicle that follows the set-point."""

    def __init__(self):
        super().__init__("CORVANE_ALFEN_SIM", "--vehicle", "on")

    def setpoint(self):
        """Register 1210 as amperes (what the service last wrote)."""
        high, low = (int(w) for w in self.command(f"get {SOCKET} 1210 2")[0].split())
        return round(struct.unpack(">f", struct.pack(">HH", high, low))[0], 2)

    def status(self):
        words = [int(w) for w in self.command(f"get {SOCKET} 1201 5")[0].split()]
        return b"".join(w.to_bytes(2, "big") for w in words).rstrip(b"\0").decode()

    def phases(self):
        """Register 1215, the phase count in force."""
        return int(self.command(f"get {SOCKET} 1215 1")[0])


class Service:
    """corvane with the Alfen simulator as its charger, its own EVCS Modbus
    server for the GX and the web status. `evcs` and `controls` add lines to
    those sections; `relays` is Multiple relay charging. `charger_yaml`, when
    given, configures another charger in place of the Alfen simulator."""

    def __init__(self, corvane, alfen, extra_yaml="", evcs="", controls="", relays=False, charger_yaml=None):
        self.data_dir = corvane.data_dir
        self.web_port, self.modbus_port = free_port(), free_port()
        os.makedirs(corvane.data_dir, exist_ok=True)
        if charger_yaml is None:
            charger_yaml = ("charger_integration:\n  type: alfen\n"
                            f"modbus:\n  ip: 127.0.0.1\n  port: {alfen.port}\n  socket_id: {SOCKET}\n"
                            "  station_id: 200\n")
        with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
            f.write(
                charger_yaml +
                "defaults:\n  intended_set_current: 6.0\n  station_max_current: 16.0\n"
                "controls:\n  autostart: false\n" + controls
                + "poll_interval_ms: 300\n"
                "timezone: UTC\n"
                f"web:\n  host: 127.0.0.1\n  port: {self.web_port}\n  auth_enabled: true\n"
                f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n'
                f"modbus_server:\n  enabled: true\n  host: 127.0.0.1\n  port: {self.modbus_port}\n  unit_id: 1\n"
                f"evcs:\n  multiple_relay_charging: {'true' if relays else 'false'}\n" + evcs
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

    def until(self, predicate, timeout, what):
        """`wait_until` that shows the service's latest log lines when it
        fails."""
        try:
            return wait_until(predicate, timeout, what)
        except AssertionError:
            raise AssertionError(f"{what} not reached; log tail: {''.join(self.lines[-60:])}") from None

    def wait_for_log(self, text, timeout, what):
        self.until(lambda: text in self.log(), timeout, what)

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

    def state(self):
        """The service's "state.json" as it is on disk now."""
        try:
            with open(os.path.join(self.data_dir, "state.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def stop(self):
        """Ends the service as the system would (SIGTERM) and waits for it;
        fails the test when it had ended by itself."""
        self.close()
        stop_program(self.proc, "the service", lambda: "".join(self.lines[-40:]))

    def close(self):
        self.gx.close()


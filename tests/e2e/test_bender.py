"""The service driving a Bender CC612/CC613 charger: corvane runs with the
Bender simulator (a vehicle that follows the set-point) as its charger, and
pymodbus plays the GX writing the EVCS mode, current and start registers.
Runs in a private network namespace with loopback up."""

import json
import os

from conftest import Sim, free_port, https_json, password_hash, wait_until

PASSWORD = "bender:pw"
MODEL = "CC613 4Business"
UNIT = 255


class Bender(Sim):
    def __init__(self):
        super().__init__("CORVANE_BENDER_SIM", "--model", MODEL, "--vehicle", "on")

    def setpoint_writes(self):
        """The values written to 1000 with function 16, in order."""
        out = []
        for line in self.command("requests"):
            unit, function, address, count, *values = (int(x) for x in line.split())
            if function == 16 and address == 1000:
                assert (unit, count) == (UNIT, 1), line
                out.append(values[0])
        return out


def test_gx_start_writes_the_current_twice_and_is_confirmed(corvane, sims):
    bender = sims(Bender)
    web_port, modbus_port = free_port(), free_port()
    os.makedirs(corvane.data_dir, exist_ok=True)
    with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
        f.write(
            f"charger_integration:\n  type: bender_modbus\n  host: 127.0.0.1\n  port: {bender.port}\n"
            "defaults:\n  intended_set_current: 6.0\n  station_max_current: 16.0\n"
            "controls:\n  autostart: false\n"
            "poll_interval_ms: 300\n"
            "timezone: UTC\n"
            f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n"
            f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n'
            f"modbus_server:\n  enabled: true\n  host: 127.0.0.1\n  port: {modbus_port}\n  unit_id: 1\n")
    proc, lines = corvane.start_collecting()

    def status():
        assert proc.poll() is None, "corvane ended: " + "".join(lines[-40:])
        return https_json(web_port, "/api/status", "admin", PASSWORD)

    def until(predicate, timeout, what):
        last = {}

        def check():
            doc = status()
            last["doc"] = doc
            return doc if doc is not None and predicate(doc) else None

        try:
            return wait_until(check, timeout, what)
        except AssertionError:
            raise AssertionError(f"{what} not reached; status: {json.dumps(last.get('doc'))[:2000]}"
                                 f"\nlog tail: {''.join(lines[-40:])}") from None

    from pymodbus.client import ModbusTcpClient

    gx = ModbusTcpClient("127.0.0.1", port=modbus_port, timeout=5)
    try:
        doc = until(lambda d: d.get("driver_state") == "Running" and d.get("product_name") == MODEL, 60,
                    "the Bender charger identified")
        assert doc["charger_capabilities"]["phase_switching"] == "unsupported"
        assert gx.connect()
        wait_until(lambda: not gx.read_holding_registers(5009, 1, slave=1).isError(), 30, "EVCS map readable")
        bender.command("clear-requests")

        for address, value in ((5009, 0), (5016, 10), (5010, 1)):
            assert not gx.write_register(address, value, slave=1).isError(), address
        started = {"kind": "current_limit", "value": 10.0}
        until(lambda d: (d.get("charger_command") or {}).get("command") == started, 20, "the start written")
        doc = until(lambda d: d["charger_command"]["status"] == "confirmed", 10,
                    "the start confirmed by a reading of 1000")
        assert doc["charger_command"]["command"] == started
        assert doc["product_name"] == MODEL
        # The charger was taken to be stopped (1000 read 0): the new limit
        # is written twice so that it resumes.
        assert bender.setpoint_writes() == [10, 10]
        assert bender.command(f"get {UNIT} 1000 1") == ["10"]
        until(lambda d: d.get("status") == 2, 10, "the vehicle charging")
    finally:
        gx.close()
        corvane.stop_all()

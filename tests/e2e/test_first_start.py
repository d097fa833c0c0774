"""The operator values a first start takes: with no "state.json" the service
starts from the configured wiring position, intended set current and
autostart, as the web status and the EVCS register 5026 show; after a change
has been saved, a restart keeps what "state.json" holds."""

import json
import os
import subprocess
import time

from pymodbus.client import ModbusTcpClient

from conftest import free_port, https_json, password_hash, stop_program, unread_output

PASSWORD = "first-start-secret"



def curl(*args, timeout=10):
    return subprocess.run(["curl", "-sk", "--max-time", str(timeout), *args], capture_output=True,
                          timeout=timeout + 5)


def start(c, base, proc_wait=30):
    proc = c.start()
    deadline = time.monotonic() + proc_wait
    while curl(base + "/api/health").returncode != 0:
        assert time.monotonic() < deadline, "the HTTPS surface never answered"
        assert proc.poll() is None, "corvane ended: " + proc.stderr.read()
        time.sleep(0.2)
    return proc


def status(port):
    return https_json(port, "/api/status", "admin", PASSWORD)


def register(client, address):
    deadline = time.monotonic() + 20
    while True:
        r = client.read_holding_registers(address, 1, slave=1)
        if not r.isError():
            return r.registers[0]
        assert time.monotonic() < deadline, f"register {address} never became readable"
        time.sleep(0.2)


def stop(proc):
    stop_program(proc, "the service", lambda: unread_output(proc))


def test_a_first_start_takes_the_configured_values_and_a_restart_the_stored_ones(corvane):
    c = corvane
    web_port, modbus_port = free_port(), free_port()
    os.makedirs(c.data_dir, exist_ok=True)
    with open(os.path.join(c.data_dir, "config.yaml"), "w") as f:
        f.write(
            "charger_integration:\n  type: dummy\n"
            "position: 1\n"
            "defaults:\n  intended_set_current: 10.0\n  station_max_current: 16.0\n"
            "controls:\n  autostart: false\n"
            f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n  username: admin\n"
            f"  password: {password_hash(PASSWORD)}\n"
            f"modbus_server:\n  enabled: true\n  host: 127.0.0.1\n  port: {modbus_port}\n  unit_id: 1\n"
            "  evcs_model: evcs32a_ns_v2\n"
        )
    state = os.path.join(c.data_dir, "state.json")
    base = f"https://127.0.0.1:{web_port}"
    try:
        proc = start(c, base)
        doc = status(web_port)
        assert (doc["position"], doc["set_current"], doc["auto_start"]) == (1, 10.0, 0), doc
        gx = ModbusTcpClient("127.0.0.1", port=modbus_port, timeout=5)
        assert gx.connect()
        try:
            assert register(gx, 5026) == 1
            # Scheduled mode: a change the service saves to "state.json".
            assert not gx.write_register(5009, 2, slave=1).isError()
        finally:
            gx.close()
        deadline = time.monotonic() + 20
        while not (os.path.exists(state) and json.load(open(state)).get("mode") == 2):
            assert time.monotonic() < deadline, "state.json never held the new mode"
            time.sleep(0.2)
        stop(proc)

        saved = json.load(open(state))
        assert (saved["position"], saved["set_current"], saved["auto_start"]) == (1, 10.0, 0), saved

        proc = start(c, base)
        doc = status(web_port)
        assert (doc["mode"], doc["position"], doc["set_current"], doc["auto_start"]) == (2, 1, 10.0, 0), doc
        stop(proc)
    finally:
        c.stop_all()

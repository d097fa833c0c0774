"""The operator values a first start takes: with no "state.json" the service
starts from the configured wiring position, intended set current and
autostart, as the web status and the EVCS register 5026 show; after a change
has been saved, a restart keeps what "state.json" holds.

The service runs in a private network namespace with loopback up; the test
body runs in there too (this file is re-run as a script inside it)."""

import json
import os
import shutil
import subprocess
import sys
import time

import pytest

PASSWORD = "first-start-secret"


def namespace_prefix():
    if not shutil.which("unshare") or not shutil.which("ip"):
        return None
    r = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
    return ["unshare", "-rn"] if r.returncode == 0 else None


def test_a_first_start_takes_the_configured_values_and_a_restart_the_stored_ones(corvane_bin, tmp_path):
    prefix = namespace_prefix()
    if prefix is None:
        pytest.skip("network namespaces are not available (unshare -rn fails)")
    r = subprocess.run([*prefix, sys.executable, os.path.abspath(__file__), corvane_bin, str(tmp_path)],
                       capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "first-start ok" in r.stdout, r.stdout + r.stderr


# ----------------------------------------------------------------- in the namespace

def curl(*args, timeout=10):
    return subprocess.run(["curl", "-sk", "--max-time", str(timeout), *args], capture_output=True,
                          timeout=timeout + 5)


def start(c, base, proc_wait=30):
    proc = c.start(private_net=False)
    deadline = time.monotonic() + proc_wait
    while curl(base + "/api/health").returncode != 0:
        assert time.monotonic() < deadline, "the HTTPS surface never answered"
        assert proc.poll() is None, "corvane ended: " + proc.stderr.read()
        time.sleep(0.2)
    return proc


def status(base):
    return json.loads(curl("-u", f"admin:{PASSWORD}", base + "/api/status").stdout)


def register(client, address):
    deadline = time.monotonic() + 20
    while True:
        r = client.read_holding_registers(address, 1, slave=1)
        if not r.isError():
            return r.registers[0]
        assert time.monotonic() < deadline, f"register {address} never became readable"
        time.sleep(0.2)


def stop(proc):
    proc.terminate()
    proc.wait(timeout=20)


def first_start_peer(binary, work):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from conftest import Corvane, free_port
    from pymodbus.client import ModbusTcpClient

    c = Corvane(binary, os.path.join(work, "data"))
    web_port, modbus_port = free_port(), free_port()
    os.makedirs(c.data_dir, exist_ok=True)
    with open(os.path.join(c.data_dir, "config.yaml"), "w") as f:
        f.write(
            "charger_integration:\n  type: dummy\n"
            "position: 1\n"
            "defaults:\n  intended_set_current: 10.0\n  station_max_current: 16.0\n"
            "controls:\n  autostart: false\n"
            f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n  username: admin\n"
            f"  password: {PASSWORD}\n"
            f"modbus_server:\n  enabled: true\n  host: 127.0.0.1\n  port: {modbus_port}\n  unit_id: 1\n"
            "  evcs_model: evcs32a_ns_v2\n"
        )
    state = os.path.join(c.data_dir, "state.json")
    base = f"https://127.0.0.1:{web_port}"
    try:
        proc = start(c, base)
        doc = status(base)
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
        doc = status(base)
        assert (doc["mode"], doc["position"], doc["set_current"], doc["auto_start"]) == (2, 1, 10.0, 0), doc
        stop(proc)
    finally:
        c.stop_all()
    print("first-start ok")


if __name__ == "__main__":
    first_start_peer(sys.argv[1], sys.argv[2])

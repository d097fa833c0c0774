"""The GX site data in the running service: corvane with the demo charger
reads the GX Modbus simulator and shows the values in GET /api/status; when
the simulator goes away the data turns outdated and one retry warning is
logged. Runs in a private network namespace with loopback up."""

import json
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

PASSWORD = "gx-data:pw"


def free_port():
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def namespace_runner():
    if not shutil.which("unshare") or not shutil.which("ip"):
        return None
    for prefix in (["unshare", "-rn"], ["unshare", "-n"]):
        if subprocess.run([*prefix, "true"], capture_output=True).returncode == 0:
            return prefix
    return None


def status(port):
    r = subprocess.run(["curl", "-sk", "--max-time", "5", "-u", f"admin:{PASSWORD}",
                        f"https://127.0.0.1:{port}/api/status"], capture_output=True, timeout=30)
    if r.returncode != 0 or not r.stdout:
        return None
    return json.loads(r.stdout)


def wait_status(port, predicate, timeout):
    deadline = time.monotonic() + timeout
    doc = None
    while time.monotonic() < deadline:
        doc = status(port)
        if doc is not None and predicate(doc):
            return doc
        time.sleep(0.5)
    raise AssertionError(f"status not reached; last: {json.dumps(doc)[:2000] if doc else doc}")


def freshness(doc):
    return (doc.get("gx_data") or {}).get("freshness")


def gx_peer(corvane, gx_sim, data_dir):
    """Runs inside the namespace."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    env["NO_COLOR"] = "1"
    sim = subprocess.Popen([gx_sim], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    first = sim.stdout.readline().split()
    assert first[0] == "listening", first
    sim_port = int(first[1])

    web_port = free_port()
    os.makedirs(data_dir, exist_ok=True)
    with open(os.path.join(data_dir, "config.yaml"), "w") as f:
        f.write("charger_integration:\n  type: dummy\n"
                f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n"
                f'  username: admin\n  password: "{PASSWORD}"\n'
                f"victron_gx:\n  enabled: true\n  ip: 127.0.0.1\n  port: {sim_port}\n  unit_id: 100\n")
    env["CORVANE_DATA_DIR"] = data_dir
    proc = subprocess.Popen([corvane], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    lines = []

    def drain():
        for line in proc.stdout:
            lines.append(line)

    threading.Thread(target=drain, daemon=True).start()
    try:
        doc = wait_status(web_port, lambda d: freshness(d) == "valid", 60)
        gx = doc["gx_data"]
        assert gx["inverter"]["unit_id"] == 227, gx
        assert gx["inverter"]["kind"] == "ve_bus", gx
        assert gx["inverter"]["ac_input_current_limit_a"] == 16.0, gx
        assert gx["inverter"]["battery_temperature_c"] == 21.5, gx
        assert gx["inverter"]["state"] == 9, gx
        assert gx["on_grid"] is True and gx["communication_lost"] is False, gx
        assert gx["pv_detected"] == {"dc": True, "on_grid": True, "on_output": True}, gx
        assert doc["gx_pv_power_w"] == 2640, doc
        assert doc["gx_grid_power_w"] == 150, doc
        assert doc["gx_ac_consumption_w"] == 1000, doc
        assert doc["gx_battery_soc"] == 78, doc
        assert doc["gx_battery_voltage_v"] == 52.4, doc
        assert doc["gx_battery_current_a"] == 12.5, doc
        assert doc["gx_active_input_source"] == 1, doc
        assert doc["gx_vebus_state"] == 9, doc
        assert doc["gx_connected"] is True, doc
        assert "Victron GX data configured" in "".join(lines)

        sim.stdin.write("quit\n")
        sim.stdin.flush()
        sim.wait(timeout=10)
        doc = wait_status(web_port, lambda d: freshness(d) == "outdated", 30)
        assert doc["gx_connected"] is False, doc
        time.sleep(11)  # two more refused connects: still one warning
        log = "".join(lines)
        warnings = [l for l in log.splitlines() if "retrying in 5s" in l]
        assert len(warnings) == 1, warnings
        assert "GX read of 808x19 failed: transport error: " in warnings[0], warnings
        assert "(attempt 1)" in warnings[0] and "WARN" in warnings[0], warnings
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
        if sim.poll() is None:
            sim.kill()
    print("gx-peer ok")


def test_gx_modbus_site_data_in_status(corvane_bin, tmp_path):
    gx_sim = os.environ.get("CORVANE_GX_SIM")
    if not gx_sim:
        pytest.skip("CORVANE_GX_SIM is not set")
    prefix = namespace_runner()
    if prefix is None:
        pytest.skip("network namespaces are not available (unshare -rn and unshare -n fail)")
    r = subprocess.run([*prefix, sys.executable, os.path.abspath(__file__), "gx-peer", corvane_bin, gx_sim,
                        str(tmp_path / "data")], capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "gx-peer ok" in r.stdout, r.stdout + r.stderr


if __name__ == "__main__" and len(sys.argv) >= 5 and sys.argv[1] == "gx-peer":
    gx_peer(sys.argv[2], sys.argv[3], sys.argv[4])

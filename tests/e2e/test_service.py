"""The whole service as users and the GX meet it: corvane with the demo
charger, its HTTPS surface reached with curl and its EVCS Modbus server read
by pymodbus playing the GX, all on free loopback ports."""

import json
import os
import struct
import subprocess
import time

import pytest

from conftest import free_port, password_hash

PASSWORD = "service-e2e-secret"


def curl(*args, timeout=10):
    return subprocess.run(["curl", "-sk", "--max-time", str(timeout), *args], capture_output=True, timeout=timeout + 5)


@pytest.fixture
def service(corvane):
    web_port, modbus_port = free_port(), free_port()
    os.makedirs(corvane.data_dir, exist_ok=True)
    with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
        f.write(
            "charger_integration:\n  type: dummy\n"
            f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n  username: admin\n"
            f"  password: {password_hash(PASSWORD)}\n"
            f"modbus_server:\n  enabled: true\n  host: 127.0.0.1\n  port: {modbus_port}\n  unit_id: 1\n"
            "  evcs_model: evcs32a_ns_v2\n"
        )
    # Its output is read all along, so that a full pipe never holds it up,
    # and shown when it does not come up.
    proc, lines = corvane.start_collecting()
    base = f"https://127.0.0.1:{web_port}"

    def output():
        return "".join(list(lines))

    deadline = time.monotonic() + 90
    while not any("Web server listening at" in line for line in list(lines)):
        assert proc.poll() is None, f"corvane ended: {output()}"
        assert time.monotonic() < deadline, f"the web server never listened: {output()}"
        time.sleep(0.1)
    answered = curl(base + "/api/health", timeout=30)
    assert answered.returncode == 0, f"curl {answered.returncode}: {answered.stderr!r}; service: {output()}"
    return base, modbus_port, proc


def test_web_surface_serves_the_demo_charger(service):
    base, _, _ = service
    assert json.loads(curl(base + "/api/health").stdout)["live"] is True
    # Without credentials the status is refused; with them it shows the demo charger running.
    assert curl("-o", "/dev/null", "-w", "%{http_code}", base + "/api/status").stdout == b"401"
    doc = json.loads(curl("-u", f"admin:{PASSWORD}", base + "/api/status").stdout)
    assert doc["driver_state"] == "Running"
    assert doc["product_name"].startswith("Corvane demo")
    # A plain-HTTP request on the HTTPS port is sent to HTTPS.
    head = curl("-D", "-", "-o", "/dev/null", base.replace("https", "http") + "/api/health").stdout.decode()
    assert head.startswith("HTTP/1.1 308")


def test_gx_reads_and_writes_the_evcs_registers(service):
    from pymodbus.client import ModbusTcpClient

    _, modbus_port, _ = service
    gx = ModbusTcpClient("127.0.0.1", port=modbus_port, timeout=5)
    assert gx.connect()
    try:
        deadline = time.monotonic() + 20
        while True:
            r = gx.read_holding_registers(5000, 50, slave=1)
            if not r.isError():
                break
            assert time.monotonic() < deadline, "the EVCS registers never became readable"
            time.sleep(0.2)
        assert r.registers[0] == 0xC027  # product id of the EVCS 32A NS (v2) model
        # Manual mode, then start: the driver takes the GX's commands.
        assert not gx.write_register(5009, 0, slave=1).isError()
        assert not gx.write_register(5010, 1, slave=1).isError()
        deadline = time.monotonic() + 20
        while gx.read_holding_registers(5010, 1, slave=1).registers != [1]:
            assert time.monotonic() < deadline, "start/stop never read back as started"
            time.sleep(0.2)
    finally:
        gx.close()


def test_a_large_body_for_a_path_that_takes_none_is_refused_before_it_is_read(service):
    import socket
    import ssl

    base, _, _ = service
    port = int(base.rsplit(":", 1)[1])
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            # 3 MiB announced, nothing sent: the answer comes from the head alone.
            tls.sendall(b"POST /api/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                        b"Content-Length: 3145728\r\n\r\n")
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = tls.recv(4096)
                if not chunk:
                    break
                answer += chunk
    assert answer.startswith(b"HTTP/1.1 413 ")

"""The service's Modbus TCP client and the Alfen simulator against pymodbus,
an independent implementation, and the client against peers that close the
connection in the middle of an exchange. All on 127.0.0.1."""

import os
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from conftest import Sim, free_port, stop_program

HERE = os.path.dirname(os.path.abspath(__file__))


def tool_path(var):
    path = os.environ.get(var)
    if not path:
        pytest.skip(f"{var} is not set")
    return path


def run_tool(*args):
    tool = tool_path("CORVANE_MODBUS_TOOL")
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    done = subprocess.run([tool, *map(str, args)], capture_output=True, text=True, timeout=30, env=env)
    return done.returncode, done.stdout.strip()


def wait_for_port(port, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on {port}")


@pytest.fixture
def pymodbus_server():
    port = free_port()
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "modbus_peer.py"), str(port)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        wait_for_port(port)
        yield port
    finally:
        try:
            stop_program(proc, "the pymodbus server", stop=proc.kill)
        finally:
            proc.stdout.close()


@pytest.fixture
def simulator():
    sim = Sim("CORVANE_ALFEN_SIM")
    yield sim
    sim.close()


def test_client_reads_and_writes_a_pymodbus_server(pymodbus_server):
    assert run_tool("read", "127.0.0.1", pymodbus_server, 1, 100, 3) == (0, "100 101 102")
    assert run_tool("write", "127.0.0.1", pymodbus_server, 1, 10, 0x4180, 0) == (0, "ok")
    assert run_tool("read", "127.0.0.1", pymodbus_server, 1, 10, 2) == (0, "16768 0")
    assert run_tool("alfen-write", "127.0.0.1", pymodbus_server, 1, 12, 7) == (0, "ok")
    assert run_tool("alfen-read", "127.0.0.1", pymodbus_server, 1, 11, 2) == (0, "0 7")
    # The most one request may read.
    code, out = run_tool("read", "127.0.0.1", pymodbus_server, 1, 200, 125)
    assert code == 0 and out.split() == [str(i) for i in range(200, 325)]


def test_client_reports_pymodbus_exception_answers(pymodbus_server):
    code, out = run_tool("read", "127.0.0.1", pymodbus_server, 1, 1999, 5)
    assert code == 1
    assert out == ("error: Modbus error: Modbus exception while reading holding registers: "
                   "IllegalDataAddress (slave=1, address=1999, count=5)")
    code, out = run_tool("alfen-read", "127.0.0.1", pymodbus_server, 1, 1999, 5)
    assert (code, out) == (1, "error: ModbusException: Illegal data address (IllegalDataAddress)")


def test_pymodbus_client_reads_the_simulator(simulator):
    from pymodbus.client import ModbusTcpClient

    simulator.command("status B2")
    client = ModbusTcpClient("127.0.0.1", port=simulator.port)
    assert client.connect()
    try:
        status = client.read_holding_registers(1201, 5, slave=1)
        assert status.registers == [0x4232, 0, 0, 0, 0]
        maximum = client.read_holding_registers(1100, 2, slave=200)
        assert struct.unpack(">f", struct.pack(">HH", *maximum.registers))[0] == 32.0
        assert not client.write_registers(1210, [0x4180, 0], slave=1).isError()
        assert simulator.command("get 1 1210 2") == ["16768 0"]
        assert not client.write_register(1215, 1, slave=1).isError()

        simulator.command("refuse 1 1215 3")
        refused = client.write_register(1215, 3, slave=1)
        assert refused.isError() and refused.exception_code == 3
        too_many = client.read_holding_registers(0, 126, slave=1)
        assert too_many.isError() and too_many.exception_code == 3
    finally:
        client.close()
    assert simulator.command("requests")[:2] == ["1 3 1201 5", "200 3 1100 2"]


def test_simulator_vehicle_follows_the_set_point(simulator):
    from pymodbus.client import ModbusTcpClient

    def f32s(address, count):
        words = client.read_holding_registers(address, 2 * count, slave=1).registers
        return [round(struct.unpack(">f", struct.pack(">HH", *words[i:i + 2]))[0], 1) for i in range(0, len(words), 2)]

    def status():
        return struct.pack(">5H", *client.read_holding_registers(1201, 5, slave=1).registers).rstrip(b"\0")

    def write_f32(address, value):
        assert not client.write_registers(address, list(struct.unpack(">HH", struct.pack(">f", value))),
                                          slave=1).isError()

    client = ModbusTcpClient("127.0.0.1", port=simulator.port)
    assert client.connect()
    try:
        write_f32(1210, 5.0)
        simulator.command("vehicle on")  # applies at once: below 6 A nothing flows
        assert (status(), f32s(320, 3), f32s(344, 1), f32s(1206, 1)) == (b"B2", [0, 0, 0], [0], [0])
        write_f32(1210, 8.0)
        assert (status(), f32s(320, 3), f32s(338, 3), f32s(344, 1)) == (
            b"C2", [8, 8, 8], [1840, 1840, 1840], [5520])
        assert f32s(1206, 1) == [8.0]
        assert not client.write_register(1215, 1, slave=1).isError()
        assert (f32s(320, 3), f32s(344, 1)) == ([8, 0, 0], [1840])
        simulator.command("vehicle off")  # the readings stay as they are; writes no longer move them
        write_f32(1210, 0.0)
        assert (status(), f32s(320, 3)) == (b"C2", [8, 0, 0])
    finally:
        client.close()


@pytest.mark.parametrize("fault,expected", [
    ("close", "error: ConnectionLost: Modbus connection closed before a response"),
    ("half", "error: InvalidResponse: Modbus connection closed with an incomplete response"),
    ("short", "error: InvalidResponse: Incomplete Alfen register value"),
])
def test_transport_reports_how_the_peer_failed(simulator, fault, expected):
    simulator.command(f"fault {fault}")
    assert run_tool("alfen-read", "127.0.0.1", simulator.port, 1, 306, 6) == (1, expected)
    code, _ = run_tool("alfen-read", "127.0.0.1", simulator.port, 1, 306, 6)
    assert code == 0


def test_probe_client_reports_a_peer_that_hangs_up():
    """A raw peer that reads the request and closes, written without our codec."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]

        def serve():
            conn, _ = listener.accept()
            with conn:
                request = conn.recv(260)
                tid = request[:2]
                # Half of an answer to a read of two registers, then the end.
                conn.sendall(tid + b"\x00\x00\x00\x07\x01\x03\x04\x41")

        t = threading.Thread(target=serve, daemon=True)
        t.start()
        code, out = run_tool("read", "127.0.0.1", port, 1, 1210, 2)
        t.join(timeout=10)
    assert code == 1
    assert out == ("error: Modbus error: Failed to read holding registers: "
                   "Modbus connection closed with an incomplete response")

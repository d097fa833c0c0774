"""The probes of the settings and setup API against real peers: the Modbus
connection test and the Alfen control acceptance test against the Alfen
simulator and pymodbus, the integration probe against the KEBA and go-e
simulators, the GX connection test during first-run setup against pymodbus,
and the demo charger's state endpoints with the probe guard. Everything on
127.0.0.1 inside a private network namespace."""

import json
import os
import socket
import struct
import subprocess
import textwrap
import threading
import time

import pytest

from alfen_service import PASSWORD
from conftest import Sim, free_port, password_hash, stop_program, wait_until
from test_goe import Goe
from test_keba import KebaP40

DISCONNECT_LINE = "Disconnecting from Modbus server"


def api(port, method, path, body=None, auth=True, timeout=20):
    """(status, parsed JSON or raw text) of one request to the service."""
    args = ["curl", "-sk", "--max-time", str(timeout), "-o", "-", "-w", "\n%{http_code}", "-X", method]
    if auth:
        args += ["-u", f"admin:{PASSWORD}"]
    if body is not None:
        args += ["-H", "Content-Type: application/json", "--data-binary",
                 body if isinstance(body, str) else json.dumps(body)]
    r = subprocess.run(args + [f"https://127.0.0.1:{port}{path}"], capture_output=True, text=True,
                       timeout=timeout + 10)
    text, _, status = r.stdout.rpartition("\n")
    try:
        return int(status), json.loads(text)
    except ValueError:
        return int(status), text


def f32_words(value):
    high, low = struct.unpack(">HH", struct.pack(">f", value))
    return high, low


class AlfenPeer(Sim):
    """The Alfen simulator as a probe target (no vehicle)."""

    def __init__(self):
        super().__init__("CORVANE_ALFEN_SIM")

    def writes(self):
        out = []
        for line in self.command("requests"):
            unit, fc, address, count, *values = (int(w) for w in line.split())
            if fc == 16:
                out.append((unit, address, values))
        return out


# pymodbus's own server: an Alfen socket on unit 1 (1206-1214 preloaded) and
# a GX on unit 100 with its inverter on unit 227.
PYMODBUS_PEER = textwrap.dedent("""
    import struct, sys
    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
    from pymodbus.server import StartTcpServer

    def f32(v):
        return list(struct.unpack(">HH", struct.pack(">f", v)))

    alfen = [0] * 2000
    alfen[1201] = 0x4332  # "C2"
    alfen[1206:1215] = f32(16.0) + [0, 120] + f32(16.0) + f32(6.0) + [1]
    gx = [0] * 1000
    gx[808] = 1000
    gx[811] = 520
    gx[820] = 65536 - 340
    gx[826] = 1
    gx[840:847] = [524, 125, 655, 87, 1, 0, 0]
    inverter = [0] * 100
    inverter[22] = 160
    inverter[31] = 9
    units = {1: alfen, 100: gx, 227: inverter}
    slaves = {u: ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, r), zero_mode=True) for u, r in units.items()}
    print("ready", flush=True)
    StartTcpServer(context=ModbusServerContext(slaves=slaves, single=False), address=("127.0.0.1", int(sys.argv[1])))
""")


@pytest.fixture
def pymodbus_peer():
    port = free_port()
    proc = subprocess.Popen(["/usr/bin/python3", "-c", PYMODBUS_PEER, str(port)], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    def listening():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0

    wait_until(listening, 10, "pymodbus listening")
    yield port
    try:
        stop_program(proc, "the pymodbus peer", stop=proc.kill)
    finally:
        proc.stdout.close()


@pytest.fixture
def running(service, sims):
    """The service driving an Alfen simulator, ready for probes."""
    return service(sims(lambda: Sim("CORVANE_ALFEN_SIM", "--vehicle", "on")))


def test_modbus_probes_against_the_alfen_simulator(running, sims):
    s = running
    peer = sims(AlfenPeer)
    port = s.web_port

    status, doc = api(port, "POST", "/api/config/test_connection", {"ip": " 127.0.0.1 ", "port": peer.port,
                                                                      "socket_id": 1})
    assert status == 200, doc
    assert set(doc) == {"endpoint", "latency_ms", "message", "ok"}
    assert (doc["endpoint"], doc["message"], doc["ok"]) == (f"127.0.0.1:{peer.port}", "Connected successfully", True)

    status, doc = api(port, "POST", "/api/config/test_connection", {"ip": "010.0.0.1", "port": 502})
    assert (status, doc) == (400, {"error": "modbus.ip: Must be a valid IPv4 address", "field": "modbus.ip",
                                   "ok": False})
    # A port that is no port: the port rule's refusal, as for port 0.
    status, doc = api(port, "POST", "/api/config/test_connection", {"ip": "127.0.0.1", "port": 70000})
    assert (status, doc) == (400, {"error": "modbus.port: Must be a port from 1 to 65535", "field": "modbus.port",
                                   "ok": False})

    # The acceptance test at 16 A: the set-point is written back as it was.
    peer.command("f32 1 1210 16")
    peer.command("clear-requests")
    status, doc = api(port, "POST", "/api/config/test_alfen_control", {"ip": "127.0.0.1", "port": peer.port,
                                                                        "socket_id": 1})
    assert status == 200, doc
    assert doc["ok"] is True, doc
    assert [c["key"] for c in doc["checks"]] == ["modbus_write", "setpoint_readback", "validity_timer",
                                                 "safe_current", "setpoint_accounted"]
    assert doc["test_current_a"] == 16.0 and doc["before"]["setpoint_a"] == 16.0
    assert doc["checks"][3]["summary"].startswith("Alfen reports a fallback safe current of 6 A.")
    assert peer.writes() == [(1, 1210, [16768, 0])]
    s.until(lambda: DISCONNECT_LINE in s.log(), 10, "the probe's close logged")

    # A charger that drifts to 16.1 A, lets its validity time lapse and does
    # not account for the set-point: a report with ok false, still 200.
    high, low = f32_words(16.1)
    peer.command(f"after-write 1 1210 {high} {low}")
    peer.command("after-write 1 1208 0 0")
    peer.command("after-write 1 1214 2")
    status, doc = api(port, "POST", "/api/config/test_alfen_control", {"ip": "127.0.0.1", "port": peer.port,
                                                                        "socket_id": 1})
    assert status == 200, doc
    assert doc["ok"] is False
    assert {c["key"]: c["ok"] for c in doc["checks"]} == {
        "modbus_write": True, "setpoint_readback": False, "validity_timer": False, "safe_current": True,
        "setpoint_accounted": False}
    assert doc["after"]["valid_time_s"] == 0 and doc["after"]["setpoint_accounted"] is False

    # Body and socket refusals.
    status, text = api(port, "POST", "/api/config/test_alfen_control", {"ip": "127.0.0.1", "port": peer.port,
                                                                         "socket_id": 1, "station_id": 200})
    assert status == 422 and "unknown field `station_id`" in text, text
    status, doc = api(port, "POST", "/api/config/test_alfen_control", {"ip": "127.0.0.1", "port": peer.port,
                                                                        "socket_id": 3})
    assert (status, doc) == (400, {"error": "socket_id: Alfen socket ID must be 1 or 2", "field": "socket_id",
                                   "ok": False})

    # Nothing listening: the connect step fails and nothing is closed.
    closed = free_port()
    before = s.log().count(DISCONNECT_LINE)
    status, doc = api(port, "POST", "/api/config/test_alfen_control", {"ip": "127.0.0.1", "port": closed,
                                                                        "socket_id": 1})
    assert status == 502 and doc["field"] is None and doc["ok"] is False, doc
    assert doc["error"].startswith(f"Modbus error: Alfen control test failed at TCP connect, endpoint "
                                   f"127.0.0.1:{closed}, unit 1: nothing accepts Modbus TCP connections at this "
                                   f"address and port (Failed to connect to Modbus server: Connection refused"), doc
    status, doc = api(port, "POST", "/api/config/test_connection", {"ip": "127.0.0.1", "port": closed})
    assert status == 502 and doc["field"] is None
    assert doc["error"].startswith("Modbus error: Failed to connect to Modbus server: "), doc
    s.until(lambda: "Alfen control test failed at TCP connect" in s.log(), 10, "the step failure logged")
    time.sleep(0.5)
    assert s.log().count(DISCONNECT_LINE) == before


def test_alfen_acceptance_against_pymodbus(running, pymodbus_peer):
    status, doc = api(running.web_port, "POST", "/api/config/test_alfen_control",
                      {"ip": "127.0.0.1", "port": pymodbus_peer, "socket_id": 1})
    assert status == 200, doc
    assert doc["ok"] is True, doc
    assert doc["before"] == {"actual_applied_a": 16.0, "safe_current_a": 6.0, "setpoint_a": 16.0,
                             "setpoint_accounted": True, "valid_time_s": 120}
    assert doc["endpoint"] == f"127.0.0.1:{pymodbus_peer}" and doc["socket_id"] == 1
    status, doc = api(running.web_port, "POST", "/api/config/test_connection",
                      {"ip": "127.0.0.1", "port": pymodbus_peer})
    assert status == 200 and doc["ok"] is True, doc


class Listener:
    """A plain TCP listener on a free loopback port that says nothing: it
    holds each connection open (`silent`) or closes it at once."""

    def __init__(self, silent):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.silent = silent
        self.held = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.silent:
                self.held.append(conn)
            else:
                conn.close()

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(10)
        for conn in self.held:
            conn.close()


def test_alfen_control_test_says_when_no_alfen_answers(running, sims):
    """The control test first reads the socket's status: a KEBA, a GX's
    Modbus port, the service's own HTTPS port and a listener that says
    nothing or hangs up are no Alfen, said so, and nothing is written to
    them."""
    port = running.web_port
    keba = sims(KebaP40)
    gx = sims(lambda: Sim("CORVANE_GX_SIM"))
    silent, closing = Listener(True), Listener(False)
    try:
        head = "Modbus error: No Alfen charger answered at 127.0.0.1:{}, socket 1: "
        tail = ". Nothing was written."
        # What the device did in the owner's words, then the exchange's own
        # (a text that ends inside them is the start of the whole reason).
        status_failed = "reading its status (registers 1201-1205) failed: "
        cases = [
            (keba.port, "its status (registers 1201-1205) reads nothing, which is no Alfen charging state"),
            (gx.port, "the device answers, but nothing behind it as unit 1: check the socket ID (" + status_failed +
                      "Modbus exception while reading holding registers: GatewayTargetDevice (slave=1, "),
            (silent.port, "the device did not answer in time (" + status_failed +
                          "Timeout error: Read operation timeout)"),
            (closing.port, "the device closed the connection (" + status_failed + "Failed to read holding registers: "),
            (port, "the device "),
        ]
        for target, because in cases:
            status, doc = api(port, "POST", "/api/config/test_alfen_control",
                              {"ip": "127.0.0.1", "port": target, "socket_id": 1})
            assert status == 502 and doc["field"] is None and doc["ok"] is False, (target, doc)
            said = head.format(target) + because
            if not because.endswith(("state", ")")):
                assert doc["error"].startswith(said) and doc["error"].endswith(tail), (target, doc)
                assert status_failed in doc["error"], (target, doc)
            else:
                assert doc["error"] == said + tail, (target, doc)
        for sim in (keba, gx):
            requests = [line.split() for line in sim.command("requests")]
            assert requests == [["1", "3", "1201", "5"]], requests
    finally:
        silent.close()
        closing.close()


def test_integration_probe_against_keba_and_goe(running, sims):
    port = running.web_port
    keba = sims(KebaP40)
    status, doc = api(port, "POST", "/api/config/test_integration",
                      {"type": "keba_modbus", "host": "127.0.0.1", "port": keba.port})
    assert status == 200, (doc, "".join(running.lines[-40:]))
    assert doc["ok"] is True, doc
    assert set(doc) == {"capabilities", "control_ready", "identity", "latency_ms", "message", "ok", "telemetry"}
    assert not [w for w in keba.command("requests") if int(w.split()[1]) in (6, 16)]  # nothing written
    # The temporary adapter's connection ends with the request.
    wait_until(lambda: keba.command("connections")[0].split()[1] == "0", 10, "the probe's connection closed")

    status, doc = api(port, "POST", "/api/config/test_integration", {"type": "keba_modbus", "host": "8.8.8.8"})
    assert (status, doc) == (400, {"error": "Charger must use a private, loopback or link-local address",
                                   "field": "charger_integration.host", "ok": False})

    goe = sims(Goe)
    goe.command("clear")
    status, doc = api(port, "POST", "/api/config/test_integration",
                      {"type": "goe_http", "url": f"http://localhost:{goe.port}"})
    assert status == 200, doc
    assert doc["ok"] is True and doc["identity"]["serial"] == "012345", doc
    assert not [r for r in goe.command("requests") if r.startswith("/api/set")]

    status, doc = api(port, "POST", "/api/config/test_integration", {"type": "dummy"})
    assert (status, doc) == (400, {"error": "The dummy adapter has no physical connection to test",
                                   "field": "charger_integration.type", "ok": False})


def test_demo_charger_state_and_guard(corvane):
    web_port = free_port()
    os.makedirs(corvane.data_dir, exist_ok=True)
    with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
        f.write("charger_integration:\n  type: dummy\n"
                f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n  username: admin\n"
                f'  password: "{password_hash(PASSWORD)}"\n'
                f"modbus_server:\n  enabled: true\n  host: 127.0.0.1\n  port: {free_port()}\n  unit_id: 1\n")
    corvane.start_collecting()
    wait_until(lambda: api(web_port, "GET", "/api/health", timeout=3)[0] == 200, 60, "the service answering")

    for path, body in [("/api/config/test_connection", {"ip": "127.0.0.1", "port": 502}),
                       ("/api/config/test_alfen_control", {"ip": "127.0.0.1", "port": 502, "socket_id": 1}),
                       ("/api/config/test_integration", {"type": "keba_modbus", "host": "127.0.0.1"})]:
        status, doc = api(web_port, "POST", path, body)
        assert status == 409 and doc["error"] == "demo_mode", (path, doc)
        assert doc["message"].startswith("The demo charger is running, so Corvane tests no real charger.")

    assert api(web_port, "GET", "/api/dummy/state")[1] == {"enabled": True, "state": "disconnected"}
    assert api(web_port, "PUT", "/api/dummy/state", '"ready"') == (200, {"ok": True, "state": "ready"})
    with open(os.path.join(corvane.data_dir, "demo-state.json")) as f:
        assert f.read() == '"ready"'
    assert api(web_port, "GET", "/api/dummy/state")[1] == {"enabled": True, "state": "ready"}
    status, text = api(web_port, "PUT", "/api/dummy/state", '"parked"')
    assert status == 422 and "unknown variant `parked`" in text
    assert api(web_port, "PUT", "/api/dummy/state", '"ready"', auth=False)[0] == 401


def test_gx_test_during_setup_without_credentials(corvane, pymodbus_peer):
    proc = corvane.start()
    corvane.wait_for_output(proc, "First-run setup required")
    wait_until(lambda: api(8088, "GET", "/api/health", auth=False, timeout=3)[0] == 200, 30, "the setup surface")

    status, doc = api(8088, "POST", "/api/setup/test-gx", {"ip": "8.8.8.8"}, auth=False)
    assert (status, doc) == (400, {"error": "GX host or IP must resolve to a private, loopback, link-local, or "
                                            "unique-local address", "field": "victron_gx.ip", "ok": False})
    status, doc = api(8088, "POST", "/api/setup/test-gx", {"ip": "127.0.0.1", "port": 0}, auth=False)
    assert status == 400 and doc["field"] == "victron_gx.port", doc

    status, doc = api(8088, "POST", "/api/setup/test-gx", {"ip": "127.0.0.1", "port": free_port()}, auth=False)
    assert (status, doc) == (200, {"ok": False, "error": "Unable to reach GX Modbus TCP endpoint"})

    r = subprocess.run(["curl", "-sk", "--max-time", "20", "-H", "Content-Type: application/json", "-d",
                        json.dumps(["localhost", pymodbus_peer]), "https://127.0.0.1:8088/api/setup/test-gx"],
                       capture_output=True, text=True, timeout=40)
    assert r.stdout == '{"ok":true,"soc_pct":87.0,"pv_power_w":1520.0,"grid_power_w":-340.0}', r.stdout

    # The edit form's test needs credentials, and answers 409 during setup.
    assert api(8088, "POST", "/api/setup/configuration/test-gx", {"ip": "127.0.0.1"}, auth=False)[0] == 401



def test_integration_probe_of_one_modbus_family_at_another_says_none_answered(running, sims):
    """Test charger of a KEBA, a Peblar or a Bender at another make's charger
    says that no charger of that family answered there, not that the one
    set up reports something wrong; nothing is written to it."""
    from test_bender import Bender
    from test_peblar import Peblar
    port = running.web_port
    keba, peblar, bender = sims(KebaP40), sims(Peblar), sims(Bender)
    no_keba = "No KEBA P30 or P40 answered at this address: the device's product type reads 0, which is neither"
    no_peblar = ("No Peblar answered at this address: the device reports 0 connected phases, where a Peblar "
                 "reports one or three")
    no_bender = ("Modbus error: No Bender CC612/CC613 answered at this address: the device has no model name in "
                 "registers 142-151 (older Bender register maps are not supported)")
    for family, sim, said in (("keba_modbus", peblar, no_keba), ("keba_modbus", bender, no_keba),
                              ("peblar_modbus", keba, no_peblar), ("peblar_modbus", bender, no_peblar),
                              ("bender_modbus", keba, no_bender), ("bender_modbus", peblar, no_bender)):
        status, doc = api(port, "POST", "/api/config/test_integration",
                          {"type": family, "host": "127.0.0.1", "port": sim.port})
        assert (status, doc) == (502, {"error": said, "ok": False}), (family, type(sim).__name__)
    for sim in (keba, peblar, bender):
        writes = [line for line in sim.command("requests") if int(line.split()[1]) in (6, 16)]
        assert writes == [], (type(sim).__name__, writes)

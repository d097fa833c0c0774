"""The EVCS Modbus TCP server as the GX sees it: pymodbus plays the GX against
the real driver with the demo charger (through corvane_evcs_harness), a raw
socket sends malformed frames, and python3-zeroconf browses the mDNS
announcement inside a private network namespace (loopback has no multicast
outside one)."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from conftest import Sim, stop_each, stop_program


def harness_path():
    path = os.environ.get("CORVANE_EVCS_HARNESS")
    if not path:
        pytest.skip("CORVANE_EVCS_HARNESS is not set")
    return path


class Harness:
    """Runs the harness; its log goes to a file the test can read."""

    def __init__(self, path, *args, data_dir=None):
        self.log_file = tempfile.NamedTemporaryFile(prefix="evcs-", suffix=".log", delete=False)
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        cmd = [path, "--port", "0", *args]
        if data_dir:
            cmd += ["--data-dir", str(data_dir)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log_file, text=True, env=env)
        line = self.proc.stdout.readline()
        assert line.startswith("listening "), f"harness said {line!r}: {self.log()}"
        self.port = int(line.split()[1])

    def log(self):
        with open(self.log_file.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_log(self, needle, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.log():
                return True
            time.sleep(0.05)
        return False

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def stop(self):
        """Ends the harness with its "quit" command (once; again does
        nothing); fails the test when it had ended by itself."""
        def quit():
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()

        try:
            stop_program(self.proc, "the EVCS harness", self.log, stop=quit, timeout=15)
        finally:
            if os.path.exists(self.log_file.name):
                os.unlink(self.log_file.name)


@pytest.fixture
def harness(tmp_path):
    started = []

    def start(*args):
        h = Harness(harness_path(), *args, data_dir=tmp_path)
        started.append(h)
        return h

    yield start
    stop_each(*(h.stop for h in started))


def gx_client(port):
    from pymodbus.client import ModbusTcpClient

    client = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
    assert client.connect()
    return client


def wait_readable(client, timeout=15):
    """The map answers once the driver knows the charger's lifetime energy."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = client.read_holding_registers(5000, 9, slave=1)
        if not r.isError():
            return r.registers
        time.sleep(0.1)
    pytest.fail("the EVCS registers never became readable")


def text_of(words):
    raw = b"".join(struct.pack("<H", w) for w in words)
    return raw.rstrip(b"\0").decode("utf-8")


def test_gx_reads_identity_and_the_register_block(harness):
    h = harness("--model", "ac22e")
    gx = gx_client(h.port)
    try:
        ident = wait_readable(gx)
        assert ident[0] == 0xC025
        assert text_of(ident[1:7]) == "CORVANE00001"
        assert ident[7:9] == [0x0001, 0x22FF]

        r = gx.read_holding_registers(11, 1, slave=1)
        assert r.registers == [0]
        r = gx.read_holding_registers(11, 2, slave=1)
        assert r.isError() and r.exception_code == 2

        block = []
        for start in range(5000, 5200, 100):
            r = gx.read_holding_registers(start, 100, slave=1)
            assert not r.isError(), r
            block += r.registers
        assert len(block) == 200
        assert block[0] == 0xC025
        assert text_of(block[27:49]) == "Corvane EVCS"
        assert block[50] == 1  # EnableDisplay: AC22E has a display
        assert block[25] in (1225, 626, 900)  # CP voltage

        for bad in ((4999, 2), (5199, 2), (65535, 2)):
            r = gx.read_holding_registers(*bad, slave=1)
            assert r.isError(), bad
        # Any unit id is served alike.
        assert gx.read_holding_registers(5000, 1, slave=247).registers == [0xC025]

        assert h.command("identity") == "identity c025 CORVANE00001 122ff Corvane EVCS"
    finally:
        gx.close()


def test_gx_writes_mode_start_stop_current_and_settings(harness):
    h = harness()
    gx = gx_client(h.port)
    try:
        wait_readable(gx)
        # Mode Auto: the driver takes it over; reads show it at once.
        assert not gx.write_register(5009, 1, slave=1).isError()
        assert gx.read_holding_registers(5009, 1, slave=1).registers == [1]
        # Current: shown at once, then from the driver.
        assert not gx.write_register(5016, 10, slave=1).isError()
        assert gx.read_holding_registers(5016, 1, slave=1).registers == [10]
        deadline = time.monotonic() + 10
        while "SetCurrent" not in h.log() and time.monotonic() < deadline:
            time.sleep(0.1)
        # Start/stop.
        assert not gx.write_register(5010, 1, slave=1).isError()
        assert gx.read_holding_registers(5010, 1, slave=1).registers == [1]

        # Settings: the minimum current is checked, others converted.
        r = gx.write_register(5062, 40, slave=1)
        assert r.isError() and r.exception_code == 3
        assert not gx.write_register(5062, 10, slave=1).isError()
        assert not gx.write_registers(5066, [0, 0], slave=1).isError()
        assert gx.read_holding_registers(5066, 2, slave=1).registers == [90, 20]
        r = gx.write_register(6000, 1, slave=1)
        assert r.isError() and r.exception_code == 2

        # A new name, low byte first; the pending entries show it.
        name = "Carport".encode() + b"\0"
        words = [struct.unpack("<H", name[i:i + 2].ljust(2, b"\0"))[0] for i in range(0, len(name), 2)]
        assert not gx.write_registers(5027, words, slave=1).isError()
        assert text_of(gx.read_holding_registers(5027, 22, slave=1).registers).startswith("Carport")
        r = gx.write_register(5027, 0x4107, slave=1)
        assert r.isError() and r.exception_code == 3
    finally:
        gx.close()
    assert h.wait_log("WRITE Mode[5009] = Auto (raw=1)")


def exchange(port, data, expect_close=False):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        chunks = b""
        while True:
            try:
                b = s.recv(512)
            except socket.timeout:
                break
            if not b:
                return chunks, True
            chunks += b
            if not expect_close and len(chunks) >= 6 and len(chunks) >= 6 + struct.unpack(">H", chunks[4:6])[0]:
                return chunks, False
        return chunks, False


def test_malformed_frames_from_a_raw_socket(harness):
    h = harness()
    gx = gx_client(h.port)
    wait_readable(gx)
    gx.close()
    rows = [
        # (request, answer or None for a silent close, reason in the log)
        (bytes([0, 1, 0, 1, 0, 6, 1, 3, 0x13, 0x88, 0, 1]), None, "invalid frame"),
        (bytes([0, 1, 0, 0, 0, 0, 1]), None, "invalid frame"),
        (bytes([0, 1, 0, 0, 0, 1, 1]), None, "invalid request"),
        (bytes([0, 1, 0, 0, 0, 2, 1, 0x81]), None, "invalid request"),
        (bytes([0, 7, 0, 0, 0, 2, 9, 0x41]), bytes([0, 7, 0, 0, 0, 3, 9, 0xC1, 0x01]), None),
        (bytes([0, 8, 0, 0, 0, 6, 1, 0x04, 0x13, 0x88, 0, 1]), bytes([0, 8, 0, 0, 0, 3, 1, 0x84, 0x01]), None),
        (bytes([0, 9, 0, 0, 0, 6, 1, 0x03, 0x13, 0x88, 0, 126]), None, "answer too large"),
    ]
    for request, answer, reason in rows:
        data, closed = exchange(h.port, request, expect_close=answer is None)
        if answer is None:
            assert closed and data == b"", request
            assert h.wait_log(f"Modbus connection ended: {reason}"), reason
        else:
            assert data == answer, request
    # The server keeps serving.
    gx = gx_client(h.port)
    assert gx.read_holding_registers(11, 1, slave=1).registers == [0]
    gx.close()



def test_many_connections_do_not_grow_without_bound(harness):
    h = harness("--quiet")
    socks = []
    try:
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", h.port), timeout=5)
            socks.append(s)
        assert h.wait_log("Refusing Modbus connections: too many open connections")
        # The 33rd and later loopback clients were closed without a word.
        closed = 0
        for s in socks[32:]:
            s.settimeout(2)
            try:
                if s.recv(1) == b"":
                    closed += 1
            except (socket.timeout, ConnectionResetError):
                closed += 1
        assert closed == 8
        assert h.log().count("Refusing Modbus connections") == 1
    finally:
        for s in socks:
            s.close()


class BusyReaders:
    """Clients that read the EVCS block from each of `addresses`, `per`
    connections each, every half second (never idle for the 10 s that would
    let a newcomer take their place), each refilled as soon as the server
    closes it."""

    def __init__(self, port, addresses, per):
        self.port = port
        self.stop = threading.Event()
        self.opened = 0
        self.threads = [threading.Thread(target=self._run, args=(a,)) for a in addresses for _ in range(per)]
        for t in self.threads:
            t.start()

    def _run(self, source):
        request = struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 5000, 50)
        while not self.stop.is_set():
            try:
                with socket.socket() as s:
                    s.bind((source, 0))
                    s.settimeout(5)
                    s.connect(("127.0.0.1", self.port))
                    self.opened += 1
                    while not self.stop.is_set():
                        s.sendall(request)
                        if len(s.recv(512)) == 0:
                            break
                        self.stop.wait(0.5)
            except OSError:
                pass
            self.stop.wait(0.02)

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join()


def polls_answered(port, source, polls=20, while_connected=None):
    """How many of `polls` reads a GX from `source` gets answered on one
    connection, a tenth of a second apart; fails the test when the
    connection is closed under it. `while_connected` runs after the polls,
    before the GX lets its place go."""
    from pymodbus.client import ModbusTcpClient

    answered = 0
    gx = ModbusTcpClient("127.0.0.1", port=port, timeout=5, source_address=(source, 0))
    try:
        assert gx.connect()
        for _ in range(polls):
            r = gx.read_holding_registers(5000, 50, slave=1)
            answered += 0 if r.isError() else 1
            time.sleep(0.1)
    except Exception as e:  # pymodbus raises when the connection was closed under it
        pytest.fail(f"the GX from {source} lost its connection after {answered} answers: {e!r}")
    else:
        if while_connected:
            while_connected()
    finally:
        gx.close()
    return answered


def test_busy_readers_leave_a_place_for_a_gx(harness):
    h = harness("--quiet")
    first = gx_client(h.port)
    wait_readable(first)
    first.close()
    # Eight addresses hold every loopback place (32), reading all the time.
    readers = BusyReaders(h.port, [f"127.0.1.{n}" for n in range(1, 9)], 4)
    try:
        deadline = time.monotonic() + 15
        while readers.opened < 32 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert readers.opened >= 32
        # A GX from another address connects, polls and keeps its place; so
        # does one that connects anew for each read.
        from pymodbus.client import ModbusTcpClient

        assert polls_answered(h.port, "127.0.0.200") == 20
        fresh = 0
        for _ in range(10):
            again = ModbusTcpClient("127.0.0.1", port=h.port, timeout=5, source_address=("127.0.0.201", 0))
            try:
                if again.connect() and not again.read_holding_registers(5000, 1, slave=1).isError():
                    fresh += 1
            except Exception:
                pass
            finally:
                again.close()
        assert fresh == 10
        # The readers' places went to the GX, and they got none back.
        assert h.wait_log("Refusing Modbus connections: too many open connections")
    finally:
        readers.end()


class GxSim(Sim):
    def __init__(self):
        super().__init__("CORVANE_GX_SIM")


def test_the_gx_the_settings_name_gets_a_place_from_a_fresh_start(service, sims):
    """Just started, the service has seen no client read for long: busy
    readers from 33 loopback addresses that get in first hold all 32 places,
    and the GX, which reconnects from 127.0.0.1, the address that
    `victron_gx` names, still gets one; a stranger gets none."""
    from alfen_service import Alfen
    from pymodbus.client import ModbusTcpClient

    gx_sim = sims(GxSim)
    svc = service(sims(Alfen),
                  extra_yaml=f"victron_gx:\n  enabled: true\n  ip: 127.0.0.1\n  port: {gx_sim.port}\n")
    svc.close()  # the GX's read goes unanswered: its client drops the socket
    readers = BusyReaders(svc.modbus_port, [f"127.0.0.{n}" for n in range(2, 35)], 1)
    try:
        svc.until(lambda: readers.opened >= 32 and "Refusing Modbus connections" in svc.log(), 30,
                  "the readers hold every place")
        served = []

        def stranger_tries():
            # While the GX holds its place: once it lets go, a stranger may
            # rightly take the free one before a refused reader retries.
            stranger = ModbusTcpClient("127.0.0.1", port=svc.modbus_port, timeout=2,
                                       source_address=("127.0.0.35", 0))
            try:
                served.append(stranger.connect()
                              and not stranger.read_holding_registers(5000, 1, slave=1).isError())
            except Exception:
                served.append(False)
            finally:
                stranger.close()

        assert polls_answered(svc.modbus_port, "127.0.0.1", while_connected=stranger_tries) == 20
        assert served == [False]
    finally:
        readers.end()


ENERGY_REGISTER = 374  # the Alfen socket unit's energy meter (f64, Wh)


def set_energy(alfen, wh):
    words = struct.unpack(">4H", struct.pack(">d", wh))
    alfen.command(f"set 1 {ENERGY_REGISTER} " + " ".join(map(str, words)))


def energy_forward(gx):
    """Registers 5023-5024 (kWh × 100), or None while the station refuses
    the block."""
    r = gx.read_holding_registers(5023, 2, slave=1)
    if r.isError():
        assert r.exception_code == 6, r
        return None
    return (r.registers[0] << 16) | r.registers[1]


class GxReader:
    """Reads the EVCS block (5000-5049) ten times a second as the GX does,
    on one connection that it makes again whenever it is lost. Each attempt
    is recorded: ("energy", registers 5023-5024), ("refused", exception
    code) or ("lost", None) when no answer came."""

    def __init__(self, port):
        self.port = port
        self.reads = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        from pymodbus.client import ModbusTcpClient
        from pymodbus.pdu import ExceptionResponse

        # An answer may take a while on a busy machine: the GX itself only
        # gives up on a station after 5 s without one.
        client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=3)
        while not self.stopping.is_set():
            try:
                r = client.read_holding_registers(5000, 50, slave=1)
            except Exception:  # the listener is gone: the client connects again
                r = None
            if isinstance(r, ExceptionResponse):
                self.reads.append(("refused", r.exception_code))
            elif r is not None and not r.isError():
                self.reads.append(("energy", (r.registers[23] << 16) | r.registers[24]))
            else:
                self.reads.append(("lost", None))
                client.close()
            time.sleep(0.1)
        client.close()

    def energies(self, since=0):
        return [v for kind, v in self.reads[since:] if kind == "energy"]

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=10)


def test_the_gx_keeps_the_station_and_its_energy_across_an_orderly_restart(corvane, sims):
    """The GX drops a station that does not answer its reads for 5 s. After
    an orderly stop (SIGTERM) the service answers the EVCS block from the
    first read, with the charger held back for 30 s: with the count it saved
    at the stop, which is the one the GX read last although the broadcast
    step (1 kWh) was never passed, so the energy never goes down."""
    from alfen_service import Alfen, Service
    from conftest import wait_until

    alfen = sims(Alfen)
    set_energy(alfen, 5500.0)
    svc = Service(corvane, alfen)
    wait_until(lambda: svc.state().get("lifetime_energy_kwh") == 5.5, 15, "5.5 kWh saved")
    set_energy(alfen, 6360.0)  # 0.86 kWh more: below the broadcast step
    svc.until(lambda: energy_forward(svc.gx) == 636, 15, "the GX reads 6.36 kWh")
    svc.close()
    gx = GxReader(svc.modbus_port)
    try:
        svc.until(lambda: 636 in gx.energies(), 15, "the GX reader reads 6.36 kWh")
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.proc.wait(timeout=10) == 0
        assert svc.state()["lifetime_energy_kwh"] == 6.36, svc.state()
        assert "Driver shutdown complete" in svc.log()

        # The service starts again; the charger does not answer for 30 s.
        alfen.command("fault silent -1")
        alfen.command("clear-requests")
        restart = len(gx.reads)
        proc, lines = corvane.start_collecting()
        wait_until(lambda: alfen.command("requests"), 30, "the driver asks the charger")
        # 300 answers, ten a second: the charger away for 30 s.
        wait_until(lambda: len(gx.energies(restart)) >= 300, 90, "30 s of answered reads")
        set_energy(alfen, 6400.0)
        alfen.command("clear-faults")
        wait_until(lambda: gx.energies()[-1] == 640, 30, "the GX reads the charger's 6.4 kWh")
    finally:
        gx.stop()
    after = gx.reads[restart:]
    first = next(i for i, (kind, _) in enumerate(after) if kind != "lost")
    assert all(kind == "energy" for kind, _ in after[first:]), ("".join(lines[-40:]), after)
    assert not [r for r in gx.reads if r[0] == "refused"]
    assert min(gx.energies()) >= 636, gx.energies()


def test_a_charger_without_an_energy_reading_is_answered(corvane, sims):
    """First start, no count saved yet: the station waits for the charger,
    and a charger whose meter cannot be read still answers the GX (energy 0)
    while it charges; its first count follows."""
    from alfen_service import Alfen, Service

    alfen = sims(Alfen)
    set_energy(alfen, 5500.0)
    alfen.command(f"refuse 1 {ENERGY_REGISTER} 2 reads")
    svc = Service(corvane, alfen)  # waits for the EVCS block to answer
    assert energy_forward(svc.gx) == 0
    svc.start_in(0)
    svc.wait(lambda d: d["ac_power"] > 0, 30, "charging")
    assert energy_forward(svc.gx) == 0
    alfen.command("clear-refusals")
    svc.until(lambda: energy_forward(svc.gx) == 550, 15, "the GX reads the charger's 5.5 kWh")
    svc.stop()


# ---------------------------------------------------------------- mDNS

def namespace_runner():
    """A command prefix that runs a program in a private network namespace."""
    if not shutil.which("unshare") or not shutil.which("ip"):
        return None
    for prefix in (["unshare", "-rn"], ["unshare", "-n"]):
        r = subprocess.run([*prefix, "true"], capture_output=True)
        if r.returncode == 0:
            return prefix
    return None


def run_in_namespace(mode):
    path = harness_path()
    prefix = namespace_runner()
    if prefix is None:
        pytest.skip("network namespaces are not available (unshare -rn and unshare -n fail)")
    r = subprocess.run([*prefix, sys.executable, os.path.abspath(__file__), mode, path],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"{mode} ok" in r.stdout, r.stdout + r.stderr


def test_mdns_announcement_watch_and_goodbye():
    run_in_namespace("mdns-peer")


def test_mdns_name_held_by_another_station():
    run_in_namespace("mdns-conflict")


def test_mdns_responder_comes_back_after_a_socket_error():
    run_in_namespace("mdns-restart")


def dns_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def announce_station(full_name, service_type, ttl, source="127.0.0.1"):
    """Sends an unsolicited mDNS response with the PTR and SRV records of a
    station, from the address `source`."""
    ptr = dns_name(full_name)
    srv = struct.pack(">HHH", 0, 0, 1502) + dns_name("other.local.")
    records = (dns_name(service_type) + struct.pack(">HHIH", 12, 1, ttl, len(ptr)) + ptr
               + dns_name(full_name) + struct.pack(">HHIH", 33, 0x8001, ttl, len(srv)) + srv)
    packet = struct.pack(">HHHHHH", 0, 0x8400, 0, 2, 0, 0) + records
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        s.bind((source, 0))
        s.sendto(packet, ("224.0.0.251", 5353))
    time.sleep(0.3)


SERVICE_TYPE = "_victron-car-charger._tcp.local."
OWN = "Victron-EV-Charge-Station." + SERVICE_TYPE
SECOND = "Victron-EV-Charge-Station (2)." + SERVICE_TYPE


def multicast_loopback():
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        subprocess.run(cmd, check=True)


def resolve(zc, name, port=None, timeout=20):
    """The service info of `name` as a browser resolves it (with that port,
    when one is given)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        info = zc.get_service_info(SERVICE_TYPE, name, timeout=2000)
        if info and info.port and (port is None or info.port == port):
            return info
        time.sleep(0.1)
    return None


def renamed_line(holder, now=SECOND):
    return f"mDNS name {OWN} is already used by another station at {holder}; this station is advertised as {now}"


def mdns_conflict(path):
    """Runs inside the namespace: a station that finds its name held by
    another responder takes the next one; two stations started together end
    up under two names."""
    multicast_loopback()
    import zeroconf._core
    from zeroconf import ServiceInfo, Zeroconf

    # The library refuses to register a service type longer than 15 bytes
    # (the DNS-SD limit, which the Victron type exceeds); it answers for one
    # once past that check.
    zeroconf._core.instance_name_from_service_info = lambda info: info.name[:-len(info.type) - 1]

    # python3-zeroconf holds the name, as another station would.
    zc = Zeroconf(interfaces=["127.0.0.1"])
    holder = ServiceInfo(SERVICE_TYPE, OWN, addresses=[socket.inet_aton("127.0.0.1")], port=1502,
                         server="other-station.local.", properties={"fw-version": "other"})
    zc.register_service(holder)
    started = []
    try:
        h = Harness(path, "--mdns", "--model", "ac22e", "--hostname", "GX_Device.local")
        started.append(h)
        assert h.wait_log(renamed_line("127.0.0.1"), 20), h.log()
        # The log names the name announced, and the holder of the first
        # choice as another station.
        assert h.wait_log(f"mDNS advertising {SERVICE_TYPE} as {SECOND} on port {h.port} (AC22E (with display))",
                          20), h.log()
        assert f"as {OWN} on port" not in h.log(), h.log()
        assert h.wait_log("Another Victron EVCS mDNS service is visible on the network: " + OWN, 20), h.log()
        info = resolve(zc, SECOND, h.port)
        assert info is not None, "the renamed station is not seen: " + h.log()
        assert info.properties[b"productid"] == b"0xC025", info.properties
        # The holder keeps its name and its records.
        assert resolve(zc, OWN, 1502) is not None
        h.stop()
        started.remove(h)

        # Two stations started together (the name free): whichever wins the
        # tie-break or probes first keeps it, the other takes the next one.
        zc.unregister_service(holder)
        time.sleep(1)
        a = Harness(path, "--mdns", "--model", "ac22e")
        b = Harness(path, "--mdns", "--model", "ac22")
        started += [a, b]
        ports = {a.port, b.port}
        first, second = resolve(zc, OWN), resolve(zc, SECOND)
        assert first is not None and second is not None, a.log() + b.log()
        deadline = time.monotonic() + 20
        while {first.port, second.port} != ports and time.monotonic() < deadline:
            first, second = resolve(zc, OWN) or first, resolve(zc, SECOND) or second
        assert {first.port, second.port} == ports, (first.port, second.port, ports, a.log(), b.log())
        loser = a if second.port == a.port else b
        assert "is already used by another station at 127.0.0.1" in loser.log(), loser.log()
    finally:
        try:
            stop_each(*(h.stop for h in started))
        finally:
            zc.close()
    print("mdns-conflict ok")


def answers_query(name, timeout=2):
    """Whether a one-shot (legacy) query for the PTR records of the service
    type, sent from an ephemeral port, is answered with `name`."""
    query = struct.pack(">HHHHHH", 0x1234, 0, 1, 0, 0, 0) + dns_name(SERVICE_TYPE) + struct.pack(">HH", 12, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        s.bind(("127.0.0.1", 0))
        s.settimeout(timeout)
        s.sendto(query, ("224.0.0.251", 5353))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                data, _ = s.recvfrom(9000)
            except socket.timeout:
                return False
            if data[:2] == b"\x12\x34" and name.split(".", 1)[0].encode() in data:
                return True
    return False


def mdns_restart(path):
    """Runs inside the namespace: the responder's socket fails (aborted from
    outside, as the kernel does to a socket whose network went away); the
    failure is logged at ERROR and the station is announced and answered
    again after the pause."""
    multicast_loopback()
    h = Harness(path, "--mdns", "--mdns-restart-ms", "1000")
    try:
        assert h.wait_log(f"mDNS advertising {SERVICE_TYPE} as {OWN}", 20), h.log()
        deadline = time.monotonic() + 20
        while not answers_query(OWN) and time.monotonic() < deadline:
            pass
        assert answers_query(OWN), h.log()
        r = subprocess.run(["ss", "-K", "-u", "-a", "sport = :5353"], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        assert h.wait_log("ERROR corvane::mdns: mDNS responder stopped; starting it again after a pause", 10), h.log()
        deadline = time.monotonic() + 20
        while h.log().count(f"mDNS advertising {SERVICE_TYPE} as {OWN}") < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert h.log().count(f"mDNS advertising {SERVICE_TYPE} as {OWN}") == 2, h.log()
        assert answers_query(OWN), h.log()
        # The Modbus server served on meanwhile.
        gx = gx_client(h.port)
        try:
            assert gx.read_holding_registers(11, 1, slave=1).registers == [0]
        finally:
            gx.close()
    finally:
        h.stop()
    print("mdns-restart ok")


def mdns_peer(path):
    """Runs inside the namespace: brings loopback up with multicast, starts
    the harness with mDNS and checks what a browser sees."""
    multicast_loopback()
    # A second interface that can multicast (a veth pair within the
    # namespace): a station listening on 127.0.0.1 is not announced there.
    other_link = subprocess.run(["ip", "link", "add", "cv0", "type", "veth", "peer", "name", "cv1"],
                                capture_output=True).returncode == 0
    if other_link:
        for cmd in (["ip", "addr", "add", "10.99.0.1/24", "dev", "cv0"], ["ip", "link", "set", "cv0", "up"],
                    ["ip", "link", "set", "cv1", "up"]):
            subprocess.run(cmd, check=True)
    from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

    service_type = "_victron-car-charger._tcp.local."
    own = "Victron-EV-Charge-Station." + service_type
    other = "Victron-EV-Charge-Station-2." + service_type

    # Another responder already holds port 5353 (as avahi-daemon does on a GX).
    zc = Zeroconf(interfaces=["127.0.0.1"])
    h = Harness(path, "--mdns", "--model", "ac22e", "--hostname", "GX_Device.local")
    try:
        info = None
        deadline = time.monotonic() + 20
        while info is None and time.monotonic() < deadline:
            candidate = zc.get_service_info(service_type, own, timeout=2000)
            if candidate and candidate.port:
                info = candidate
        assert info is not None, "announcement not seen: " + h.log()
        assert info.port == h.port, (info.port, h.port)
        assert info.server == "gx-device.local.", info.server
        assert info.properties == {b"fw-version": b"corvane", b"productid": b"0xC025"}, info.properties
        if other_link:
            assert info.parsed_addresses() == ["127.0.0.1"], info.parsed_addresses()
        else:
            assert "127.0.0.1" in info.parsed_addresses(), info.parsed_addresses()
        assert h.wait_log(f"mDNS advertising {service_type} as {own} on port {h.port} (AC22E (with display))")

        # Another station: one warning, however often it is seen.
        # (sent by hand: the browser library refuses service names this long
        # for its own registrations), found, resolved, gone and back again.
        announce_station(other, service_type, ttl=4500)
        announce_station(other, service_type, ttl=0)
        announce_station(other, service_type, ttl=4500)
        assert h.wait_log("Another Victron EVCS mDNS service is visible on the network: " + other, 20), h.log()
        time.sleep(2)
        assert h.log().count("Another Victron EVCS mDNS service is visible") == 1, h.log()
        assert own not in h.log().split("visible on the network: ", 1)[-1].splitlines()[0]

        # Another station under our own name from another address (a second
        # corvane, say): reported once, with its address; our own records
        # coming back from 127.0.0.1 are not. It announces twice: the first
        # makes this station probe again, the second, while it probes, moves
        # it to the next name.
        taken = f"visible on the network under this station's name: {own} from 127.0.0.2"
        announce_station(own, service_type, ttl=4500, source="127.0.0.2")
        announce_station(own, service_type, ttl=4500, source="127.0.0.2")
        assert h.wait_log(taken, 20), h.log()
        assert h.wait_log(renamed_line("127.0.0.2"), 20), h.log()
        assert h.log().count("under this station's name") == 1, h.log()
        assert resolve(zc, SECOND, h.port) is not None, h.log()

        # The task ends: the record is withdrawn (goodbye, TTL 0).
        removed = []

        def on_change(zeroconf, service_type, name, state_change):
            if name == SECOND and state_change is ServiceStateChange.Removed:
                removed.append(name)

        ServiceBrowser(zc, service_type, handlers=[on_change])
        time.sleep(1)
        h.stop()
        deadline = time.monotonic() + 10
        while not removed and time.monotonic() < deadline:
            time.sleep(0.1)
        assert removed, "no goodbye seen"
    finally:
        try:
            h.stop()
        finally:
            zc.close()
    print("mdns-peer ok")


if __name__ == "__main__" and len(sys.argv) >= 3 and sys.argv[1] == "mdns-peer":
    mdns_peer(sys.argv[2])
if __name__ == "__main__" and len(sys.argv) >= 3 and sys.argv[1] == "mdns-conflict":
    mdns_conflict(sys.argv[2])
if __name__ == "__main__" and len(sys.argv) >= 3 and sys.argv[1] == "mdns-restart":
    mdns_restart(sys.argv[2])

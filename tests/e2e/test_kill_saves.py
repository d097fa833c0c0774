"""Power cuts while the service saves: corvane is killed with SIGKILL at random
moments while it replaces "config.yaml" (PUT /api/config, with settings the
GX writes through the EVCS Modbus registers just before and after, whose
saves run in the background), writes
"state.json" after a mode change and writes "sessions.json" as charging
sessions close (the Alfen simulator delivers the energy: the demo charger's
sessions are empty and never recorded). After each kill the files must hold
what the API acknowledged last or the save that was under way, whole, with
no temporary file left once the service runs again; the service must start
normally (no configuration recovery, the loaded state in its status).

Seeded: CORVANE_KILL_SEED repeats a run (the seed is printed);
CORVANE_KILL_ITERATIONS sets the number of kills (200), CORVANE_KILL_SECONDS
the time they must fit in (1700, below the test runner's limit). ctest runs
the 200 kills as eight entries of 25 (e2e_kill_saves_1 … _8), each with a
seed of its own."""

import base64
import http.client
import json
import os
import random
import re
import signal
import ssl
import struct
import threading
import time

import pytest
import yaml
from pymodbus.client import ModbusTcpClient

from conftest import Sim, free_port, password_hash

PASSWORD = "kill-saves:pw"
POLL_MS = 100
# Every hidden temporary file the private-file writer makes (".{name}.{tag}.tmp"
# and the older ".{name}.tmp").
TEMPORARY = re.compile(r"^\..+\.tmp$")
# The top-level keys "config.yaml" is written with, in order: a file that
# lacks the last ones was cut short.
CONFIG_KEYS = ["schema_version", "product_metrics_enabled", "charger_integration", "modbus", "device_instance",
               "position", "defaults", "logging", "schedule", "controls", "web", "modbus_server", "victron_mqtt",
               "victron_gx", "evcs", "pricing", "updates", "poll_interval_ms", "timezone", "persistence_path"]
STATE_KEYS = ["schema_version", "mode", "start_stop", "auto_start", "position", "desired_phases", "set_current",
              "insufficient_solar_start"]
# A state save lands one second after the change; past this much more the
# file must hold it.
STATE_SAVED_WITHIN = 4.0
ENERGY_REGISTER = 374  # the socket unit's energy counter (f64, Wh)
# A setting the GX writes and the service saves in "config.yaml"
# (evcs.balance_soc_max_percent, 1 to 100).
GX_SETTING_REGISTER = 5082


class Charger(Sim):
    """The Alfen simulator, its status and energy set by the test alone."""

    def __init__(self):
        super().__init__("CORVANE_ALFEN_SIM")


class Killed(Exception):
    """The service went away under a request."""


class Api:
    """One keep-alive HTTPS connection with Basic credentials."""

    def __init__(self, port):
        self.port = port
        self.conn = None
        self.auth = "Basic " + base64.b64encode(f"admin:{PASSWORD}".encode()).decode()

    def call(self, method, path, body=None):
        """(status, parsed JSON body or text); Killed when the connection fails."""
        headers = {"authorization": self.auth}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["content-type"] = "application/json"
        for attempt in range(2):
            if self.conn is None:
                ctx = ssl.create_default_context()
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                self.conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=20, context=ctx)
            try:
                self.conn.request(method, path, body=data, headers=headers)
                r = self.conn.getresponse()
                text = r.read().decode()
                if r.getheader("connection", "").lower() == "close":
                    self.close()
                try:
                    return r.status, json.loads(text)
                except ValueError:
                    return r.status, text
            except (OSError, http.client.HTTPException) as e:
                self.close()
                # A kept connection the server closed while idle: once more.
                if attempt == 1 or isinstance(e, TimeoutError):
                    raise Killed(str(e)) from None
        raise Killed("unreachable")

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


class Truth:
    """What the API acknowledged, and what was sent but not yet answered."""

    def __init__(self):
        self.config_marker = None  # evcs.custom_name in force
        self.config_written = None  # the file as the test wrote it, until a start rewrites it
        self.config_pending = None
        self.config_pending_sent = False
        self.mode = None  # loaded at start, or set this run
        self.mode_before = None
        self.mode_acked_at = None
        self.mode_pending = None
        self.sessions = []  # ids, oldest first
        self.sessions_acked_this_run = False
        self.session_pending = False
        self.sessions_file_seen = False
        self.state_file_seen = False


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode()
    except FileNotFoundError:
        return None


def check_files(data_dir, truth, killed_at, what):
    """The three files after a kill: whole, and each what was acknowledged
    last or the save that was under way."""
    config_text = read_text(os.path.join(data_dir, "config.yaml"))
    assert config_text, f"{what}: config.yaml missing or empty"
    if config_text == truth.config_written and truth.config_marker is None and not truth.config_pending_sent:
        # Killed before the first start wrote the file in its own form.
        config_text = None
    else:
        truth.config_written = None
    config = yaml.safe_load(config_text) if config_text is not None else {"evcs": {}}
    assert config_text is None or (isinstance(config, dict) and list(config) == CONFIG_KEYS), \
        f"{what}: config.yaml torn:\n{config_text}"
    marker = (config.get("evcs") or {}).get("custom_name")
    allowed = {truth.config_marker}
    if truth.config_pending_sent:
        allowed.add(truth.config_pending)
    assert marker in allowed, f"{what}: config.yaml holds custom_name {marker!r}, acknowledged {allowed}"

    state_text = read_text(os.path.join(data_dir, "state.json"))
    if state_text is None:
        assert not truth.state_file_seen, f"{what}: state.json lost"
        assert truth.mode_acked_at is None or killed_at - truth.mode_acked_at < STATE_SAVED_WITHIN, \
            f"{what}: the mode change of {killed_at - truth.mode_acked_at:.1f} s before the kill never saved"
    else:
        assert state_text, f"{what}: state.json empty"
        state = json.loads(state_text)
        assert list(state)[:len(STATE_KEYS)] == STATE_KEYS, f"{what}: state.json torn: {state_text}"
        allowed = {truth.mode}
        if truth.mode_acked_at is not None and killed_at - truth.mode_acked_at < STATE_SAVED_WITHIN:
            allowed.add(truth.mode_before)
        if truth.mode_pending is not None:
            allowed.add(truth.mode_pending)
        assert state["mode"] in allowed, f"{what}: state.json holds mode {state['mode']}, acknowledged {allowed}"

    sessions_text = read_text(os.path.join(data_dir, "sessions.json"))
    if sessions_text is None:
        assert not truth.sessions_file_seen, f"{what}: sessions.json lost"
        ids = []
    else:
        assert sessions_text, f"{what}: sessions.json empty"
        doc = json.loads(sessions_text)
        assert list(doc) == ["schema_version", "sessions"] and doc["schema_version"] == 1, \
            f"{what}: sessions.json torn: {sessions_text[:500]}"
        ids = [s["id"] for s in doc["sessions"]]
    allowed = [truth.sessions]
    if truth.sessions_acked_this_run:
        allowed.append(truth.sessions[:-1])  # its save was still under way
    ok = ids in allowed or (truth.session_pending and ids[:-1] == truth.sessions and len(ids) == len(
        truth.sessions) + 1)
    assert ok, f"{what}: sessions.json holds {ids}, acknowledged {truth.sessions}"


class Run:
    """The service on one data directory, started and killed again and again."""

    def __init__(self, corvane, alfen, rng):
        self.corvane = corvane
        self.alfen = alfen
        self.rng = rng
        self.data_dir = corvane.data_dir
        self.port = free_port()
        self.modbus_port = free_port()
        self.gx = None
        self.gx_value = 80
        self.energy_wh = 123456.0
        self.truth = Truth()
        self.proc = None
        self.lines = None
        self.killed_at = None
        self.kill_timer = None
        self.start_seconds = []
        self.running_seconds = []
        self.config_seconds = [0.3]
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "config.yaml"), "w") as f:
            f.write("charger_integration:\n  type: alfen\n"
                    f"modbus:\n  ip: 127.0.0.1\n  port: {alfen.port}\n  socket_id: 1\n  station_id: 200\n"
                    "controls:\n  autostart: false\n"
                    f"poll_interval_ms: {POLL_MS}\n"
                    "timezone: UTC\n"
                    f"web:\n  host: 127.0.0.1\n  port: {self.port}\n  auth_enabled: true\n"
                    f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n'
                    f"modbus_server:\n  enabled: true\n  host: 127.0.0.1\n  port: {self.modbus_port}\n"
                    "  unit_id: 1\n")
        with open(os.path.join(self.data_dir, "config.yaml")) as f:
            self.truth.config_written = f.read()

    # The service.

    def start(self):
        self.killed_at = None
        self.kill_timer = None
        self.started_at = time.monotonic()
        self.proc, self.lines = self.corvane.start_collecting()
        self.api = Api(self.port)

    def kill_after(self, seconds):
        def kill():
            self.killed_at = time.monotonic()
            self.proc.send_signal(signal.SIGKILL)

        self.kill_timer = threading.Timer(max(seconds, 0.0), kill)
        self.kill_timer.start()

    def wait_killed(self):
        """Waits for the armed kill (the process must still be running until
        then) and what follows it."""
        assert self.kill_timer is not None, f"corvane failed before any kill:\n{self.log_tail()}"
        self.kill_timer.join(timeout=60)
        code = self.proc.wait(timeout=30)
        assert code == -signal.SIGKILL, f"corvane ended by itself ({code}):\n{self.log_tail()}"
        self.api.close()
        if self.gx is not None:
            self.gx.close()
            self.gx = None
        self.proc.stdout.close()
        self.corvane.procs.remove(self.proc)

    def alive(self):
        return self.killed_at is None and self.proc.poll() is None

    def log_tail(self):
        return "".join(self.lines[-40:])

    def wait_for(self, predicate, what, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.alive():
                raise Killed(what)
            if predicate():
                return
            time.sleep(0.02)
        raise AssertionError(f"{what} not reached; log tail:\n{self.log_tail()}")

    def status(self):
        status, doc = self.api.call("GET", "/api/status")
        assert status == 200, doc
        return doc

    def first_status(self):
        """The status document once the driver has published one."""
        found = {}

        def ready():
            status, doc = self.api.call("GET", "/api/status")
            found["doc"] = doc
            return status == 200 and isinstance(doc, dict) and doc.get("driver_state") in ("Running",
                                                                                          "ConfigRecovery")

        self.wait_for(ready, "the first status document")
        return found["doc"]

    def session_ids(self):
        status, doc = self.api.call("GET", "/api/sessions")
        assert status == 200, doc
        return [s["id"] for s in reversed(doc["sessions"])]

    def started_normally(self):
        """The service runs as usual on what the files hold."""
        self.wait_for(lambda: any("Web server listening at" in line for line in self.lines), "the web server")
        self.start_seconds.append(time.monotonic() - self.started_at)
        log = "".join(self.lines)
        for bad in ("Configuration recovery active", "config recovery", "Failed to load persistent state",
                    "Failed to save persistent state", "Unable to save completed session history",
                    "Failed to persist configuration"):
            assert bad not in log, f"start after a kill: {bad!r} in the log:\n{log}"
        listening = time.monotonic()
        doc = self.first_status()
        self.running_seconds.append(time.monotonic() - listening)
        assert doc.get("driver_state") != "ConfigRecovery", doc
        assert doc["mode"] == self.truth.mode, (doc["mode"], self.truth.mode)
        status, config = self.api.call("GET", "/api/config")
        assert status == 200, config
        assert config["evcs"]["custom_name"] == self.truth.config_marker
        assert self.session_ids() == self.truth.sessions
        # A save may run right now; a temporary file it still writes goes
        # with its rename (on a loaded machine its fsync can take seconds),
        # one left behind stays.
        leftovers = {n for n in os.listdir(self.data_dir) if TEMPORARY.match(n)}
        settle_by = time.monotonic() + 30
        while leftovers and time.monotonic() < settle_by:
            time.sleep(0.1)
            leftovers &= set(os.listdir(self.data_dir))
        assert not leftovers, f"temporary files left behind after the start: {sorted(leftovers)}"

    # What the files hold now is what a start loads.

    def load_truth(self):
        t = self.truth
        config = yaml.safe_load(read_text(os.path.join(self.data_dir, "config.yaml")))
        t.config_marker = (config.get("evcs") or {}).get("custom_name")
        t.config_pending = None
        t.config_pending_sent = False
        state_text = read_text(os.path.join(self.data_dir, "state.json"))
        t.state_file_seen = state_text is not None
        t.mode = json.loads(state_text)["mode"] if state_text else 0
        t.mode_before = t.mode
        t.mode_acked_at = None
        t.mode_pending = None
        sessions_text = read_text(os.path.join(self.data_dir, "sessions.json"))
        t.sessions_file_seen = sessions_text is not None
        t.sessions = [s["id"] for s in json.loads(sessions_text)["sessions"]] if sessions_text else []
        t.sessions_acked_this_run = False
        t.session_pending = False

    # The saves.

    def save_config(self, n, arm=None):
        status, doc = self.api.call("GET", "/api/config")
        assert status == 200, doc
        marker = f"kill-{n:04d}"
        doc["evcs"]["custom_name"] = marker
        t = self.truth
        t.config_pending, t.config_pending_sent = marker, True
        sent = time.monotonic()
        if arm:
            arm()
        status, answer = self.api.call("PUT", "/api/config", doc)
        assert status == 200, answer
        self.config_seconds.append(time.monotonic() - sent)
        t.config_marker, t.config_pending, t.config_pending_sent = marker, None, False

    def gx_write(self):
        """The GX changes a setting; its save runs after the driver lets its
        lock go, and a web save may come in between."""
        if self.gx is None:
            self.gx = ModbusTcpClient("127.0.0.1", port=self.modbus_port, timeout=5)
        self.gx_value = 90 if self.gx_value != 90 else 95

        def applied():
            try:
                if not self.gx.connected and not self.gx.connect():
                    return False
                if self.gx.write_register(GX_SETTING_REGISTER, self.gx_value, slave=1).isError():
                    return False
                r = self.gx.read_holding_registers(GX_SETTING_REGISTER, 1, slave=1)
                return not r.isError() and r.registers == [self.gx_value]
            except Exception:  # a connection cut by the kill
                self.gx.close()
                return False

        self.wait_for(applied, "the GX write applied")

    def change_mode(self, arm=None):
        t = self.truth
        mode = self.rng.choice([m for m in (0, 1, 2) if m != t.mode])
        t.mode_pending = mode
        if arm:
            arm()
        status, answer = self.api.call("POST", "/api/mode", {"mode": mode})
        assert status == 200 and answer["mode"] == mode, answer
        t.mode_before, t.mode, t.mode_acked_at, t.mode_pending = t.mode, mode, time.monotonic(), None

    def close_session(self, arm=None):
        """A vehicle arrives, takes energy and leaves; the session it made
        shows in the sessions list."""
        t = self.truth
        self.alfen.command("status B2")

        def current():
            return self.status()["session"]["current_session"]

        self.wait_for(lambda: current() is not None, "an open session")
        self.energy_wh += 1000.0
        words = struct.unpack(">4H", struct.pack(">d", self.energy_wh))
        self.alfen.command(f"set 1 {ENERGY_REGISTER} " + " ".join(map(str, words)))
        self.wait_for(lambda: (current() or {}).get("energy_delivered_kwh", 0) > 0.5, "energy in the session")
        t.session_pending = True
        if arm:
            arm()
        self.alfen.command("status A")
        known = list(t.sessions)

        def recorded():
            ids = self.session_ids()
            return ids if len(ids) == len(known) + 1 else None

        self.wait_for(recorded, "the closed session in the list")
        ids = self.session_ids()
        assert ids[:-1] == known, (ids, known)
        t.sessions, t.sessions_acked_this_run, t.session_pending = ids, True, False


def test_kill_during_saves_keeps_every_file_whole(corvane, sims):
    seed = int(os.environ.get("CORVANE_KILL_SEED") or random.SystemRandom().randrange(1 << 32))
    iterations = int(os.environ.get("CORVANE_KILL_ITERATIONS") or 200)
    print(f"kill test seed {seed} (CORVANE_KILL_SEED={seed} repeats it), {iterations} kills", flush=True)
    rng = random.Random(seed)
    alfen = sims(Charger)
    alfen.command("status A")
    run = Run(corvane, alfen, rng)
    began = time.monotonic()
    targets = {"config": 0, "mode": 0, "session": 0, "start": 0, "anywhere": 0}
    marker = 0
    cut_writes = 0  # kills that left a temporary file: cut in the middle of a save
    time_limit = float(os.environ.get("CORVANE_KILL_SECONDS") or 1700)
    run.truth.mode = 0
    for i in range(iterations):
        what = f"kill {i + 1} of {iterations} (seed {seed})"
        target = rng.choices(list(targets), weights=[4, 2, 3, 1, 1])[0]
        targets[target] += 1
        run.start()
        try:
            # The mode first: the other saves run while its save is due.
            ops = ["config", "session"]
            rng.shuffle(ops)
            ops.insert(0, "mode")
            if target == "start":
                run.kill_after(rng.uniform(0.0, 1.5 * (max(run.start_seconds) if run.start_seconds else 1.0)))
                ops = []
            else:
                run.started_normally()
            if target == "anywhere":
                run.kill_after(rng.uniform(0.0, 1.5))
            for op in ops:
                arm = None
                if op == target:
                    if op == "config":
                        # The file is written at the end of the request.
                        took = sorted(run.config_seconds)[len(run.config_seconds) // 2]
                        arm = lambda: run.kill_after(rng.uniform(0.5 * took, 1.3 * took))
                    elif op == "mode":
                        # The state file is written a second after the change.
                        arm = lambda: run.kill_after(rng.uniform(0.9, 1.4))
                    else:
                        arm = lambda: run.kill_after(rng.uniform(0.0, 3 * POLL_MS / 1000))
                if op == "config":
                    marker += 1
                    run.gx_write()
                    run.save_config(marker, arm)
                    if not arm:
                        run.gx_write()
                elif op == "mode":
                    run.change_mode(arm)
                else:
                    run.close_session(arm)
                if arm and op != "mode":
                    break
            # Nothing more to do: the armed kill ends the run.
            while run.alive():
                time.sleep(0.01)
        except Killed:
            assert run.killed_at is not None, f"{what}: corvane failed under a request:\n{run.log_tail()}"
        run.wait_killed()
        if any(TEMPORARY.match(n) for n in os.listdir(run.data_dir)):
            cut_writes += 1
        check_files(run.data_dir, run.truth, run.killed_at, what)
        assert time.monotonic() - began < time_limit, \
            f"{i + 1} of {iterations} kills took {time.monotonic() - began:.0f} s, over {time_limit:.0f} s"
        run.load_truth()
    # The last start: as any other.
    run.start()
    run.started_normally()
    elapsed = time.monotonic() - began
    starts = sorted(run.start_seconds)
    running = sorted(run.running_seconds)
    print(f"{iterations} kills in {elapsed:.0f} s ({targets}), {cut_writes} in the middle of a save; exec to listening: median "
          f"{starts[len(starts) // 2]:.2f} s, max {starts[-1]:.2f} s; listening to the driver running: median "
          f"{running[len(running) // 2]:.2f} s; {len(run.truth.sessions)} sessions kept", flush=True)

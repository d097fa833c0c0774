"""Black-box test harness: runs the built corvane binary with a private data
directory and free loopback ports, and stops what it starts."""

import ctypes
import functools
import http.client
import json
import os
import queue
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest


def pytest_addoption(parser):
    parser.addoption("--corvane-bin", required=True, help="path of the corvane executable")
    parser.addoption("--part", default=None, metavar="K/N",
                     help="run only the K-th of N parts of the collected tests (every N-th test in "
                          "collection order, from the K-th), so that one file can run as N entries")


@pytest.fixture(scope="session")
def corvane_bin(request):
    path = os.path.abspath(request.config.getoption("--corvane-bin"))
    assert os.access(path, os.X_OK), f"not executable: {path}"
    return path


def program_from(variable, fallback=None):
    """The program that the environment variable `variable` names (ctest
    sets each one): one it names that is missing or cannot run fails the
    test. Without the variable (pytest run by hand), `fallback` where it
    can run; else the test is skipped."""
    path = os.environ.get(variable)
    if path:
        if not os.access(path, os.X_OK):
            pytest.fail(f"{variable} names {path}, which is missing or cannot run", pytrace=False)
        return path
    if fallback and os.access(fallback, os.X_OK):
        return fallback
    pytest.skip(f"{variable} is not set" + (f" and {fallback} is not built" if fallback else ""))


def sign_in_cookie(port, password, source="127.0.0.1"):
    """The session cookie ("name=value") of a sign-in as admin from `source`."""
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=60, context=ssl._create_unverified_context(),
                                       source_address=(source, 0))
    try:
        conn.request("POST", "/api/login", json.dumps({"username": "admin", "password": password}),
                     {"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        assert r.status == 200, r.status
        return r.getheader("set-cookie").split(";")[0]
    finally:
        conn.close()


def free_port():
    """A TCP port on 127.0.0.1 that nobody listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unread_output(proc):
    """What a program's output and error pipes hold unread, without waiting
    (a child it left behind may keep them open)."""
    text = ""
    for stream in (proc.stdout, proc.stderr):
        if stream is None or stream.closed:
            continue
        os.set_blocking(stream.fileno(), False)
        try:
            text += os.read(stream.fileno(), 1 << 16).decode("utf-8", "replace")
        except BlockingIOError:
            pass
    return text


def exit_text(status):
    """A process's exit status as a person reads it."""
    if status < 0:
        try:
            return f"signal {-status} ({signal.Signals(-status).name})"
        except ValueError:
            return f"signal {-status}"
    return f"exit status {status}"


def last_output(output):
    """"; its last output: ..." of a program, from `output()`, for a complaint."""
    if output is None:
        return ""
    try:
        text = output()[-4000:]
    except (OSError, ValueError) as e:
        return f"; its output cannot be read ({e})"
    return "; its last output:\n" + text if text.strip() else ""


def end_program(proc, what, output=None, stop=None, timeout=30):
    """Stops a long-running program that a test started (the service, a
    harness, a simulator, a peer) and waits for its end: `stop()` (SIGTERM
    when none is given), SIGKILL after `timeout` seconds.

    Gives the complaint (with `output()` when given) of a program that:
    - was found already ended, though nothing stopped it or waited for its
      end (its exit status never read: Popen.returncode still None): it
      died by itself, maybe after the test's last check;
    - did not end within `timeout` of being stopped, and was killed;
    - ended otherwise than in order: its own exit status 0, or the end of
      the signal it was stopped with (SIGTERM's for none given, SIGKILL's
      for `proc.kill`); a crash (SIGSEGV, SIGABRT) or an exit status of
      its own while stopping are faults of its stop.
    Otherwise None. Each program is stopped whatever the others do, so that
    a teardown can stop them all before it fails (`stop_program` for one)."""
    if proc.returncode is not None:
        return None  # stopped or awaited by the test itself
    status = proc.poll()
    if status is not None:
        return (f"{what} (pid {proc.pid}) ended by itself ({exit_text(status)}) before the test stopped it"
                f"{last_output(output)}")
    orderly = {0, -signal.SIGTERM} if stop is None else {0, -signal.SIGKILL} if stop == proc.kill else {0}
    try:
        (stop or proc.terminate)()
        status = proc.wait(timeout=timeout)
    except (OSError, ValueError, subprocess.TimeoutExpired) as e:
        proc.kill()
        proc.wait()
        why = "" if isinstance(e, subprocess.TimeoutExpired) else f" (stopping it failed: {e!r})"
        return (f"{what} (pid {proc.pid}) did not end within {timeout} s of being stopped{why}, and was killed"
                f"{last_output(output)}")
    if status not in orderly:
        return f"{what} (pid {proc.pid}) ended with {exit_text(status)} when stopped{last_output(output)}"
    return None


def stop_program(proc, what, output=None, stop=None, timeout=30):
    """`end_program` that fails the test with the complaint."""
    complaint = end_program(proc, what, output, stop, timeout)
    if complaint:
        pytest.fail(complaint, pytrace=False)


def stop_each(*stops):
    """Calls every one of `stops` (each stops a program and may fail the
    test, as `stop_program` does), then fails with what they said: one
    program found dead never leaves another running."""
    complaints = []
    for stop in stops:
        try:
            stop()
        except pytest.fail.Exception as e:
            complaints.append(str(e))
    fail_with(complaints)


def fail_with(complaints):
    """Fails the test with every complaint of `end_program` in the list."""
    complaints = [c for c in complaints if c]
    if complaints:
        pytest.fail("\n".join(complaints), pytrace=False)


@functools.cache
def password_hash(password):
    """`password` as "config.yaml" may keep it: an Argon2id PHC string. It is
    made at the lowest cost the library takes (one pass over 8 KiB), so that
    the service's check of its account at each start and each sign-in with
    it cost next to nothing; the service checks a hash with the parameters
    the hash names. Tests whose subject is hashing, the built-in password or
    first-run setup write the password in the clear, as a user would."""
    lib = ctypes.CDLL("libargon2.so.1")
    encode = lib.argon2id_hash_encoded
    encode.restype = ctypes.c_int
    encode.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t,
                       ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
    secret, salt = password.encode(), os.urandom(16)
    out = ctypes.create_string_buffer(160)
    rc = encode(1, 8, 1, secret, len(secret), salt, len(salt), 32, out, len(out))
    assert rc == 0, f"argon2id_hash_encoded failed ({rc})"
    return out.value.decode()


STATUS_MARK = "\n@@status@@ "


def exchanges(*requests, timeout=60):
    """Several requests from one curl, each sent as soon as the one before
    it is answered (on the same connection where the server keeps it): a
    request that must reach the process before a restart it has scheduled
    a few seconds ahead does not wait for a new curl to start and shake
    hands. Each request is a list of curl arguments; gives (status, body)
    per request."""
    args = []
    for i, request in enumerate(requests):
        if i:
            args.append("--next")
        args += ["-sk", "-o", "-", "-w", STATUS_MARK + "%{http_code}\n", *request]
    r = subprocess.run(["curl", "--max-time", str(timeout), *args], capture_output=True, timeout=timeout + 20)
    parts = r.stdout.decode("utf-8", "replace").split(STATUS_MARK)
    answers = []
    body = parts[0]
    for part in parts[1:]:
        status, _, following = part.partition("\n")
        answers.append((int(status or 0), body))
        body = following
    answers += [(0, "")] * (len(requests) - len(answers))
    return answers


def https_json(port, path, user, password):
    """GET https://127.0.0.1:<port><path> with Basic credentials; the parsed
    JSON answer, or None while the service does not answer."""
    import json
    r = subprocess.run(["curl", "-sk", "--max-time", "5", "-u", f"{user}:{password}",
                        f"https://127.0.0.1:{port}{path}"], capture_output=True, timeout=30)
    if r.returncode != 0 or not r.stdout:
        return None
    return json.loads(r.stdout)


def start_mosquitto(work, port=None):
    """A mosquitto of its own on a free loopback port (or `port`, to start it
    again where it was), configured in `work`; gives the Popen and the port."""
    port = port or free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        # "user root": inside the namespace we are root and stay so.
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\nuser root\n")
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return broker, port
        except OSError:
            time.sleep(0.05)
    broker.kill()
    raise AssertionError("mosquitto did not start")


def wait_until(predicate, timeout, what):
    """Polls `predicate` every half second until it gives something true."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(0.5)
    raise AssertionError(f"{what} not reached")


def kill_on_sight(proc, client, seen, timeout=120):
    """kill -9 `proc` as soon as `seen()` gives something, while `client`
    (a process) asks it for the work that makes it; `client` is ended
    after. Gives what `seen()` gave (empty: `proc` ended, or time ran out)."""
    found = None
    try:
        deadline = time.monotonic() + timeout
        while not found and time.monotonic() < deadline and proc.poll() is None:
            found = seen()
            if found:
                os.kill(proc.pid, signal.SIGKILL)
            else:
                time.sleep(0.001)
        proc.wait(timeout=30)
    finally:
        client.kill()
        client.wait()
    return found


class Guessers:
    """Wrong passwords sent every 0.2 s, from each of `sources` in turn
    (`send(source)` gives the status), until ended; the statuses they got."""

    def __init__(self, send, sources):
        self.sources = sources
        self.statuses = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(send,))
        self.thread.start()

    def _run(self, send):
        n = 0
        while not self.stop.is_set():
            source = self.sources[n % len(self.sources)]
            n += 1
            status = send(source)
            self.statuses.append(status)
            self.stop.wait(0.2)

    def wait_for_lockout(self, timeout=120):
        """Until every source has guessed twice and a guess was kept out."""
        wait_until(lambda: len(self.statuses) >= 2 * len(self.sources) and 429 in self.statuses, timeout,
                   "a guess kept out")

    def end(self):
        self.stop.set()
        self.thread.join()


def part_of(spec, items):
    """The items of part "K/N": every N-th from the K-th (1-based). Round robin
    in collection order spreads the cases of one parametrized test, which
    stand together, over the parts."""
    try:
        k, n = (int(x) for x in spec.split("/"))
    except ValueError:
        raise pytest.UsageError(f"--part wants K/N, got {spec!r}") from None
    if not 1 <= k <= n:
        raise pytest.UsageError(f"--part {spec}: K must be between 1 and N")
    return items[k - 1::n]


def pytest_collection_modifyitems(config, items):
    """The service announces itself (mDNS) and listens on fixed ports by
    default: these tests run only inside a private network namespace, as
    ctest starts them (tools/private_net.py)."""
    spec = config.getoption("--part")
    if spec:
        kept = part_of(spec, items)
        config.hook.pytest_deselected(items=[item for item in items if item not in kept])
        items[:] = kept
    names = [name for _, name in socket.if_nameindex()]
    if names == ["lo"]:
        return
    skip = pytest.mark.skip(reason="not inside a private network namespace (interfaces: " + ", ".join(names)
                            + "); run through ctest or tools/private_net.py -- python3 -m pytest ...")
    for item in items:
        item.add_marker(skip)


class DeviceAtTheBuiltInAddress:
    """Someone else's device at the address of the built-in configuration's
    Alfen charger (192.168.1.100:502), added to this private namespace's
    loopback: it counts every connection it is offered."""

    ADDRESS = ("192.168.1.100", 502)

    def __init__(self):
        sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
        import private_net
        if not private_net.is_private():
            pytest.skip("needs the private network namespace of tools/private_net.py")
        subprocess.run(["ip", "addr", "replace", f"{self.ADDRESS[0]}/32", "dev", "lo"], check=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(self.ADDRESS)
        self.sock.listen(16)
        self.connections = 0
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def close(self):
        # Shutting the listener down ends the accept that waits on it, so
        # that the next test can listen at the same address.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(timeout=10)
        self.sock.close()
        subprocess.run(["ip", "addr", "del", f"{self.ADDRESS[0]}/32", "dev", "lo"], check=False)


@pytest.fixture
def device_at_built_in_address():
    device = DeviceAtTheBuiltInAddress()
    yield device
    device.close()


class Corvane:
    """Runs corvane with a data directory of its own."""

    def __init__(self, binary, data_dir):
        self.binary = binary
        self.data_dir = str(data_dir)
        self.procs = []
        self.outputs = {}  # pid -> what to show of a program's output

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        env["CORVANE_DATA_DIR"] = self.data_dir
        env["NO_COLOR"] = "1"
        # Sanitizer builds: leak reports are not what these tests check.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        env.update({k: v for k, v in extra.items() if v is not None})
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
        return env

    def run(self, *args, timeout=60, input=None, **env):
        """Runs a command to its end; gives the CompletedProcess."""
        return subprocess.run(
            [self.binary, *args],
            env=self.env(**env),
            input=input,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    def start(self, *args, **env):
        """Starts the service in the background; gives the Popen."""
        proc = subprocess.Popen(
            [self.binary, *args],
            env=self.env(**env),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.procs.append(proc)
        self.outputs[proc.pid] = lambda: unread_output(proc)
        return proc

    def start_collecting(self, *args, **env):
        """Starts the service in the background with its standard error folded
        into its output, which a thread collects; gives the Popen and the list
        of the lines read so far."""
        proc = subprocess.Popen(
            [self.binary, *args],
            env=self.env(**env),
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        self.procs.append(proc)
        lines = []
        self.outputs[proc.pid] = lambda: "".join(lines[-40:])

        def drain():
            try:
                for line in proc.stdout:
                    lines.append(line)
            except ValueError:  # closed by stop_all
                pass

        threading.Thread(target=drain, daemon=True).start()
        return proc, lines

    def wait_for_output(self, proc, needle, timeout=30):
        """Reads the service's standard output until a line holds `needle`."""
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                if proc.poll() is not None:
                    break
                continue
            seen.append(line)
            if needle in line:
                return line
        raise AssertionError(f"{needle!r} not seen; output so far: {''.join(seen)!r}")

    def stop_all(self):
        """Stops every program started here; fails when one had ended by
        itself (`end_program`)."""
        complaints = []
        for proc in self.procs:
            complaints.append(end_program(proc, f"{os.path.basename(self.binary)} {' '.join(proc.args[1:])}".strip(),
                                          self.outputs.get(proc.pid)))
            for stream in (proc.stdout, proc.stderr):
                if stream:
                    stream.close()
        self.procs = []
        fail_with(complaints)


@pytest.fixture
def corvane(corvane_bin, tmp_path):
    data = tmp_path / "data"
    c = Corvane(corvane_bin, data)
    yield c
    c.stop_all()


@pytest.fixture
def sims():
    """Starts simulator programs (a class taking no arguments, such as
    alfen_service.Alfen) and closes them after the test."""
    started = []

    def start(kind):
        sim = kind()
        started.append(sim)
        return sim

    yield start
    stop_each(*(sim.close for sim in started))


@pytest.fixture
def service(corvane):
    """Starts corvane on the Alfen simulator (alfen_service.Service) and
    closes its GX client after the test."""
    from alfen_service import Service

    started = []

    def start(alfen, extra_yaml="", evcs="", **options):
        s = Service(corvane, alfen, extra_yaml, evcs, **options)
        started.append(s)
        return s

    yield start
    for s in started:
        s.close()


class Sim:
    """A simulator program on a free loopback port, scripted through its
    command lines."""

    def __init__(self, env_var, *args):
        path = os.environ.get(env_var)
        if not path:
            pytest.skip(f"{env_var} is not set")
        self.proc = subprocess.Popen([path, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        # The simulator's lines, read by a thread so that a simulator that
        # stops answering fails the test instead of hanging it.
        self.lines = queue.Queue()
        threading.Thread(target=self._read_lines, daemon=True).start()
        first = self._next_line("the listening line").split()
        assert first and first[0] == "listening", first
        self.port = int(first[1])

    def _read_lines(self):
        try:
            for line in self.proc.stdout:
                self.lines.put(line)
        except (OSError, ValueError):  # closed by close()
            pass
        self.lines.put("")

    def _next_line(self, what, timeout=30):
        try:
            return self.lines.get(timeout=timeout).strip()
        except queue.Empty:
            raise AssertionError(f"the simulator did not answer {what} within {timeout} s") from None

    def command(self, line):
        """Runs one command; gives the lines it printed before "ok"."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        out = []
        while (reply := self._next_line(repr(line))) != "ok":
            assert reply and not reply.startswith("error"), f"{line!r}: {reply!r}"
            out.append(reply)
        return out

    def close(self):
        """Ends the simulator with its "quit" command; fails the test when
        it had ended by itself."""
        def quit():
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()

        complaint = end_program(self.proc, f"the simulator {os.path.basename(self.proc.args[0])}", stop=quit)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:  # a quit that never reached it
                pass
        fail_with([complaint])

"""The GX Control Panel chain end to end: a real nginx (unprivileged, under a
temporary prefix with its own sites directory and lock file) forwards the
route on the installation's 127.77.x.y address to the management listener of
the Control Panel harness, whose proxy passes requests on to a running
corvane's HTTPS server. The harness runs the service's own Control Panel task
for corvane's data directory; the nginx binary it runs is a wrapper that adds
the prefix and records each call."""

import base64
import http.client
import json
import os
import re
import select
import socket
import subprocess
import threading
import time

import pytest

from conftest import Guessers, free_port, password_hash, stop_each, stop_program, wait_until

PASSWORD = "panel:pw"
AUTH = ["-u", f"admin:{PASSWORD}"]


def harness_path():
    path = os.environ.get("CORVANE_CONTROL_PANEL_HARNESS")
    if not path:
        pytest.skip("CORVANE_CONTROL_PANEL_HARNESS is not set")
    return path


def curl(*args, timeout=10):
    return subprocess.run(["curl", "-sk", "--noproxy", "*", "--max-time", str(timeout), "-D", "-", *args],
                          capture_output=True, timeout=timeout + 20)


def exchange(*args, timeout=10):
    """Status, lower-cased headers and the body bytes."""
    raw = curl(*args, timeout=timeout).stdout
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


class Process:
    """A program whose output a thread collects."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = []
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def wait_for(self, needle, timeout=60):
        return wait_until(lambda: next((l for l in self.lines if needle in l), None), timeout, repr(needle))

    def stop(self):
        stop_program(self.proc, os.path.basename(self.proc.args[0]), lambda: "".join(self.lines[-40:]))


def clean_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    env["NO_COLOR"] = "1"
    return env


class Nginx:
    def __init__(self, root):
        self.root = str(root)
        self.sites = os.path.join(self.root, "sites-enabled")
        self.http_port = free_port()
        os.makedirs(self.sites)
        os.makedirs(os.path.join(self.root, "logs"))
        t = self.root
        with open(os.path.join(t, "nginx.conf"), "w") as f:
            # A master process: reloads need one. Run as root, its worker stays root.
            user = "user root root;\n" if os.geteuid() == 0 else ""
            f.write(f"{user}pid {t}/nginx.pid;\nerror_log {t}/logs/error.log;\n"
                    "events { worker_connections 256; }\n"
                    f"http {{\n    access_log off;\n    client_body_temp_path {t}/logs/body;\n"
                    f"    proxy_temp_path {t}/logs/proxy;\n    fastcgi_temp_path {t}/logs/fastcgi;\n"
                    f"    uwsgi_temp_path {t}/logs/uwsgi;\n    scgi_temp_path {t}/logs/scgi;\n"
                    f"    include {self.sites}/*;\n}}\n")
        self.wrapper = os.path.join(t, "nginx-wrapper")
        with open(self.wrapper, "w") as f:
            f.write(f'#!/bin/sh\necho "$*" >> {t}/calls\n'
                    f'exec /usr/sbin/nginx -p {t}/ -c {t}/nginx.conf -e {t}/logs/error.log "$@"\n')
        os.chmod(self.wrapper, 0o755)
        subprocess.run([self.wrapper], check=True, timeout=30)
        os.remove(os.path.join(t, "calls"))  # the start itself is not counted

    def calls(self):
        try:
            with open(os.path.join(self.root, "calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        try:
            with open(os.path.join(self.root, "nginx.pid")) as f:
                os.kill(int(f.read().strip()), 15)
        except (OSError, ValueError):
            pass


@pytest.fixture
def chain(corvane_bin, tmp_path):
    if not os.access("/usr/sbin/nginx", os.X_OK):
        pytest.skip("nginx is not installed")
    data = tmp_path / "data"
    os.makedirs(data)
    web_port = free_port()
    with open(data / "config.yaml", "w") as f:
        f.write("charger_integration:\n  type: dummy\n"
                f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n"
                f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n')
    env = clean_env()
    env["CORVANE_DATA_DIR"] = str(data)
    service = Process([corvane_bin], env)
    nginx = None
    harness = None
    try:
        service.wait_for("Web server listening at")
        nginx = Nginx(tmp_path / "nginx")
        harness = Process([harness_path(), "--data-dir", str(data), "--web-port", str(web_port),
                           "--sites-dir", nginx.sites, "--nginx", nginx.wrapper,
                           "--lock-file", str(tmp_path / "nginx" / "gx-management.lock"),
                           "--http-port", str(nginx.http_port)], clean_env())
        plan = json.loads(harness.wait_for('"digest"'))
        yield {"data": data, "web_port": web_port, "nginx": nginx, "harness": harness, "service": service,
               "address": plan["address"], "digest": plan["digest"]}
    finally:
        stop_each(*[p.stop for p in (harness, nginx, service) if p])


def read_status(data):
    try:
        with open(data / "gx-management-status.json") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def wait_ready(chain):
    try:
        return wait_until(lambda: (s := read_status(chain["data"])) and s["state"] == "ready" and s, 60,
                          "status ready")
    except AssertionError:
        raise AssertionError(f"status: {read_status(chain['data'])}; harness: {''.join(chain['harness'].lines)}; "
                             f"nginx calls: {chain['nginx'].calls()}")


def route_url(chain, path):
    return f"http://{chain['address']}:{chain['nginx'].http_port}{path}"


def test_the_route_carries_requests_to_the_web_server(chain):
    status = wait_ready(chain)
    assert list(status) == ["state", "reason", "address", "web_port", "checked_at"]
    assert status["reason"] is None and status["address"] == chain["address"]
    assert status["web_port"] == chain["web_port"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", status["checked_at"])
    assert chain["nginx"].calls() == ["-T", "-t", "-s reload"]

    code, headers, body = exchange(route_url(chain, "/.corvane-gx-route"))
    assert code == 200 and body == b"Corvane management route\n"
    digest, _, port = headers["x-corvane-route"].partition(":")
    assert digest == chain["digest"] and int(port) > 0

    code, headers, body = exchange(route_url(chain, "/firmware.bin"))
    assert code == 501
    assert body == b"Corvane is not a Victron EV Charging Station and cannot install Victron EVCS firmware.\n"

    direct = json.loads(exchange(f"https://127.0.0.1:{chain['web_port']}/api/health", *AUTH)[2])
    code, _, body = exchange(route_url(chain, "/api/health"), *AUTH)
    assert code == 200
    routed = json.loads(body)
    for answer in (direct, routed):
        answer.pop("snapshot_age_ms")
    assert routed == direct

    # The web server's own authentication decides; the query passes unchanged.
    code, _, _ = exchange(route_url(chain, "/api/status?window=3600"))
    assert code == 401
    code, _, body = exchange(route_url(chain, "/api/history?window=3600"), *AUTH)
    assert code == 200

    code, headers, _ = exchange("-I", route_url(chain, "/login.htm?x=1"))
    assert code == 303 and headers["location"] == "/"
    # No GX-facing producer runs beside the harness.
    assert exchange(route_url(chain, "/id"))[0] == 503


def test_the_management_listener_refuses_what_it_must(chain):
    wait_ready(chain)
    _, headers, _ = exchange(route_url(chain, "/.corvane-gx-route"))
    listener = f"http://{chain['address']}:{headers['x-corvane-route'].partition(':')[2]}"

    assert exchange("-X", "TRACE", listener + "/")[0] == 405
    assert exchange("-X", "POST", "-H", "Content-Length: 104857601", listener + "/api/config")[0] == 413


def post_body(host, port, path, size, headers=""):
    """POSTs `size` bytes with a content-length, sending on for as long as
    the peer reads; the status and body of the answer."""
    with socket.create_connection((host, port), timeout=30) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: gx\r\nContent-Type: application/json\r\n{headers}"
                  f"Content-Length: {size}\r\nConnection: close\r\n\r\n".encode())
        piece = bytes(64 * 1024)
        try:
            for _ in range(size // len(piece)):
                s.sendall(piece)
        except OSError:
            pass  # answered and closed before the end of the body
        answer = b""
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except OSError:
            pass
    head, _, body = answer.partition(b"\r\n\r\n")
    return (int(head.split()[1]) if head.startswith(b"HTTP/") else 0), body


def test_an_answer_before_the_whole_body_comes_back_through_the_route(chain):
    wait_ready(chain)
    # The web server refuses a body by the head alone and closes while the
    # body is still coming in: without credentials, and over its route's
    # limit.
    status, _ = post_body(chain["address"], chain["nginx"].http_port, "/api/config", 8 << 20)
    assert status == 401
    credentials = base64.b64encode(f"admin:{PASSWORD}".encode()).decode()
    status, body = post_body(chain["address"], chain["nginx"].http_port, "/api/config", 8 << 20,
                             f"Authorization: Basic {credentials}\r\n")
    assert status == 413, body
    assert body == b"Failed to buffer the request body: length limit exceeded"



def test_opting_out_takes_effect_at_once_and_removes_the_route(chain):
    wait_ready(chain)
    with open(chain["data"] / "gx-management.disabled", "w") as f:
        f.write("disabled\n")
    assert exchange(route_url(chain, "/api/health"), *AUTH)[0] == 503
    wait_until(lambda: (s := read_status(chain["data"])) and s["state"] == "disabled", 45, "status disabled")
    assert not os.listdir(chain["nginx"].sites)
    assert not os.path.exists(chain["data"] / "gx-management.site")
    assert exchange(route_url(chain, "/.corvane-gx-route"))[0] == 0


def login_args(chain, source, user, password, direct_headers=None):
    """The curl arguments of a sign-in sent from `source`: through the
    route, or straight to the web server with `direct_headers`."""
    body = json.dumps({"username": user, "password": password})
    if direct_headers is None:
        url = route_url(chain, "/api/login")
        extra = []
    else:
        url = f"https://127.0.0.1:{chain['web_port']}/api/login"
        extra = [a for name, value in direct_headers.items() for a in ("-H", f"{name}: {value}")]
    return ["--interface", source, "-X", "POST", "-H", "Content-Type: application/json", *extra,
            "--data", body, url]


def routed_login(chain, source, user, password, direct_headers=None):
    """Status of one sign-in (login_args)."""
    return exchange(*login_args(chain, source, user, password, direct_headers), timeout=30)[0]


def logins_at_once(attempts):
    """The statuses of sign-ins (each a list of curl arguments) sent at the
    same time by one curl, in the order they were answered. The service
    checks them one after another in the order they arrive, each right
    after the one before it, so a lockout that follows the fifth failure
    meets the sixth within its one second however busy the machine is."""
    args = ["curl", "--parallel", "--parallel-immediate", "--parallel-max", str(len(attempts))]
    for i, attempt in enumerate(attempts):
        if i:
            args.append("--next")
        args += ["-sk", "--noproxy", "*", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}\n",
                 *attempt]
    r = subprocess.run(args, capture_output=True, text=True, timeout=90)
    return [int(line) for line in r.stdout.split()]


def test_the_route_keys_sign_in_lockout_on_the_client_nginx_saw(chain):
    wait_ready(chain)
    # One client of the Control Panel locks itself out ...
    statuses = logins_at_once([login_args(chain, "127.0.3.1", "mallory", "wrong")] * 6)
    assert sorted(statuses) == [401] * 5 + [429], statuses
    # ... and no one else: another Control Panel client, and a local one.
    assert routed_login(chain, "127.0.3.2", "admin", PASSWORD) == 200
    assert routed_login(chain, "127.0.0.1", "admin", PASSWORD, direct_headers={}) == 200
    # Straight to the web server the header means nothing, with or without
    # a mark of the caller's making: the connection's address counts.
    forged = logins_at_once([login_args(chain, "127.0.3.3", "mallory", "wrong",
                                        direct_headers={"X-Real-IP": f"10.9.9.{n}",
                                                        "X-Corvane-Management-Proxy": "0" * 64})
                             for n in range(6)])
    assert sorted(forged) == [401] * 5 + [429], forged


def test_the_management_listener_bounds_its_connections(chain):
    wait_ready(chain)
    _, headers, _ = exchange(route_url(chain, "/.corvane-gx-route"))
    port = int(headers["x-corvane-route"].partition(":")[2])
    # A head that never ends is closed without an answer.
    slow = socket.create_connection((chain["address"], port), timeout=30)
    slow.sendall(b"GET /api/health HTTP/1.1\r\nHost: gx\r\n")
    # Silent connections beyond the cap close the longest idle ones.
    silent = [socket.create_connection((chain["address"], port), timeout=30) for _ in range(100)]
    try:
        def closed(s):
            s.setblocking(False)
            try:
                return s.recv(1) == b""
            except BlockingIOError:
                return False
            except OSError:
                return True

        wait_until(lambda: sum(closed(s) for s in silent) >= 100 - 32, 20, "silent connections closed")
        # The route answers meanwhile.
        start = time.monotonic()
        assert exchange(route_url(chain, "/api/health"), *AUTH)[0] == 200
        assert time.monotonic() - start < 10
        slow.setblocking(True)
        assert slow.recv(1024) == b""
    finally:
        slow.close()
        for s in silent:
            s.close()


def route_request(chain, source, method, path, body=None, headers=None, timeout=60):
    """Status of one request through the route, sent from `source`."""
    conn = http.client.HTTPConnection(chain["address"], chain["nginx"].http_port, timeout=timeout,
                                      source_address=(source, 0))
    try:
        conn.request(method, path, body, headers or {})
        r = conn.getresponse()
        r.read()
        return r.status
    except OSError:
        return 0
    finally:
        conn.close()


def route_login(chain, source, user, password):
    return route_request(chain, source, "POST", "/api/login", json.dumps({"username": user, "password": password}),
                         {"Content-Type": "application/json"})


BASIC = {"Authorization": "Basic " + base64.b64encode(f"admin:{PASSWORD}".encode()).decode()}


def test_guessing_through_the_route_keeps_no_owner_out(chain):
    wait_ready(chain)
    guessers = Guessers(lambda source: route_login(chain, source, "admin", "wrong"),
                        [f"127.0.4.{n}" for n in range(1, 21)])
    try:
        guessers.wait_for_lockout()
        owner = [route_login(chain, "127.0.0.200", "admin", PASSWORD) for _ in range(10)]
        owner.append(route_request(chain, "127.0.0.201", "GET", "/api/status", headers=BASIC))
        assert owner == [200] * 11, owner
    finally:
        guessers.end()
    assert set(guessers.statuses) <= {401, 429}, set(guessers.statuses)


class SlowBodies:
    """Sign-ins through the route whose body never comes: each source sends
    the head and a byte of a 100-byte body, then a byte a second, and starts
    again whenever it is answered or cut off, until ended."""

    def __init__(self, chain, sources):
        self.chain = chain
        self.stop = threading.Event()
        self.cut = 0
        self.started = set()  # sources that have sent a head
        self.threads = [threading.Thread(target=self._run, args=(source,)) for source in sources]
        for t in self.threads:
            t.start()

    def _run(self, source):
        head = (b"POST /api/login HTTP/1.1\r\nHost: gx\r\nContent-Type: application/json\r\n"
                b"Content-Length: 100\r\n\r\n{")
        while not self.stop.is_set():
            try:
                with socket.socket() as s:
                    s.bind((source, 0))
                    s.settimeout(5)
                    s.connect((self.chain["address"], self.chain["nginx"].http_port))
                    s.sendall(head)
                    self.started.add(source)
                    for _ in range(98):
                        if self.stop.wait(1):
                            return
                        if select.select([s], [], [], 0)[0]:
                            raise ConnectionAbortedError("answered")
                        s.sendall(b" ")
            except OSError:
                self.cut += 1

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join()


def test_slow_sign_in_bodies_leave_the_route_to_others(chain):
    wait_ready(chain)
    # More sources than the management listener has places (32).
    sources = [f"127.0.5.{n}" for n in range(1, 41)]
    slow = SlowBodies(chain, sources)
    try:
        # Under way: every source has sent its head, and one has been
        # answered or cut off.
        wait_until(lambda: len(slow.started) == len(sources) and slow.cut > 0, 60, "the slow bodies under way")
        # Other users, while the bodies keep coming too slowly (each is cut
        # off, after its grace or to make room, and starts again).
        answers = []
        for i in range(30):
            answers.append(route_request(chain, "127.0.0.210", "GET", "/api/status", headers=BASIC))
            if i % 6 == 0:
                answers.append(route_login(chain, f"127.0.0.{220 + i // 6}", "admin", PASSWORD))
            time.sleep(0.5)
        assert answers == [200] * len(answers), answers
    finally:
        slow.end()

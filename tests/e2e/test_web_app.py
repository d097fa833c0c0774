"""The web application behind the front door, seen with curl against the
running service with the demo charger: the status document and event
stream, health and readiness, the router's method handling, CORS,
compression, the cross-site check and rate limiting. The server is corvane
itself, configured with the demo charger on a free loopback port."""

import base64
import gzip
import json
import os
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import free_port, password_hash, stop_program

PASSWORD = "web-app:pw"
AUTH = ["-u", f"admin:{PASSWORD}"]


def curl(*args, timeout=10):
    r = subprocess.run(["curl", "-sk", "--max-time", str(timeout), *args],
                       capture_output=True, timeout=timeout + 20)
    return r


def exchange(*args, timeout=10):
    """Status, lower-cased headers (all values per name) and the body bytes."""
    r = curl("-D", "-", *args, timeout=timeout)
    raw = r.stdout
    head, _, body = raw.partition(b"\r\n\r\n")
    while head.startswith(b"HTTP/") and b" 100 " in head.split(b"\r\n", 1)[0]:
        head, _, body = body.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return status, headers, body


class Server:
    def __init__(self, binary, data_dir, port):
        self.port = port
        self.data_dir = str(data_dir)
        self.args = [binary]
        self.proc = None
        self.lines = []

    def start(self):
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "config.yaml"), "w") as f:
            f.write("charger_integration:\n  type: dummy\n"
                    f"web:\n  host: 127.0.0.1\n  port: {self.port}\n  auth_enabled: true\n"
                    f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n')
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        env["CORVANE_DATA_DIR"] = self.data_dir
        env["ASAN_OPTIONS"] = "detect_leaks=0"
        env["NO_COLOR"] = "1"
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line and self.proc.poll() is not None:
                break
            self.lines.append(line)
            if "Web server listening at" in line:
                # Keep reading, so that a full pipe never holds the service up.
                threading.Thread(target=self._drain, daemon=True).start()
                return
        raise AssertionError("corvane did not start its web server: " + "".join(self.lines))

    def _drain(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def stop(self):
        """Stops the service; fails the test when it had ended by itself."""
        if not self.proc:
            return
        try:
            stop_program(self.proc, "the service", lambda: "".join(self.lines[-40:]))
        finally:
            for stream in (self.proc.stdin, self.proc.stdout):
                if stream:
                    stream.close()

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"


@pytest.fixture(scope="module")
def server(corvane_bin, tmp_path_factory):
    s = Server(corvane_bin, tmp_path_factory.mktemp("web-app") / "data", free_port())
    s.start()
    # Wait for the demo driver's first polls.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        status, _, body = exchange(s.url("/api/health"))
        if status == 200 and json.loads(body)["status"] == "ok":
            break
        time.sleep(0.5)
    yield s
    s.stop()


def assert_sorted(value, where="$"):
    if isinstance(value, dict):
        keys = list(value.keys())
        assert keys == sorted(keys), f"keys out of order at {where}: {keys}"
        for k, v in value.items():
            assert_sorted(v, f"{where}.{k}")
    elif isinstance(value, list):
        for i, v in enumerate(value):
            assert_sorted(v, f"{where}[{i}]")


def test_status_document_of_the_demo_charger(server):
    status, headers, body = exchange(*AUTH, server.url("/api/status"))
    assert status == 200
    assert headers["content-type"] == ["application/json"]
    assert b'": ' not in body and b', "' not in body  # compact
    doc = json.loads(body)
    assert_sorted(doc)
    assert doc["driver_state"] == "Running"
    assert doc["product_name"] == "Corvane demo (zero load)"
    assert doc["vehicle_status"] == {"state": "disabled", "vehicle": None}
    for key in ("evcs", "charger_capabilities", "session", "timestamp", "status", "current_setpoint_diagnostics"):
        assert key in doc
    assert "config_recovery_stage" not in doc
    # Without credentials the authentication layer refuses it.
    assert exchange(server.url("/api/status"))[0] == 401


def test_health_and_readiness(server):
    status, _, body = exchange(server.url("/api/health"))
    health = json.loads(body)
    assert status == 200
    assert list(health) == ["charger_credentials_refused", "config_recovery_stage", "driver_state", "gx_connected",
                            "gx_control_link", "gx_control_link_down_since", "gx_device_id_shared",
                            "gx_mqtt_session_taken_over", "live",
                            "modbus_connected", "poll_interval_ms", "ready", "snapshot_age_ms", "stale_after_ms",
                            "status"]
    assert health["status"] == "ok" and health["live"] and health["ready"]
    assert health["stale_after_ms"] == max(5000, 3 * health["poll_interval_ms"])
    status, _, body = exchange(server.url("/api/ready"))
    assert status == 200 and json.loads(body)["status"] == "ready"
    head = curl("-I", server.url("/api/health")).stdout.decode("latin-1")
    assert head.startswith("HTTP/1.1 200")
    assert "content-type: application/json" in head.lower()


@pytest.mark.parametrize("method,path,status,allow", [
    ("POST", "/api/health", 405, "GET,HEAD"),
    ("PATCH", "/api/status", 405, "GET,HEAD"),
    ("DELETE", "/api/logout", 405, "POST"),
    ("POST", "/no/such/path", 405, "GET,HEAD"),
    ("PUT", "/docs", 405, "GET,HEAD"),
    ("GET", "/docs", 303, None),
])
def test_method_handling(server, method, path, status, allow):
    got, headers, _ = exchange(*AUTH, "-X", method, server.url(path))
    assert got == status
    if allow:
        assert headers["allow"] == [allow]


def test_event_stream_starts_with_the_current_snapshot(server):
    r = curl(*AUTH, "-N", "-H", "accept-encoding: gzip", "-D", "-", server.url("/api/events"), timeout=5)
    text = r.stdout.decode()
    head, _, body = text.partition("\r\n\r\n")
    assert "content-type: text/event-stream" in head.lower()
    assert "cache-control: no-cache" in head.lower()
    assert "content-encoding" not in head.lower()
    events = [e for e in body.split("\n\n") if e]
    assert events, text
    lines = events[0].split("\n")
    assert lines[0] == "event: status"
    assert len(lines) == 2 and lines[1].startswith("data: {")
    assert json.loads(lines[1][len("data: "):])["driver_state"] == "Running"
    # The demo driver publishes a snapshot each poll: more events follow.
    assert len(events) >= 2


def test_compression_and_cors(server):
    status, headers, body = exchange(*AUTH, "-H", "accept-encoding: gzip", server.url("/api/status"))
    assert status == 200
    assert headers["content-encoding"] == ["gzip"]
    # The whole body is compressed at once, so its length is known again.
    assert headers.get("content-length", [str(len(body))]) == [str(len(body))]
    assert json.loads(gzip.decompress(body))["driver_state"] == "Running"
    assert any("accept-encoding" in v for v in headers["vary"])
    status, headers, body = exchange(*AUTH, "-X", "OPTIONS", "-H", "origin: https://elsewhere.example",
                                     server.url("/api/mode"))
    assert status == 200 and body == b""
    assert headers["access-control-allow-methods"] == ["GET,POST,PUT,DELETE,OPTIONS"]
    assert "access-control-allow-origin" not in headers
    status, headers, _ = exchange(*AUTH, "-H", "origin: https://elsewhere.example", "-H", "accept-encoding: gzip",
                                  server.url("/openapi.json"))
    assert status == 200
    assert "access-control-allow-credentials" not in headers
    # Outside the router's layers: compressed by the viewer itself, without the CORS vary.
    assert headers["content-encoding"] == ["gzip"]
    assert headers["vary"] == ["accept-encoding"]


def test_cross_site_refusal(server):
    status, headers, body = exchange(*AUTH, "-X", "POST", "-H", "sec-fetch-site: cross-site",
                                     "-H", "origin: https://elsewhere.example", server.url("/api/logout"))
    assert status == 403
    assert json.loads(body) == {"error": "cross_site_request",
                                "message": "Corvane accepts changes only from its own pages or an allowed origin",
                                "ok": False}


BASIC = "Basic " + base64.b64encode(f"admin:{PASSWORD}".encode()).decode()
LARGE = 99 * 1024 * 1024


class Raw:
    """One TLS connection spoken to by hand, for requests whose body the test
    sends (or withholds) itself."""

    def __init__(self, server, timeout=10):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", server.port), timeout=timeout))
        self.pending = b""

    def send_head(self, method, path, length, *headers):
        lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", "Content-Type: application/octet-stream",
                 f"Content-Length: {length}", *headers]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())

    def answer_head(self):
        """Status and lower-cased headers of the next answer (its body stays unread)."""
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError(f"closed before an answer: {self.pending!r}")
            self.pending += chunk
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return int(lines[0].split()[1]), headers

    def closed_by_server(self):
        """True when the server ends the connection (after what it has sent)."""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
        except (ConnectionResetError, ssl.SSLError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def test_authentication_is_decided_before_the_body(server):
    # No "100 Continue" and no body read for a request without credentials:
    # the refusal comes at once and the connection closes.
    raw = Raw(server)
    raw.send_head("POST", "/api/update/upload", LARGE, "Expect: 100-continue")
    status, headers = raw.answer_head()
    assert status == 401 and headers["www-authenticate"] == 'Basic realm="Corvane"'
    assert headers["strict-transport-security"] == "max-age=31536000"
    assert raw.closed_by_server()
    raw.close()
    # Without Expect, with part of the body sent and the rest withheld.
    for extra in ([], ["Authorization: Basic YWRtaW46d3Jvbmc="], ["Cookie: corvane_session=stale"]):
        raw = Raw(server)
        raw.send_head("POST", "/api/update/upload", LARGE, *extra)
        try:
            raw.sock.sendall(b"x" * 65536)
        except (OSError, ssl.SSLError):
            pass  # the refusal may already have closed the connection
        status, _ = raw.answer_head()
        assert status == 401, extra
        assert raw.closed_by_server()
        raw.close()


def test_route_body_limits_hold_before_the_body_is_read(server):
    # The limit of the route's group, not the default, and no wait for bytes
    # that would exceed it.
    for path, limit in (("/api/pricing/vrm/connect", 8192), ("/api/gx/pairing", 1024)):
        raw = Raw(server)
        raw.send_head("POST", path, limit + 1, f"Authorization: {BASIC}")
        status, headers = raw.answer_head()
        assert status == 413, path
        assert raw.pending.startswith(b"Failed to buffer the request body: length limit exceeded")
        raw.close()
        # Without credentials the refusal is the authentication one.
        raw = Raw(server)
        raw.send_head("POST", path, 2 * 1024 * 1024, "Expect: 100-continue")
        assert raw.answer_head()[0] == 401, path
        raw.close()
    # A body at the limit passes the body reader (the route has no handler in
    # this program, so the method handling answers).
    status, _, _ = exchange(*AUTH, "-X", "POST", "-H", "content-type: application/json",
                            "--data-binary", "x" * 1024, server.url("/api/gx/pairing"))
    assert status != 413


def test_one_large_body_at_a_time(server):
    first = Raw(server)
    first.send_head("POST", "/api/update/upload", LARGE, f"Authorization: {BASIC}", "Expect: 100-continue")
    assert first.answer_head()[0] == 100
    first.sock.sendall(b"x" * (1024 * 1024))
    second = Raw(server)
    second.send_head("POST", "/api/update/upload", LARGE, f"Authorization: {BASIC}", "Expect: 100-continue")
    status, headers = second.answer_head()
    assert status == 503 and int(headers["retry-after"]) >= 1
    assert second.closed_by_server()
    second.close()
    # Small bodies are not held up by it.
    status, _, _ = exchange(*AUTH, "-X", "POST", "-H", "content-type: application/json", "--data", "{}",
                            server.url("/api/logout"))
    assert status == 200
    first.close()
    # Once the first is gone, the next large body is taken.
    deadline = time.monotonic() + 10
    while True:
        third = Raw(server)
        third.send_head("POST", "/api/update/upload", LARGE, f"Authorization: {BASIC}", "Expect: 100-continue")
        status = third.answer_head()[0]
        third.close()
        if status == 100 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert status == 100


def test_head_answers_carry_the_length_of_the_get_answer(server):
    for path in ("/openapi.json", "/docs/", "/api/status"):
        get = curl(*AUTH, "-o", "/dev/null", "-w", "%{size_download}", server.url(path)).stdout.decode()
        head = curl(*AUTH, "-I", server.url(path)).stdout.decode("latin-1")
        assert head.startswith("HTTP/1.1 200 ") and head.endswith("\r\n\r\n"), head
        lengths = [l.split(":", 1)[1].strip() for l in head.lower().split("\r\n") if l.startswith("content-length:")]
        if path == "/api/status":  # its timestamps change the length a little
            assert abs(int(lengths[0]) - int(get)) < 20, head
        else:
            assert lengths == [get], head


# Last: its failed sign-ins lock Basic credentials out for a while.
def test_rate_limited_sign_in(server):
    statuses = []
    for _ in range(12):
        status, _, _ = exchange("-X", "POST", "-H", "content-type: application/json",
                                "--data", '{"username":"admin","password":"wrong"}', server.url("/api/login"))
        statuses.append(status)
    status, headers, body = exchange("-X", "POST", "-H", "content-type: application/json",
                                     "--data", '{"username":"admin","password":"wrong"}', server.url("/api/login"))
    assert status == 429, statuses
    doc = json.loads(body)
    assert doc["error"] == "rate_limited"
    assert 1 <= doc["retry_after_secs"] <= 60
    assert headers["retry-after"] == [str(doc["retry_after_secs"])]

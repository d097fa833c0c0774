"""The HTTPS front door against a running web server: the plain-HTTP
answers, the TLS identity, the handshake bound, the security headers and
sign-in, sign-out and Basic credentials, seen through curl, openssl s_client
and raw sockets. The server is the real web server over the real driver with
the demo charger, run by the HTTPS harness."""

import hashlib
import json
import os
import socket
import ssl
import stat
import subprocess
import time

import pytest

from conftest import free_port, stop_program, unread_output

PASSWORD = "s3cret:pw"


def harness_path():
    path = os.environ.get("CORVANE_HTTPS_HARNESS")
    if not path:
        pytest.skip("CORVANE_HTTPS_HARNESS is not set")
    return path


class Server:
    def __init__(self, data_dir, port, *extra):
        self.data_dir = str(data_dir)
        self.port = port
        self.args = [harness_path(), "--data-dir", self.data_dir, "--port", str(port),
                     "--password", PASSWORD, *extra]
        self.proc = None
        self.lines = []

    def start(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        env["ASAN_OPTIONS"] = "detect_leaks=0"
        env["NO_COLOR"] = "1"
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env)
        return self.wait_for("Web server listening at")

    def wait_for(self, needle, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                if self.proc.poll() is not None:
                    break
                continue
            self.lines.append(line)
            if needle in line:
                return line
        raise AssertionError(f"{needle!r} not seen; output: {''.join(self.lines)!r}")

    def stop(self):
        """Stops the server; fails the test when it had ended by itself."""
        if not self.proc:
            return
        try:
            stop_program(self.proc, "the HTTPS harness", lambda: "".join(self.lines) + unread_output(self.proc))
        finally:
            for stream in (self.proc.stdin, self.proc.stdout):
                if stream:
                    stream.close()

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"


@pytest.fixture
def server(tmp_path):
    s = Server(tmp_path / "data", free_port())
    s.start()
    yield s
    s.stop()


def curl(*args):
    r = subprocess.run(["curl", "-sk", "--max-time", "10", *args], capture_output=True, timeout=30)
    r.stdout = r.stdout.decode("utf-8", "replace")  # keeps CR LF as sent
    return r


def head_and_body(*args):
    """Status, lower-cased header map (last value wins; set-cookie collected) and body."""
    r = curl("-D", "-", *args)
    head, _, body = r.stdout.partition("\r\n\r\n")
    lines = head.split("\r\n")
    status = int(lines[0].split()[1])
    headers = {"set-cookie": []}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        name = name.strip().lower()
        if name == "set-cookie":
            headers["set-cookie"].append(value.strip())
        else:
            headers[name] = value.strip()
    return status, headers, body


def raw_exchange(port, data, half_close=False):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return out
            out += chunk


def test_plain_http_on_the_https_port_is_answered_byte_exact(server):
    assert raw_exchange(server.port, b"GET /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n") == (
        b"HTTP/1.1 308 Permanent Redirect\r\nLocation: https://127.0.0.1:%d/a?b=1\r\n"
        b"Cache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % server.port)
    bad = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
    for request in (b"POST / HTTP/1.1\r\nHost: gx\r\n\r\n",
                    b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                    b"GET / HTTP/1.1\r\n" + b"X: " + b"a" * 9000 + b"\r\n\r\n"):
        assert raw_exchange(server.port, request) == bad, request
    # A client that stops before the end of the head.
    assert raw_exchange(server.port, b"GET / HTTP/1.1\r\n", half_close=True) == bad
    # Lower case is taken for TLS: the handshake fails and the connection closes.
    assert raw_exchange(server.port, b"get / HTTP/1.1\r\nHost: gx\r\n\r\n") == b""
    # curl follows the redirect over HTTPS.
    r = curl("-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", f"http://127.0.0.1:{server.port}/api/health")
    assert r.stdout == f"308 https://127.0.0.1:{server.port}/api/health"
    r = curl("-L", f"http://127.0.0.1:{server.port}/api/health")
    assert json.loads(r.stdout)["status"] == "ok"


def tls_exchange(port, data):
    """All that the server sends back on a TLS connection after `data`."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(data)
            out = b""
            while True:
                try:
                    chunk = s.recv(4096)
                except (ssl.SSLError, OSError):
                    return out
                if not chunk:
                    return out
                out += chunk


def fingerprint_of(path):
    digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
    return ":".join(digest[i:i + 2] for i in range(0, 64, 2))


def s_client_fingerprint(port):
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost"],
                       input="", capture_output=True, text=True, timeout=30)
    pem = r.stdout[r.stdout.index("-----BEGIN CERTIFICATE-----"):r.stdout.index("-----END CERTIFICATE-----") + 25]
    x = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256"], input=pem,
                       capture_output=True, text=True, check=True)
    return x.stdout.strip().split("=", 1)[1].lower(), r.stdout


def test_tls_identity_is_created_then_reused(tmp_path):
    s = Server(tmp_path / "data", free_port())
    line = s.start()
    try:
        tls = os.path.join(s.data_dir, "tls")
        cert = os.path.join(tls, "certificate.der")
        assert stat.S_IMODE(os.stat(tls).st_mode) == 0o700
        for name in ("certificate.der", "private-key.der"):
            assert stat.S_IMODE(os.stat(os.path.join(tls, name)).st_mode) == 0o600
        fp = fingerprint_of(cert)
        assert (f"Web server listening at https://127.0.0.1:{s.port} (UI /, API /api, docs /docs); "
                f"certificate SHA-256 {fp} ") in line
        served, text = s_client_fingerprint(s.port)
        assert served == fp
        assert "Protocol  : TLSv1.3" in text or "TLSv1.3" in text
        status = open(os.path.join(s.data_dir, "startup-status.json")).read()
        assert status == json.dumps({"host": "127.0.0.1", "pid": s.proc.pid, "port": s.port,
                                     "version": "0.66.107"}, separators=(",", ":"))
    finally:
        s.stop()
    s2 = Server(tmp_path / "data", free_port())
    s2.start()
    try:
        assert s_client_fingerprint(s2.port)[0] == fp
    finally:
        s2.stop()


def test_damaged_identity_is_replaced_with_a_warning(tmp_path):
    data = tmp_path / "data"
    (data / "tls").mkdir(parents=True)
    (data / "tls" / "certificate.der").write_bytes(b"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n")
    (data / "tls" / "private-key.der").write_bytes(b"\x30\x82")
    s = Server(data, free_port())
    s.start()
    try:
        assert any("WARN" in l and "Stored TLS identity is unusable" in l for l in s.lines)
        assert s_client_fingerprint(s.port)[0] == fingerprint_of(data / "tls" / "certificate.der")
    finally:
        s.stop()


def test_at_most_64_handshakes_in_flight(server):
    # From the host itself, which has no bound of its own on pending
    # handshakes; within the first-byte deadline (3 s) of the silent ones.
    silent = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(64)]
    try:
        # A 65th connection takes the place of the one that has waited
        # longest (the first), long before that one's own deadline.
        r = curl("--max-time", "2.5", server.url("/api/health"))
        assert r.returncode == 0 and json.loads(r.stdout)["status"] == "ok"
        silent[0].settimeout(2)
        assert silent[0].recv(1) == b"", "the longest-waiting handshake was closed"
        open_ = 0
        for s in silent[1:]:
            s.setblocking(False)
            try:
                open_ += s.recv(1) != b""
            except BlockingIOError:
                open_ += 1
        assert open_ == 63
    finally:
        for s in silent:
            s.close()


def test_security_headers_on_every_answer(server):
    general = {"x-content-type-options": "nosniff", "referrer-policy": "no-referrer",
               "strict-transport-security": "max-age=31536000"}
    for path, auth, html in (("/api/health", [], False), ("/api/status", [], False),
                             ("/index.html", ["-u", f"admin:{PASSWORD}"], True)):
        status, headers, _ = head_and_body(*auth, server.url(path))
        for name, value in general.items():
            assert headers.get(name) == value, (path, name)
        assert ("x-frame-options" in headers) == html, path
        assert ("content-security-policy" in headers) == html, path


def test_the_listeners_own_answers_carry_the_headers_of_every_answer(tmp_path):
    """A body over its route's limit is refused by the listener from the
    head, before the router sees it: the 413 still carries the security
    headers, and for an allowed origin the CORS headers, so that the page
    that sent it reads the refusal instead of a CORS failure."""
    origin = "https://panel.example"
    s = Server(tmp_path / "data", free_port(), "--real-router", "--cors-origin", origin)
    s.start()
    try:
        for sent, allowed in ((origin, True), ("https://elsewhere.example", False)):
            answer = tls_exchange(s.port, (f"POST /api/login HTTP/1.1\r\nHost: localhost\r\nOrigin: {sent}\r\n"
                                           "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
                                           ).encode())
            lines = answer.partition(b"\r\n\r\n")[0].decode().split("\r\n")
            status = int(lines[0].split()[1])
            headers = {name.strip().lower(): value.strip()
                       for name, _, value in (line.partition(":") for line in lines[1:])}
            assert status == 413, (sent, answer)
            assert headers.get("x-content-type-options") == "nosniff"
            assert headers.get("referrer-policy") == "no-referrer"
            assert headers.get("strict-transport-security") == "max-age=31536000"
            assert headers.get("access-control-allow-credentials") == "true"
            assert headers.get("access-control-allow-origin") == (origin if allowed else None), sent
    finally:
        s.stop()


def test_basic_credentials_and_refusals(server):
    status, headers, body = head_and_body(server.url("/api/status"))
    assert status == 401 and headers["www-authenticate"] == 'Basic realm="Corvane"' and body == ""
    status, _, body = head_and_body("-u", f"admin:{PASSWORD}", server.url("/api/status"))
    assert status == 200 and body == '{"ok":true}'
    status, headers, _ = head_and_body("-H", "Sec-Fetch-Dest: document", server.url("/index.html?tab=1"))
    assert status == 303 and headers["location"] == "/login?next=%2Findex.html%3Ftab%3D1"
    status, _, body = head_and_body("-H", "Sec-Fetch-Mode: cors", server.url("/api/status"))
    assert status == 401 and body == '{"error":"unauthorized","login":"/login.html"}'


def login(server, password, remember=False):
    body = {"username": "admin", "password": password}
    if remember:
        body["remember_me"] = True
    return head_and_body("-X", "POST", "-H", "Content-Type: application/json", "--data", json.dumps(body),
                         server.url("/api/login"))


@pytest.fixture
def restartable(tmp_path):
    # An argument that is not UTF-8 must come back byte for byte.
    s = Server(tmp_path / "data", free_port(), os.fsdecode(b"--arg-\xff"), "--arg-")
    s.start()
    yield s
    s.stop()


def test_login_logout_and_a_session_that_survives_a_restart(restartable):
    server = restartable
    status, _, body = login(server, "wrong")
    assert (status, body) == (401, '{"error":"invalid credentials"}')
    status, headers, body = login(server, PASSWORD, remember=True)
    assert (status, body) == (200, '{"ok":true}')
    cookie = headers["set-cookie"][0]
    assert cookie.endswith("; HttpOnly; Secure; Path=/; SameSite=Strict; Max-Age=2592000")
    pair = cookie.split(";")[0]
    token = pair.split("=", 1)[1]
    stored = open(os.path.join(server.data_dir, "config.sessions.json")).read()
    assert token not in stored and hashlib.sha256(token.encode()).hexdigest() in stored
    assert not any(token in line for line in server.lines)

    assert head_and_body("-H", f"Cookie: {pair}", server.url("/api/status"))[0] == 200

    # The service replaces itself (same process, same arguments) and keeps
    # the session.
    pid = server.proc.pid
    cmdline = open(f"/proc/{pid}/cmdline", "rb").read()
    assert b"--arg-\xff\0--arg-\0" in cmdline
    server.proc.stdin.write("restart\n")
    server.proc.stdin.flush()
    server.wait_for("Web server listening at")
    assert server.proc.pid == pid and server.proc.poll() is None
    assert open(f"/proc/{pid}/cmdline", "rb").read() == cmdline
    assert head_and_body("-H", f"Cookie: {pair}", server.url("/api/status"))[0] == 200

    status, headers, body = head_and_body("-X", "POST", "-H", f"Cookie: {pair}", server.url("/api/logout"))
    assert (status, body) == (200, '{"ok":true}')
    assert headers["set-cookie"] == ["corvane_session=; HttpOnly; Secure; Path=/; Max-Age=0; SameSite=Strict"]
    assert head_and_body("-H", f"Cookie: {pair}", server.url("/api/status"))[0] == 401



def test_start_up_failures_and_host_fallback(tmp_path):
    # A port in use ends the web server with the server-error message.
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        s = Server(tmp_path / "busy", blocker.getsockname()[1])
        with pytest.raises(AssertionError):
            s.start()
        assert s.proc.wait(timeout=30) == 1
        assert any("ERROR" in l and "Web server error: Address already in use (os error 98)" in l for l in s.lines)
        s.stop()
    # A host name is no bind address: a warning and the loopback address.
    s = Server(tmp_path / "named", free_port(), "--host", "localhost")
    try:
        line = s.start()
        assert any("WARN" in l and "Invalid host 'localhost'; falling back to 127.0.0.1" in l for l in s.lines)
        assert f"https://127.0.0.1:{s.port} " in line
    finally:
        s.stop()


def test_streamed_and_head_answers(server):
    auth = ["-u", f"admin:{PASSWORD}"]
    status, headers, body = head_and_body(*auth, server.url("/api/stream"))
    assert status == 200 and headers["transfer-encoding"] == "chunked" and "content-length" not in headers
    assert body == "data: a\n\ndata: b\n\n"
    # HTTP/1.0 has no chunks: the body ends with the connection.
    status, headers, body = head_and_body(*auth, "--http1.0", server.url("/api/stream"))
    assert status == 200 and "transfer-encoding" not in headers and body == "data: a\n\ndata: b\n\n"
    # HEAD: the length of the GET answer and no body; the connection stays
    # usable for the next request.
    size = len(curl(server.url("/api/health")).stdout)
    r = curl("-I", server.url("/api/health"), "-o", "/dev/null", "-w", "%{size_download} %{num_connects}",
             server.url("/api/health"))
    assert f"content-length: {size}\r\n" in r.stdout.lower()
    # Both HEAD answers had no body; the second one came over the same connection.
    assert r.stdout.startswith("0 1") and r.stdout.endswith("\r\n\r\n0 0")


def test_named_instance_cookie_carries_the_port(tmp_path):
    port = free_port()
    data = tmp_path / "data"
    data.mkdir()
    (data / "instance.json").write_text(json.dumps(
        {"schema_version": 1, "name": "second", "web_port": port, "mqtt_id": "corvane-second"}))
    s = Server(data, port)
    s.start()
    try:
        status, headers, _ = login(s, PASSWORD)
        assert status == 200 and headers["set-cookie"][0].startswith(f"corvane_session_{port}=")
    finally:
        s.stop()

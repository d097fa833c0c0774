"""Live streams end with the sign-in they were opened under: after a
sign-out with the same cookie, when the browser signs in again with that
cookie (another tab of it), when the 101st sign-in ends the oldest session, when the password changes (which ends every session, and every
stream signed in with the password itself) and when a session expires,
GET /api/events and GET /api/logs/stream each send a last "signed_out"
event naming why and end, within 5 s of the sign-in's end; the cookie is
refused afterwards with the same reason."""

import base64
import hashlib
import http.client
import json
import os
import ssl
import threading
import time

import pytest

from conftest import free_port, password_hash, wait_until

PASSWORD = "streams-pw"
NEW_PASSWORD = "streams-new-pw"
BASIC = "Basic " + base64.b64encode(f"admin:{PASSWORD}".encode()).decode()
CONTEXT = ssl._create_unverified_context()
STREAMS = ("/api/events", "/api/logs/stream")
# The most seconds a stream may outlive its sign-in.
BOUND = 5
# A session written before the start for the expiry case: its token, and how
# long it lives from then (the service's start and the streams' opening
# take far less, even on a loaded machine; the test says so if not).
SEEDED_TOKEN = "seeded-session-token-for-the-expiry-case-00"
SEEDED_LIFETIME = 45


class Service:
    """corvane with the demo charger and the account admin, optionally with
    a session file written before its start."""

    def __init__(self, corvane, sessions=None):
        self.port = free_port()
        os.makedirs(corvane.data_dir, exist_ok=True)
        with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
            f.write("charger_integration:\n  type: dummy\nmodbus_server:\n  enabled: false\n"
                    f"web:\n  host: 127.0.0.1\n  port: {self.port}\n  auth_enabled: true\n"
                    f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n')
        if sessions is not None:
            with open(os.path.join(corvane.data_dir, "config.sessions.json"), "w") as f:
                json.dump(sessions, f)
        self.proc, self.lines = corvane.start_collecting()
        wait_until(lambda: any("Web server listening at" in line for line in self.lines) or self.proc.poll() is not None,
                   60, "web server listening")
        assert self.proc.poll() is None, "".join(self.lines)

    def request(self, method, path, headers=None, body=None, source="127.0.0.1"):
        """Status, headers and body text of one request."""
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=60, context=CONTEXT,
                                           source_address=(source, 0))
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read().decode()
        finally:
            conn.close()

    def sign_in(self, source="127.0.0.1", cookie=None):
        """The session cookie (name=value) of a new sign-in, sent with the
        browser's `cookie` if given."""
        headers = {"Content-Type": "application/json"}
        if cookie:
            headers["Cookie"] = cookie
        status, headers, body = self.request("POST", "/api/login", headers,
                                             json.dumps({"username": "admin", "password": PASSWORD}), source)
        assert status == 200, body
        return headers["set-cookie"].split(";")[0]


class Stream:
    """One event stream, read line by line on a thread of its own."""

    def __init__(self, port, path, headers):
        self.path = path
        self.conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=180, context=CONTEXT)
        self.conn.request("GET", path, headers=headers)
        self.response = self.conn.getresponse()
        assert self.response.status == 200, (path, self.response.status, self.response.read())
        self.lines = []
        self.ended_at = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                line = self.response.readline()
                if not line:
                    break
                self.lines.append(line.decode())
        except OSError:
            pass
        finally:
            self.ended_at = time.monotonic()
            self.conn.close()

    def last_event(self):
        """The name and data lines of the last event."""
        return self.lines[-3:]


def signed_out(reason):
    return ["event: signed_out\n", 'data: {"reason":"%s"}\n' % reason, "\n"]


def open_streams(s, headers):
    return [Stream(s.port, path, headers) for path in STREAMS]


def sign_out(s, cookie):
    status, _, _ = s.request("POST", "/api/logout", {"Cookie": cookie})
    assert status == 200


def sign_in_again(s, cookie):
    # Another tab of the same browser: its sign-in carries the cookie.
    assert s.sign_in(cookie=cookie) != cookie


def hundred_more_sign_ins(s, cookie):
    # From many addresses of the private namespace's loopback, as sign-ins
    # are rate-limited per address.
    for i in range(100):
        s.sign_in(source=f"127.0.0.{10 + i % 50}")


def new_password(s, cookie):
    status, _, body = s.request("GET", "/api/config", {"Authorization": BASIC})
    assert status == 200, body
    doc = json.loads(body)
    doc["web"]["password"] = NEW_PASSWORD
    status, _, body = s.request("PUT", "/api/config", {"Authorization": BASIC, "Content-Type": "application/json"},
                                json.dumps(doc))
    assert status == 200, body


def seeded_expiry(s, cookie):
    """Waits for nothing: the session ends on its own. Gives the monotonic
    moment of its expiry."""
    return time.monotonic() + (s.expires_at - time.time())


CASES = [
    # name, how the session ends, reason, whether streams signed in with the
    # password itself open too (and end for the same reason)
    ("sign-out", sign_out, "logout", False),
    ("sign-in with the cookie", sign_in_again, "replaced", False),
    ("101st sign-in", hundred_more_sign_ins, "replaced", False),
    ("password change", new_password, "password_changed", True),
    ("expiry", seeded_expiry, "expired", False),
]


@pytest.mark.parametrize("name,end,reason,with_basic", CASES, ids=[c[0] for c in CASES])
def test_streams_end_with_their_sign_in(corvane, name, end, reason, with_basic):
    if end is seeded_expiry:
        expires_at = int(time.time()) + SEEDED_LIFETIME
        digest = hashlib.sha256(SEEDED_TOKEN.encode()).hexdigest()
        s = Service(corvane, {digest: expires_at})
        s.expires_at = expires_at
        cookie = "corvane_session=" + SEEDED_TOKEN
    else:
        s = Service(corvane)
        cookie = s.sign_in()
    streams = open_streams(s, {"Cookie": cookie})
    if with_basic:
        streams += open_streams(s, {"Authorization": BASIC})
    # Each stream is open and sending.
    wait_until(lambda: all(stream.lines for stream in streams[::2]), 60, "the first status events")
    if end is seeded_expiry:
        assert seeded_expiry(s, cookie) > time.monotonic(), "the start took longer than the seeded session lives"
    assert all(stream.ended_at is None for stream in streams)

    ended_at = end(s, cookie) or time.monotonic()
    for stream in streams:
        wait_until(lambda: stream.ended_at, 120, f"{name}: {stream.path} ended")
        assert stream.last_event() == signed_out(reason), (name, stream.path, stream.lines[-6:])
        assert stream.ended_at - ended_at <= BOUND, (name, stream.path, stream.ended_at - ended_at)

    for path in ("/api/status", "/api/config"):
        status, _, body = s.request("GET", path, {"Cookie": cookie})
        assert status == 401, path
        assert json.loads(body) == {"error": "unauthorized", "login": "/login.html", "reason": reason}, path

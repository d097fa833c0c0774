"""A request outlives none of the sign-in that sent it: a signed-in client
sends the head of PUT /api/config (a web password of its own) and holds the
last bytes of its body back; meanwhile its sign-in ends (a sign-out, a new
sign-in with its cookie, the 101st sign-in, the owner's new password, the
session's expiry). Once the body has come, the request gets the 401 a new
request of that cookie gets, with the same reason, and nothing is saved:
over HTTP/1.1 and HTTP/2, with a cookie and with Basic credentials."""

import hashlib
import json
import os
import socket
import ssl
import time

import pytest

from conftest import wait_until
from test_http2 import H2
from test_stream_sign_in import (BASIC, PASSWORD, SEEDED_TOKEN, Service, hundred_more_sign_ins, new_password,
                                 sign_in_again, sign_out)

HELD_PASSWORD = "held-body-pw"
# The seeded session of the expiry case lives this long from the service's
# start: time for the start and the request's head, not much more.
SEEDED_LIFETIME = 30


def held_put(s, headers):
    """The head and body of a PUT /api/config that would set HELD_PASSWORD."""
    status, _, body = s.request("GET", "/api/config", {"Authorization": BASIC})
    assert status == 200, body
    doc = json.loads(body)
    doc["web"]["password"] = HELD_PASSWORD
    return dict(headers, **{"Content-Type": "application/json"}), json.dumps(doc).encode()


class Http1Held:
    """The request on an HTTP/1.1 connection, its last byte held back."""

    def __init__(self, port, headers, body):
        ctx = ssl._create_unverified_context()
        self.sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=60),
                                    server_hostname="localhost")
        head = "PUT /api/config HTTP/1.1\r\nHost: localhost\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers.items())
        head += f"Content-Length: {len(body)}\r\n\r\n"
        self.sock.sendall(head.encode() + body[:-1])
        self.last = body[-1:]

    def complete(self):
        """Sends the last byte; gives the status, headers and body of the
        answer."""
        self.sock.sendall(self.last)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(65536)
            assert chunk, data
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        fields = dict((k.strip().lower(), v.strip()) for k, _, v in (line.partition(":") for line in lines[1:]))
        length = int(fields.get("content-length", "0"))
        while len(rest) < length:
            chunk = self.sock.recv(65536)
            assert chunk
            rest += chunk
        self.sock.close()
        return int(lines[0].split()[1]), fields, rest.decode()


class Http2Held:
    """The request on an HTTP/2 stream, the last byte of its DATA held back."""

    def __init__(self, port, headers, body):
        self.c = H2(port)
        fields = [(k.lower(), v) for k, v in headers.items()] + [("content-length", str(len(body)))]
        self.sid = self.c.request("PUT", "/api/config", fields, body=body[:-1], end=False)
        assert self.c.all_read()
        self.last = body[-1:]

    def complete(self):
        self.c.send_body(self.sid, self.last, True)
        a = self.c.answers[self.sid]
        assert self.c.pump(lambda: a.ended)
        self.c.close()
        return a.status, {k: v[0] for k, v in a.headers.items()}, a.body.decode()


def seeded_expiry(s, cookie):
    """The session ends on its own: waits until it has."""
    wait_until(lambda: time.time() >= s.expires_at + 1, SEEDED_LIFETIME + 10, "the seeded session's expiry")


CASES = [
    # name, how the sign-in ends, the reason named, whether the request
    # carries the password itself (Basic) rather than a cookie
    ("sign-out", sign_out, "logout", False),
    ("sign-in with the cookie", sign_in_again, "replaced", False),
    ("101st sign-in", hundred_more_sign_ins, "replaced", False),
    ("password change", new_password, "password_changed", False),
    ("expiry", seeded_expiry, "expired", False),
    ("password change, Basic", new_password, None, True),
]
PROTOCOLS = [("HTTP/1.1", Http1Held), ("HTTP/2", Http2Held)]


@pytest.mark.parametrize("protocol,held", PROTOCOLS, ids=[p[0] for p in PROTOCOLS])
@pytest.mark.parametrize("name,end,reason,basic", CASES, ids=[c[0] for c in CASES])
def test_a_held_body_acts_on_nothing_once_its_sign_in_ended(corvane, name, end, reason, basic, protocol, held):
    if end is seeded_expiry:
        expires_at = int(time.time()) + SEEDED_LIFETIME
        s = Service(corvane, {hashlib.sha256(SEEDED_TOKEN.encode()).hexdigest(): expires_at})
        s.expires_at = expires_at
        cookie = "corvane_session=" + SEEDED_TOKEN
    else:
        s = Service(corvane)
        cookie = s.sign_in()
    headers, body = held_put(s, {"Authorization": BASIC} if basic else {"Cookie": cookie})
    request = held(s.port, headers, body)
    if end is seeded_expiry:
        assert time.time() < s.expires_at, "the start took longer than the seeded session lives"

    end(s, cookie)
    config = os.path.join(corvane.data_dir, "config.yaml")
    with open(config) as f:
        before = f.read()
    status, fields, text = request.complete()

    assert status == 401, (name, protocol, status, text)
    if basic:
        # As a new request with the old password: the Basic challenge.
        assert fields.get("www-authenticate") == 'Basic realm="Corvane"'
    else:
        assert json.loads(text) == {"error": "unauthorized", "login": "/login.html", "reason": reason}
        # The same answer a new request of that cookie gets.
        again = s.request("GET", "/api/config", {"Cookie": cookie})
        assert (again[0], json.loads(again[2])) == (401, json.loads(text))
    assert fields.get("strict-transport-security") == "max-age=31536000"
    with open(config) as f:
        assert f.read() == before, "the held request saved"
    login = s.request("POST", "/api/login", {"Content-Type": "application/json"},
                      json.dumps({"username": "admin", "password": HELD_PASSWORD}))
    assert login[0] == 401, login

"""HTTP/2 on the HTTPS port, against the running service with the demo
charger: a client that opens with the HTTP/2 connection preface (no protocol
is negotiated: the server offers none) is answered by the same router,
layers and limits as an HTTP/1.1 client; floods end its connection. The
client is python3-h2 over the standard library's TLS, and raw frames where
a client library would never send them."""

import json
import select
import socket
import ssl
import struct
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings

from test_web_app import PASSWORD, Raw, exchange, server  # noqa: F401  (the module's server)

BASIC = "Basic " + __import__("base64").b64encode(f"admin:{PASSWORD}".encode()).decode()
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def tls_socket(port, source="127.0.0.1", timeout=10):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    return ctx.wrap_socket(raw, server_hostname="localhost")


class Answer:
    def __init__(self):
        self.status = None
        self.headers = {}
        self.body = b""
        self.ended = False
        self.reset = None


class H2:
    """An HTTP/2 client connection: requests, and what came back per stream."""

    def __init__(self, port, source="127.0.0.1", window=65535):
        self.sock = tls_socket(port, source)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.local_settings = h2.settings.Settings(client=True, initial_values={
            h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window, h2.settings.SettingCodes.ENABLE_PUSH: 0})
        self.conn.initiate_connection()
        self.answers = {}
        self.pending = {}  # stream -> [body bytes still to send, whether they end it]
        self.goaway = None
        self.closed = False
        self.pongs = 0
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            try:
                self.sock.sendall(data)
            except OSError:
                self.closed = True

    def request(self, method, path, headers=(), body=None, end=True):
        sid = self.conn.get_next_available_stream_id()
        fields = [(":method", method), (":scheme", "https"), (":authority", "localhost"), (":path", path), *headers]
        self.conn.send_headers(sid, fields, end_stream=body is None and end)
        self.answers[sid] = Answer()
        if body is not None:
            self.send_body(sid, body, end)
        self.flush()
        return sid

    def send_body(self, sid, body, end=True):
        # As far as the windows allow now; the rest as they open (pump).
        self.pending[sid] = [body, end]
        self._send_pending()

    def _send_pending(self):
        for sid, (body, end) in list(self.pending.items()):
            while body:
                room = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
                if room <= 0:
                    break
                self.conn.send_data(sid, body[:room])
                body = body[room:]
            if not body:
                if end:
                    self.conn.end_stream(sid)
                del self.pending[sid]
            else:
                self.pending[sid] = [body, end]
        self.flush()

    def pump(self, done, timeout=60):
        """Reads until done() holds (True) or the server ends the connection
        or the time is up (done())."""
        deadline = time.monotonic() + timeout
        while not done() and not self.closed and time.monotonic() < deadline:
            self.read(max(0.05, min(1.0, deadline - time.monotonic())))
        return done()

    def read(self, timeout):
        """Takes what the server sent (waiting at most `timeout` for it) and
        answers it."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return
        except (OSError, ssl.SSLError):
            self.closed = True
            return
        if not data:
            self.closed = True
            return
        for event in self.conn.receive_data(data):
            self._event(event)
        self._send_pending()
        self.flush()

    def _event(self, e):
        a = self.answers.get(getattr(e, "stream_id", None))
        if isinstance(e, h2.events.ResponseReceived):
            for name, value in e.headers:
                if name == ":status":
                    a.status = int(value)
                else:
                    a.headers.setdefault(name, []).append(value)
        elif isinstance(e, h2.events.DataReceived):
            a.body += e.data
            self.conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        elif isinstance(e, h2.events.StreamEnded):
            a.ended = True
        elif isinstance(e, h2.events.StreamReset):
            if a:
                a.reset = e.error_code
        elif isinstance(e, h2.events.ConnectionTerminated):
            self.goaway = e.error_code
        elif isinstance(e, h2.events.PingAckReceived):
            self.pongs += 1

    def all_read(self):
        """Until the server has read (and done what it does with) every frame
        sent before now: the answer to a PING sent after them."""
        pongs = self.pongs
        self.conn.ping(b"all-read")
        self.flush()
        return self.pump(lambda: self.pongs > pongs)

    def open_windows(self, size=1 << 20):
        """Lets the server send: every stream's window and the connection's."""
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: size})
        self.conn.increment_flow_control_window(size)
        self.flush()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def test_the_router_answers_over_http2(server):  # noqa: F811
    c = H2(server.port)
    health = c.request("GET", "/api/health")
    status = c.request("GET", "/api/status", [("authorization", BASIC)])
    refused = c.request("GET", "/api/status", [("sec-fetch-mode", "cors")])
    wrong_method = c.request("DELETE", "/api/health")
    head = c.request("HEAD", "/", [("authorization", BASIC)])
    page = c.request("GET", "/", [("authorization", BASIC), ("accept-encoding", "gzip")])
    events = c.request("GET", "/api/events", [("authorization", BASIC)])
    done = [health, status, refused, wrong_method, head, page]
    assert c.pump(lambda: all(c.answers[s].ended for s in done) and b"event: status\n" in c.answers[events].body)
    a = c.answers
    assert a[health].status == 200 and json.loads(a[health].body)["live"] is True
    assert a[status].status == 200 and "driver_state" in json.loads(a[status].body)
    assert a[status].headers["strict-transport-security"] == ["max-age=31536000"]
    assert a[refused].status == 401
    assert json.loads(a[refused].body) == {"error": "unauthorized", "login": "/login.html"}
    assert a[wrong_method].status == 405 and a[wrong_method].headers["allow"] == ["GET,HEAD"]
    assert a[page].status == 200 and a[page].headers["content-encoding"] == ["gzip"]
    assert a[page].headers["content-security-policy"][0].startswith("default-src 'self'")
    assert a[head].status == 200 and a[head].body == b"" and int(a[head].headers["content-length"][0]) > 0
    # The event stream: the current document at once, the stream left open.
    assert a[events].status == 200 and a[events].headers["content-type"] == ["text/event-stream"]
    assert a[events].body.startswith(b"event: status\ndata: {")
    assert not a[events].ended
    # The same answers an HTTP/1.1 client gets.
    code, headers, body = exchange("-H", f"authorization: {BASIC}", server.url("/"))
    assert code == 200 and len(body) == int(a[head].headers["content-length"][0])
    c.close()


def test_uploads_downloads_and_body_limits_over_http2(server):  # noqa: F811
    c = H2(server.port, window=16384)
    # A download many times the client's window.
    schema = c.request("GET", "/api/config/schema", [("authorization", BASIC)])
    # Sign-in takes 4 KiB: more is refused with 413, declared or not.
    declared = c.request("POST", "/api/login", [("content-type", "application/json"), ("content-length", "5000")],
                         b"x" * 5000)
    undeclared = c.request("POST", "/api/login", [("content-type", "application/json")], b"x" * 5000)
    # A signed-in configuration save beyond the 2 MiB default.
    large = c.request("PUT", "/api/config", [("authorization", BASIC), ("content-type", "application/json")],
                      b" " * (2 * 1024 * 1024 + 1))
    wrong = c.request("POST", "/api/login", [("content-type", "application/json")],
                      json.dumps({"username": "admin", "password": "nope"}).encode())
    ids = [schema, declared, undeclared, large, wrong]
    assert c.pump(lambda: all(c.answers[s].ended or c.answers[s].reset is not None for s in ids), timeout=60)
    a = c.answers
    _, _, http1 = exchange("-H", f"authorization: {BASIC}", server.url("/api/config/schema"))
    assert a[schema].status == 200 and len(a[schema].body) > 16384 and a[schema].body == http1
    for sid in (declared, undeclared, large):
        assert a[sid].status == 413, sid
        assert a[sid].body == b"Failed to buffer the request body: length limit exceeded"
        # The listener's own answer carries the headers of every answer.
        assert a[sid].headers.get("strict-transport-security") == ["max-age=31536000"], sid
        assert a[sid].headers.get("x-content-type-options") == ["nosniff"], sid
        assert a[sid].headers.get("referrer-policy") == ["no-referrer"], sid
    assert a[wrong].status == 401
    # The connection goes on after them.
    again = c.request("GET", "/api/health")
    assert c.pump(lambda: c.answers[again].ended)
    assert c.answers[again].status == 200
    c.close()


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def test_floods_end_the_connection(server):  # noqa: F811
    # Streams reset as soon as they are opened.
    c = H2(server.port)
    opened = 0
    while c.goaway is None and not c.closed and opened < 2000:
        sid = c.request("GET", "/api/health")
        c.conn.reset_stream(sid)
        c.flush()
        opened += 1
        c.pump(lambda: False, timeout=0.001)
    c.pump(lambda: c.goaway is not None, timeout=10)
    assert c.goaway == h2.errors.ErrorCodes.ENHANCE_YOUR_CALM
    assert opened < 2000
    c.close()

    # A header block continued in more frames than a request needs.
    s = tls_socket(server.port)
    block = b"\x82\x84\x87" + b"\x41\x09localhost"
    flood = PREFACE + frame(0x4, 0, 0) + frame(0x1, 0x1, 1, block)
    flood += b"".join(frame(0x9, 0, 1, b"\x00\x03x-a\x01b") for _ in range(20))
    s.sendall(flood)
    s.settimeout(10)
    ended = False
    try:
        while s.recv(65536):
            pass
        ended = True
    except socket.timeout:
        pass
    except (OSError, ssl.SSLError):
        ended = True
    assert ended, "the server ends the connection"
    s.close()

    # A header list beyond the head limit is answered 431; the connection goes on.
    c = H2(server.port)
    big = c.request("GET", "/api/health", [("x-big", "x" * 9000)])
    fine = c.request("GET", "/api/health")
    assert c.pump(lambda: c.answers[big].ended and c.answers[fine].ended)
    assert c.answers[big].status == 431 and c.answers[fine].status == 200
    c.close()


def test_streams_count_among_requests_without_sign_in(server):  # noqa: F811
    # Sign-in bodies that do not come: from one address, eight at a time
    # (streams of two connections here); the ninth, whichever connection
    # the server takes it from last, is told to come back, as a ninth
    # connection would be.
    def held(c, n):
        return [c.request("POST", "/api/login", [("content-type", "application/json"), ("content-length", "100")],
                          b"{", end=False) for _ in range(n)]

    first = H2(server.port, source="127.0.0.7")
    second = H2(server.port, source="127.0.0.7")
    streams = [(first, s) for s in held(first, 5)] + [(second, s) for s in held(second, 4)]

    def answered():
        return [(c, s) for c, s in streams if c.answers[s].ended]

    deadline = time.monotonic() + 60
    while not answered() and time.monotonic() < deadline:
        first.pump(lambda: bool(answered()), timeout=0.2)
        second.pump(lambda: bool(answered()), timeout=0.2)
    for c in (first, second):
        c.pump(lambda: False, timeout=0.2)
    assert len(answered()) == 1, [(s, c.answers[s].status) for c, s in streams]
    c, s = answered()[0]
    ninth = c.answers[s]
    assert ninth.status == 503 and ninth.headers["retry-after"] == ["5"]
    assert ninth.body == b"Too many requests without sign-in from this address are in progress; try again later"
    # Another address is served meanwhile.
    other = H2(server.port, source="127.0.0.8")
    health = other.request("GET", "/api/health")
    assert other.pump(lambda: other.answers[health].ended)
    assert other.answers[health].status == 200
    for c in (first, second, other):
        c.close()


def test_sign_ins_reset_by_their_client_are_no_failure(server):  # noqa: F811
    # Wrong sign-ins of a name that does not exist, eight at once from each
    # of three addresses: their password checks take turns, so once the
    # first is answered, the others wait in their handler, where their
    # client resets them. A client going away is no failure of the service.
    before = len(server.lines)
    body = json.dumps({"username": "nobody", "password": "wrong"}).encode()
    sources = ("127.0.0.21", "127.0.0.22", "127.0.0.23")
    for source in sources:
        c = H2(server.port, source=source)
        ids = [c.request("POST", "/api/login", [("content-type", "application/json")], body) for _ in range(8)]
        assert c.pump(lambda: any(c.answers[s].ended for s in ids))
        for sid in ids:
            if not c.answers[sid].ended:
                c.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
        c.flush()
        c.close()
    # The reset requests give their places back as their handlers end: then
    # eight requests without sign-in of each address come through at once.
    for source in sources:
        deadline = time.monotonic() + 60
        while True:
            c = H2(server.port, source=source)
            ids = [c.request("GET", "/api/health") for _ in range(8)]
            assert c.pump(lambda: all(c.answers[s].ended for s in ids))
            c.close()
            if all(c.answers[s].status == 200 for s in ids) or time.monotonic() > deadline:
                break
        assert [c.answers[s].status for s in ids] == [200] * 8, source
    errors = [line for line in server.lines[before:] if "ERROR" in line]
    assert not errors, "".join(errors)


SECURITY_HEADERS = {"x-content-type-options": ["nosniff"], "referrer-policy": ["no-referrer"],
                    "strict-transport-security": ["max-age=31536000"]}


def test_answers_to_heads_beyond_the_limit_carry_the_security_headers(server):  # noqa: F811
    # HTTP/1.1: a head beyond 8 KiB is answered 400.
    raw = Raw(server)
    raw.sock.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"x" * 9000 + b"\r\n\r\n")
    status, headers = raw.answer_head()
    raw.close()
    assert status == 400
    for name, value in SECURITY_HEADERS.items():
        assert [headers.get(name)] == value, name
    # HTTP/2: a header list beyond 8 KiB is answered 431.
    c = H2(server.port)
    big = c.request("GET", "/api/health", [("x-big", "x" * 9000)])
    assert c.pump(lambda: c.answers[big].ended)
    c.close()
    assert c.answers[big].status == 431
    for name, value in SECURITY_HEADERS.items():
        assert c.answers[big].headers.get(name) == value, name


def pump_all(clients, done, timeout=60):
    """Reads from every client's connection as the server sends, until done()
    holds (True) or the time is up (done())."""
    deadline = time.monotonic() + timeout
    while not done() and time.monotonic() < deadline:
        open_ones = [c for c in clients if not c.closed]
        if not open_ones:
            break
        ready = [c for c in open_ones if c.sock.pending()]
        if not ready:
            readable, _, _ = select.select([c.sock for c in open_ones], [], [], 0.5)
            ready = [c for c in open_ones if c.sock in readable]
        for c in ready:
            c.read(0.05)
    return done()


def test_answers_a_client_does_not_take_wait_for_room(server):  # noqa: F811
    # One signed-in client asks for the settings schema on 8 streams of each
    # of many connections and takes nothing (its windows shut): the answers
    # not yet sent stay within the service's bound of 16 MiB, the others wait
    # to be made (the schema is larger than a connection's first answer may
    # hold without claiming room, so each connection's first waits too);
    # others sign in meanwhile; once the client takes its answers, the rest
    # are made and come whole.
    _, _, schema = exchange("-H", f"authorization: {BASIC}", server.url("/api/config/schema"))
    per, bound = 8, 16 * 1024 * 1024
    n = min(100, -(-3 * bound // (2 * per * len(schema))))
    assert n * per * len(schema) > 1.4 * bound, len(schema)
    assert len(schema) > 16 * 1024
    clients = [H2(server.port, window=0) for _ in range(n)]
    try:
        sids = [[c.request("GET", "/api/config/schema", [("authorization", BASIC)]) for _ in range(per)]
                for c in clients]
        for c in clients:
            assert c.all_read()
        # A signed-in request after them all: credentials are checked in
        # turn, so once it is answered, every request with room for its
        # answer has been answered too (its head sent before the answer to a
        # PING that follows).
        assert exchange("-H", f"authorization: {BASIC}", server.url("/api/status"))[0] == 200
        for c in clients:
            assert c.all_read() and c.all_read()
        made = sum(1 for c, ids in zip(clients, sids) for sid in ids if c.answers[sid].status)
        # Those that fit within the bound (at most 32 beyond it being made at
        # once).
        assert made <= bound // len(schema) + 32, made
        # (Addresses of their own: the wrong sign-ins of another test may
        # still hold its addresses back.)
        for source in ("127.0.0.31", "127.0.0.32", "127.0.0.33"):
            code, _, _ = exchange("--interface", source, "-X", "POST", "-H", "content-type: application/json",
                                  "-d", json.dumps({"username": "admin", "password": PASSWORD}),
                                  server.url("/api/login"))
            assert code == 200, source
        for c in clients:
            c.open_windows()
        assert pump_all(clients, lambda: all(c.answers[sid].ended for c, ids in zip(clients, sids) for sid in ids))
        assert all(c.answers[sid].body == schema for c, ids in zip(clients, sids) for sid in ids)
    finally:
        for c in clients:
            c.close()

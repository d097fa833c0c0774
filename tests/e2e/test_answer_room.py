"""One signed-in client that asks for large answers on many connections,
from several addresses, over HTTP/1.1 and HTTP/2, and takes them in only a
little at a time (never so slowly that the service cuts them), holds no more
than its share of the room of the answers not yet sent: the owner, signed
in with a session of its own from another address, still has its Logs view
and its chart answered. Against the running service with the demo charger
and a large newest log."""

import base64
import http.client
import os
import socket
import ssl
import threading
import time

from conftest import sign_in_cookie
from test_http2 import H2
from test_logs import PASSWORD, Service, log_dir, logging_yaml, write_log

CONTEXT = ssl._create_unverified_context()
OWNER = "127.0.0.9"
HOLDER = ("127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5")
TAIL = "/api/logs/tail?lines=10000"
# The owner's views: its Logs view, and the chart of the Charging page.
VIEWS = ("/api/logs/tail?lines=500", "/api/history?window=3600&max_points=5000")
# Bytes the holder takes of each answer at a time, and how often: a
# megabyte takes it minutes.
SIP = 2048
SIP_EVERY = 0.5


def sip_http1(port, source, cookie, stop, heads):
    """GET TAIL over HTTP/1.1 on a socket that takes 4 KiB, then SIP bytes
    every SIP_EVERY until `stop`."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.bind((source, 0))
    raw.settimeout(60)
    raw.connect(("127.0.0.1", port))
    s = CONTEXT.wrap_socket(raw, server_hostname="localhost")
    try:
        s.sendall(f"GET {TAIL} HTTP/1.1\r\nHost: localhost\r\nCookie: {cookie}\r\n\r\n".encode())
        s.settimeout(1)
        headed = False
        while not stop.is_set():
            try:
                data = s.recv(SIP)
            except socket.timeout:
                continue
            if not data:
                return
            if not headed and data.startswith(b"HTTP/1.1 200 "):
                headed = True
                heads.append(source)
            stop.wait(SIP_EVERY)
    except (OSError, ssl.SSLError):
        pass
    finally:
        s.close()


def sip_http2(port, source, cookie, stop, heads):
    """The same over HTTP/2: the stream's window opens as the bytes are
    taken."""
    c = H2(port, source)
    try:
        sid = c.request("GET", TAIL, headers=[("cookie", cookie)])
        c.sock.settimeout(1)
        headed = False
        while not stop.is_set() and not c.closed:
            try:
                data = c.sock.recv(SIP)
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                return
            if not data:
                return
            for event in c.conn.receive_data(data):
                c._event(event)
            c.flush()
            if not headed and c.answers[sid].status == 200:
                headed = True
                heads.append(source)
            stop.wait(SIP_EVERY)
    finally:
        c.close()


def owner_view(port, cookie, path):
    """The status and body of the owner's view, however long it takes (the
    connection gives up after two minutes)."""
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=CONTEXT, timeout=120, source_address=(OWNER, 0))
    try:
        conn.request("GET", path, headers={"Cookie": cookie})
        r = conn.getresponse()
        return r.status, r.read()
    except (OSError, socket.timeout) as e:
        return repr(e), b""
    finally:
        conn.close()


def test_one_client_leaves_room_for_the_owners_views(corvane):
    logs = log_dir(corvane, "logs")
    words = base64.b64encode(os.urandom(3 << 20)).decode()
    write_log(os.path.join(logs, "corvane.2020-01-03.log"),
              "".join(f"2020-01-03T00:00:00.000000Z  INFO corvane::x: {words[i:i + 100]}\n"
                      for i in range(0, len(words), 100)),
              time.time() + 86400)
    s = Service(corvane, logging_yaml(f"{logs}/corvane.log"))
    holder, owner = sign_in_cookie(s.port, PASSWORD, HOLDER[0]), sign_in_cookie(s.port, PASSWORD, OWNER)

    stop = threading.Event()
    heads = []
    sippers = [threading.Thread(target=sip, args=(s.port, source, holder, stop, heads))
               for sip in (sip_http1, sip_http2) for source in HOLDER for _ in range(2)]
    try:
        for t in sippers:
            t.start()
        # The holder's load is in place once one of its answers has come
        # to be sent.
        deadline = time.monotonic() + 120
        while not heads and time.monotonic() < deadline:
            time.sleep(0.05)
        assert heads, "none of the holder's answers came"
        for path in VIEWS:
            status, body = owner_view(s.port, owner, path)
            assert status == 200, (path, status, body[:200])
        assert len(heads) < len(sippers), "the holder took its answers in too fast to hold any room"
    finally:
        stop.set()
        for t in sippers:
            t.join(timeout=30)

"""One signed-in client that asks for large answers on many connections,
from several addresses, over HTTP/1.1 and HTTP/2, and takes them in only a
little at a time (never so slowly that the service cuts them), holds no more
than its share of the room of the answers not yet sent: the owner, signed
in with a session of its own from another address, still has its Logs view
and its chart answered. So do 3, 8 and 16 sessions of the account, from one
address and from four, and the account's credentials from four addresses,
that ask for the charging sessions over HTTP/2 and leave the answers unread
but for a few bytes now and then; and the owner's log download and support
bundle of a window's worth of log beside three sessions that fill the
account's room so. Against the running service with the demo charger and a
large newest log."""

import base64
import http.client
import io
import json
import os
import random
import socket
import ssl
import threading
import time
import uuid
import zipfile

import h2.events
import h2.exceptions
import pytest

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


# The loads of several sessions: each session's HTTP/2 connections (dealt to
# the sessions in turn, from the given addresses) ask for the charging
# sessions (RECORDED of them) on 8 streams with their windows shut, take
# HOLD_SIP bytes of each answer every HOLD_SIP_EVERY seconds (within the
# service's idle time-out of 60 s, so that it never cuts them for taking
# nothing), and ask again on a new stream for each one the service resets
# or ends.
RECORDED = 400
HOLD_CONNECTIONS = 32
HOLD_STREAMS = 8
HOLD_SIP = 1024
HOLD_SIP_EVERY = 20
# What the bodies of the sessions' answers that came to be sent come to once
# their load is in place (each answer holds at least its body, and most
# often room the text grew into beside it): more than the room that is left
# of all (16 MiB) beside what the Logs view's answer once claimed (8 MiB),
# well within what the account's share (12 MiB) takes.
HELD_IN_PLACE = 6 << 20


def write_sessions(folder, count):
    """"sessions.json" with `count` charging sessions, 12 hours apart up to
    now."""
    now = int(time.time())
    rnd = random.Random(count)
    stamp = lambda t: time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))  # noqa: E731
    sessions = []
    for i in range(count):
        end = now - (count - i) * 43200
        pv, grid = rnd.uniform(0, 20), rnd.uniform(0, 20)
        sessions.append({"id": str(uuid.UUID(int=rnd.getrandbits(128), version=4)), "start_time": stamp(end - 5400),
                         "end_time": stamp(end), "energy_delivered_kwh": pv + grid, "pv_energy_delivered_kwh": pv,
                         "grid_energy_delivered_kwh": grid, "cost": grid * 0.2513, "saved_cost": pv * 0.2513,
                         "peak_power_w": rnd.uniform(1400, 11040), "average_power_w": rnd.uniform(1400, 7400),
                         "price_source": "static"})
    with open(os.path.join(folder, "sessions.json"), "w") as f:
        json.dump({"schema_version": 1, "sessions": sessions}, f)


def holding_connection(port, source):
    """A connection for hold_sessions, its windows shut: made again when the
    service closes it during its handshake (too many of an address's
    handshakes at once)."""
    for _ in range(50):
        try:
            return H2(port, source, window=0)
        except (OSError, ssl.SSLError):
            time.sleep(0.1)
    return H2(port, source, window=0)


def hold_sessions(c, credentials, stop, heads, sip=HOLD_SIP, every=HOLD_SIP_EVERY, ended=None):
    """One connection (`c`) of a session that holds its answers, as the
    loads above say (or taking `sip` bytes of each every `every` seconds),
    its requests signed in with the header `credentials`; `heads` gets one
    entry for each answer that came to be sent, and `ended` (if given) one
    if the service ends the connection before `stop`."""
    asked = set()

    def ask():
        asked.add(c.request("GET", "/api/sessions", headers=[credentials]))

    try:
        for _ in range(HOLD_STREAMS):
            ask()
        sipped = time.monotonic()
        while not stop.is_set() and not c.closed:
            c.sock.settimeout(min(0.5, every / 4))
            try:
                data = c.sock.recv(65536)
            except socket.timeout:
                data = None
            except (OSError, ssl.SSLError):
                return
            if data == b"":
                return
            for event in c.conn.receive_data(data) if data else ():
                sid = getattr(event, "stream_id", None)
                if isinstance(event, h2.events.ResponseReceived):
                    heads.append(sid)
                elif isinstance(event, (h2.events.StreamReset, h2.events.StreamEnded)) and sid in asked:
                    asked.discard(sid)
                    ask()
                elif isinstance(event, h2.events.ConnectionTerminated):
                    return
            if time.monotonic() - sipped >= every:
                for sid in asked:
                    try:
                        c.conn.increment_flow_control_window(sip, stream_id=sid)
                    except h2.exceptions.StreamClosedError:
                        pass
                c.conn.increment_flow_control_window(sip * len(asked))
                sipped = time.monotonic()
            c.flush()
    except (OSError, ssl.SSLError):
        pass
    finally:
        if ended is not None and not stop.is_set():
            ended.append(c)
        c.close()


# The account's sessions, and its credentials (HTTP Basic) from four
# addresses, which count among the account's clients as their addresses.
@pytest.mark.parametrize("sessions,addresses", [*((n, a) for a in (1, 4) for n in (3, 8, 16)), ("basic", 4)],
                         ids=lambda v: str(v))
def test_the_accounts_sessions_leave_room_for_the_owners_views(corvane, sessions, addresses):
    logs = log_dir(corvane, "logs")
    words = base64.b64encode(os.urandom(3 << 20)).decode()
    write_log(os.path.join(logs, "corvane.2020-01-03.log"),
              "".join(f"2020-01-03T00:00:00.000000Z  INFO corvane::x: {words[i:i + 100]}\n"
                      for i in range(0, len(words), 100)),
              time.time() + 86400)
    write_sessions(corvane.data_dir, RECORDED)
    s = Service(corvane, logging_yaml(f"{logs}/corvane.log"))
    # Signed in from a few addresses, within the sign-in rate limit of each.
    basic = sessions == "basic"
    cookies = [sign_in_cookie(s.port, PASSWORD, f"127.0.0.{20 + i // 8}") for i in range(1 if basic else sessions + 1)]
    owner = cookies[-1]
    if basic:
        held = [("authorization", "Basic " + base64.b64encode(f"admin:{PASSWORD}".encode()).decode())]
    else:
        held = [("cookie", cookie) for cookie in cookies[:-1]]
    status, body = owner_view(s.port, owner, "/api/sessions")
    assert status == 200, status
    answer = len(body)

    stop = threading.Event()
    heads = []
    holders = []
    try:
        # One handshake at a time (an address may have only a few at once).
        for i in range(HOLD_CONNECTIONS):
            c = holding_connection(s.port, HOLDER[i % addresses])
            holders.append(threading.Thread(target=hold_sessions, args=(c, held[i % len(held)], stop, heads)))
            holders[-1].start()
        # In place once as many answers have come to be sent as hold that
        # much (those let go since count too).
        deadline = time.monotonic() + 120
        while len(heads) * answer < HELD_IN_PLACE and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(heads) * answer >= HELD_IN_PLACE, f"{len(heads)} answers of {answer} bytes came"
        for path in VIEWS:
            status, body = owner_view(s.port, owner, path)
            assert status == 200, (path, status, body[:200])
    finally:
        stop.set()
        for t in holders:
            t.join(timeout=30)


def big_log(corvane):
    """A newest log with 4 MiB of text that deflates little (a window's
    worth), as the owner's downloads meet it."""
    logs = log_dir(corvane, "logs")
    words = base64.b64encode(os.urandom(3 << 20)).decode()
    write_log(os.path.join(logs, "corvane.2020-01-03.log"),
              "".join(f"2020-01-03T00:00:00.000000Z  INFO corvane::x: {words[i:i + 100]}\n"
                      for i in range(0, len(words), 100)),
              time.time() + 86400)
    return logs


def holding(port, held, addresses, stop, heads, **sipping):
    """HOLD_CONNECTIONS connections holding answers, dealt to the sessions
    (`held`, their credential headers) and `addresses` in turn."""
    threads = []
    for i in range(HOLD_CONNECTIONS):
        c = holding_connection(port, HOLDER[i % addresses])
        threads.append(threading.Thread(target=hold_sessions, args=(c, held[i % len(held)], stop, heads),
                                        kwargs=sipping))
        threads[-1].start()
    return threads


def sessions_service(corvane, signed_in):
    """The service with a window's worth of newest log and RECORDED charging
    sessions; the cookies of `signed_in` sessions of the account, signed in
    from one address, and the size of the sessions list's answer."""
    logs = big_log(corvane)
    write_sessions(corvane.data_dir, RECORDED)
    s = Service(corvane, logging_yaml(f"{logs}/corvane.log"))
    cookies = [sign_in_cookie(s.port, PASSWORD, "127.0.0.20") for _ in range(signed_in)]
    status, body = owner_view(s.port, cookies[-1], "/api/sessions")
    assert status == 200, status
    return s, cookies, len(body)


# What the bodies of the sessions' answers that came to be sent come to once
# they fill the account's room (12 MiB): each answer holds at least its body,
# and most often room the text grew into beside it.
FILLED = 7 << 20


# The owner's log download and support bundle, each of a window's worth of
# log, beside three sessions that fill the account's room with answers they
# do not read: the downloads hold a block of the log at a time as they go
# out, so that the owner holds less than those sessions, whose stalled
# answers are let go for it.
def test_the_owners_downloads_go_beside_sessions_unread_answers(corvane):
    s, cookies, answer = sessions_service(corvane, 4)
    owner = cookies[-1]
    stop = threading.Event()
    heads = []
    holders = []
    try:
        holders = holding(s.port, [("cookie", c) for c in cookies[:3]], 3, stop, heads)
        # In place once as many answers have come to be sent as fill the
        # account's room (those let go since count too).
        deadline = time.monotonic() + 120
        while len(heads) * answer < FILLED and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(heads) * answer >= FILLED, f"{len(heads)} answers of {answer} bytes came"
        for path in ("/api/logs/download", "/api/logs/support-bundle"):
            status, body = owner_view(s.port, owner, path)
            assert status == 200, (path, status, body[:200])
            with zipfile.ZipFile(io.BytesIO(body)) as z:
                assert len(z.namelist()) == 1 and z.testzip() is None, path
                data = z.read(z.namelist()[0])
            assert len(data) >= 4 << 20, (path, len(data))
    finally:
        stop.set()
        for t in holders:
            t.join(timeout=30)


# Sessions that read every answer, however slowly, hold no more than their
# share of the account's room against another session: four sessions, each
# from an address of its own on 8 HTTP/2 connections of 8 streams of the
# charging sessions, each stream's window opened by 200 bytes every 0.8 s,
# fill the room; the owner's Logs view, Settings schema and sessions list,
# asked at once over HTTP/2, are answered all the same.
def test_sessions_that_read_slowly_leave_the_owner_its_views(corvane):
    s, cookies, answer = sessions_service(corvane, 5)
    owner = cookies[-1]
    stop = threading.Event()
    heads = []
    ended = []
    holders = []
    try:
        for i in range(4 * 8):
            c = holding_connection(s.port, HOLDER[i // 8])
            holders.append(threading.Thread(target=hold_sessions,
                                            args=(c, ("cookie", cookies[i // 8]), stop, heads),
                                            kwargs={"sip": 200, "every": 0.8, "ended": ended}))
            holders[-1].start()
        # In place once the room is full: no answer more comes to be sent
        # for a while.
        deadline = time.monotonic() + 120
        came, since = 0, time.monotonic()
        while time.monotonic() < deadline and (len(heads) * answer < FILLED or time.monotonic() - since < 3):
            if len(heads) != came:
                came, since = len(heads), time.monotonic()
            time.sleep(0.05)
        assert len(heads) * answer >= FILLED, f"{len(heads)} answers of {answer} bytes came"
        # The views at once on one connection, as a browser asks for them:
        # beside the first, each waits for room for as much as a connection
        # may hold, which the sessions' answers hold.
        c = H2(s.port, OWNER)
        try:
            views = [c.request("GET", path, [("cookie", owner)])
                     for path in ("/api/logs/tail?lines=500", "/api/config/schema", "/api/sessions")]
            c.pump(lambda: all(c.answers[v].ended or c.answers[v].reset is not None for v in views), timeout=120)
            assert [(c.answers[v].status, c.answers[v].ended) for v in views] == [(200, True)] * 3
            # While the sessions still read: not after the service has cut
            # their connections for reading too slowly, as it had to before
            # the sessions' shares (14 of the 32 ended before the views came).
            # On a busy machine a holder that falls behind may have one cut
            # for its own sake now and then; the old rule needed many.
            assert len(ended) < len(holders) // 4, f"{len(ended)} of the sessions' connections ended first"
        finally:
            c.close()
    finally:
        stop.set()
        for t in holders:
            t.join(timeout=30)

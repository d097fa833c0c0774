"""A request outlives none of the sign-in that sent it, also without a body,
and also when it waits after its sign-in was checked: the client's own
connections hold the service's room with answers they do not read (their
windows shut), so that its next requests wait for room: over HTTP/2
requests without a body (POST /api/config/reset, DELETE /api/gx/pairing,
POST /api/update/check, GET /api/config) on a connection with an answer of
its own not sent, over HTTP/1.1 a GET whose answer outgrew its first room.
Meanwhile the sign-in ends (a sign-out, the owner's new password). Once
there is room, each gets the 401 a new request of that cookie gets, with
the same reason, and nothing is done.

And a save of the settings that keeps the stored password, checked before
the owner's new password and carried out after it, is refused: a client
saving in a loop from four connections while the owner changes the
password never has a save sent after that change accepted, and never puts
the old password back. The same for every command that acts under the
driver lock (the charging controls, the demo charger's state): looped from
four connections while the owner changes the password, none acts once the
change has ended the sessions (the service's log says in which order), and
the value in force afterwards is the owner's.

Two sign-ins with one cookie leave one session of it live, and a sign-out
with any cookie of the three ends it."""

import base64
import glob
import itertools
import json
import os
import threading
import time

import pytest

from conftest import wait_until
from test_http2 import H2, pump_all
from test_stream_sign_in import PASSWORD, Service, new_password, sign_out

REQUESTS = [
    ("POST", "/api/config/reset"),
    ("DELETE", "/api/gx/pairing"),
    ("POST", "/api/update/check"),
    ("GET", "/api/config"),
]
ENDS = [("sign-out", sign_out, "logout"), ("password change", new_password, "password_changed")]
# Each connection's answers made and not sent are bounded by this (the
# listener's bound per connection), the service's by the second; a
# connection has at most this many streams open.
CONNECTION_ROOM = 512 * 1024
SERVICE_ROOM = 16 * 1024 * 1024
MAX_STREAMS = 8


def schema_size(s, cookie):
    status, _, body = s.request("GET", "/api/config/schema", {"Cookie": cookie})
    assert status == 200, body
    return len(body.encode())


def unread(port, cookie, answers):
    """A connection that reads nothing of `answers` schema answers it asks
    for (its windows shut)."""
    c = H2(port, window=0)
    for _ in range(answers):
        c.request("GET", "/api/config/schema", [("cookie", cookie)])
    assert c.all_read()
    return c


def traced(corvane, target):
    """Whether the log file says the answer to `target` was made."""
    for path in glob.glob(os.path.join(corvane.data_dir, "corvane*.log")):
        with open(path) as f:
            if any("finished processing request" in line and f'uri="{target}"' in line for line in f):
                return True
    return False


def config_text(corvane):
    with open(os.path.join(corvane.data_dir, "config.yaml")) as f:
        return f.read()


def refused_as_ended(s, cookie, status, text, reason, what):
    assert status == 401, (what, status, text)
    assert json.loads(text) == {"error": "unauthorized", "login": "/login.html", "reason": reason}, what
    # The same answer a new request of that cookie gets.
    again = s.request("GET", "/api/status", {"Cookie": cookie})
    assert (again[0], json.loads(again[2])) == (401, json.loads(text))


class Traced:
    """Starts the service as `corvane` does, with the request trace let
    through: once the owner turns the log level to DEBUG (as the Logs view
    does), each answer made is logged to the log file ("finished processing
    request") with its target."""

    def __init__(self, corvane):
        self.corvane = corvane
        self.data_dir = corvane.data_dir

    def start_collecting(self, *args, **env):
        return self.corvane.start_collecting(*args, CORVANE_LOG="info,corvane::web::trace=debug", **env)


@pytest.mark.parametrize("name,end,reason", ENDS, ids=[e[0] for e in ENDS])
def test_requests_waiting_for_room_act_on_nothing_once_their_sign_in_ended(corvane, name, end, reason):
    s = Service(Traced(corvane))
    cookie = s.sign_in()
    status, _, body = s.request("POST", "/api/logs/web_level?level=debug", {"Cookie": cookie})
    assert status == 200, body
    size = schema_size(s, cookie)
    # The client's connections that read nothing of their answers hold the
    # service's room; its connection with an answer of its own not sent
    # waits for room for its next requests, and an HTTP/1.1 GET whose answer
    # outgrows its first room waits for the room to make it again.
    fillers = [unread(s.port, cookie, MAX_STREAMS) for _ in range(-(-3 * SERVICE_ROOM // (2 * MAX_STREAMS * size)))]
    c = unread(s.port, cookie, 1)
    try:
        held = {(method, path): c.request(method, path, [("cookie", cookie)]) for method, path in REQUESTS}
        assert c.all_read()
        result = {}

        def get():
            result["answer"] = s.request("GET", "/api/config/schema?held", {"Cookie": cookie})

        waiting = threading.Thread(target=get, daemon=True)
        waiting.start()
        # Once its answer is made, it waits for room without a pause.
        wait_until(lambda: traced(corvane, "/api/config/schema?held"), 60, "the HTTP/1.1 GET's answer made")
        assert all(c.answers[sid].status is None for sid in held.values()), "the requests did not wait"
        assert "answer" not in result, "the HTTP/1.1 GET did not wait"

        end(s, cookie)
        before = config_text(corvane)
        for f in [c, *fillers]:
            f.open_windows()
        assert pump_all([c, *fillers], lambda: all(c.answers[sid].ended for sid in held.values()))
        for (method, path), sid in held.items():
            a = c.answers[sid]
            refused_as_ended(s, cookie, a.status, a.body.decode(), reason, f"{method} {path}")
            assert a.headers.get("strict-transport-security") == ["max-age=31536000"]
        waiting.join(60)
        status, _, text = result["answer"]
        refused_as_ended(s, cookie, status, text, reason, "HTTP/1.1 GET")
        assert config_text(corvane) == before, "a held request changed the settings"
    finally:
        for f in [c, *fillers]:
            f.close()


ROUNDS = 12
HOLDERS = 4


def login(s, password, source):
    return s.request("POST", "/api/login", {"Content-Type": "application/json"},
                     json.dumps({"username": "admin", "password": password}), source)


def basic(password):
    return "Basic " + base64.b64encode(f"admin:{password}".encode()).decode()


def test_no_save_checked_before_a_password_change_undoes_it(corvane):
    s = Service(corvane)
    password = PASSWORD
    for round_ in range(ROUNDS):
        status, headers, body = login(s, password, f"127.0.1.{round_ + 1}")
        assert status == 200, body
        cookie = headers["set-cookie"].split(";")[0]
        status, _, body = s.request("GET", "/api/config", {"Cookie": cookie})
        assert status == 200, body
        holder_doc = json.loads(body)  # its password blank: keep the stored one
        assert holder_doc["web"]["password"] == ""
        saves = []  # (monotonic time sent, status)
        lock = threading.Lock()

        def holder(h):
            # Each save from an address of its own: saves are rate-limited
            # per address, and a fast machine makes many before the change.
            for n in itertools.count():
                source = f"127.{10 + h}.{round_ + 1}.{n % 250 + 1}"
                sent = time.monotonic()
                got, _, _ = s.request("PUT", "/api/config", {"Cookie": cookie, "Content-Type": "application/json"},
                                      json.dumps(holder_doc), source)
                with lock:
                    saves.append((sent, got))
                if got != 200:
                    return

        threads = [threading.Thread(target=holder, args=(h,), daemon=True)
                   for h in range(HOLDERS)]
        for t in threads:
            t.start()
        wait_until(lambda: sum(1 for _, got in saves if got == 200) >= HOLDERS, 60, "the holder's first saves")

        new = f"round-{round_}-password"
        owner_doc = dict(holder_doc, web=dict(holder_doc["web"], password=new))
        status, _, body = s.request("PUT", "/api/config", {"Authorization": basic(password),
                                                           "Content-Type": "application/json"},
                                    json.dumps(owner_doc), f"127.0.9.{round_ + 1}")
        assert status == 200, body
        changed_at = time.monotonic()
        for t in threads:
            t.join(120)
            assert not t.is_alive(), "a holder's session outlived the password change"

        late = [(sent, got) for sent, got in saves if sent > changed_at and got == 200]
        assert not late, (round_, late)
        assert all(got in (200, 401) for _, got in saves), sorted(set(got for _, got in saves))
        assert saves[-1][1] == 401
        assert login(s, new, f"127.0.2.{round_ + 1}")[0] == 200, (round_, "the new password was undone")
        assert login(s, password, f"127.0.3.{round_ + 1}")[0] == 401, (round_, "the old password came back")
        password = new


# The commands that act under the driver lock: the holder's body, the
# owner's, and where the owner's value shows once it is in force (none where
# nothing shows it).
COMMANDS = [
    ("POST", "/api/set_current", {"amps": 12.0}, {"amps": 7.0}, ("/api/status", "set_current", 7.0)),
    ("POST", "/api/mode", {"mode": 1}, {"mode": 2}, ("/api/status", "mode", 2)),
    ("POST", "/api/startstop", {"value": 1}, {"value": 0}, ("/api/status", "start_stop", 0)),
    ("POST", "/api/autostart", {"value": 1}, {"value": 0}, ("/api/autostart", "value", 0)),
    ("POST", "/api/phases", {"phases": 1}, {"phases": 3}, None),
    ("PUT", "/api/dummy/state", "ready", "connected", ("/api/dummy/state", "state", "connected")),
]
COMMAND_ROUNDS = 5
SESSIONS_ENDED = "the web sign-in changed: every login session ended"
ACTING = "acting under the driver lock"


def log_lines(corvane):
    lines = []
    for path in sorted(glob.glob(os.path.join(corvane.data_dir, "corvane*.log"))):
        with open(path) as f:
            lines += f.readlines()
    return lines


def in_force(s, reading, password):
    path, key, _ = reading
    status, _, body = s.request("GET", path, {"Authorization": basic(password)}, None, "127.0.7.1")
    assert status == 200, body
    return json.loads(body)[key]


@pytest.mark.parametrize("method,path,holder_body,owner_body,reading", COMMANDS, ids=[c[1] for c in COMMANDS])
def test_no_command_waiting_behind_a_password_change_acts_after_it(corvane, method, path, holder_body,
                                                                    owner_body, reading):
    s = Service(Traced(corvane))
    password = PASSWORD
    status, _, body = s.request("POST", "/api/logs/web_level?level=debug", {"Authorization": basic(password)})
    assert status == 200, body
    for round_ in range(COMMAND_ROUNDS):
        status, headers, body = login(s, password, f"127.0.1.{round_ + 1}")
        assert status == 200, body
        cookie = headers["set-cookie"].split(";")[0]
        answers = []  # (tag, status, body)
        lock = threading.Lock()

        def holder(h):
            # Each command from an address of its own, as commands are
            # rate-limited per address; the tag names it in the trace.
            for n in itertools.count():
                tag = f"{round_}-{h}-{n}"
                got, _, text = s.request(method, f"{path}?holder={tag}",
                                         {"Cookie": cookie, "Content-Type": "application/json"},
                                         json.dumps(holder_body), f"127.{10 + h}.{round_ + 1}.{n % 250 + 1}")
                with lock:
                    answers.append((tag, got, text))
                if got != 200:
                    return

        threads = [threading.Thread(target=holder, args=(h,), daemon=True) for h in range(HOLDERS)]
        for t in threads:
            t.start()
        wait_until(lambda: sum(1 for _, got, _ in answers if got == 200) >= HOLDERS, 60, "the holder's first commands")

        new = f"round-{round_}-password"
        status, _, body = s.request("GET", "/api/config", {"Authorization": basic(password)}, None,
                                    f"127.0.9.{2 * round_ + 1}")
        assert status == 200, body
        owner_doc = json.loads(body)
        owner_doc["web"]["password"] = new
        status, _, body = s.request("PUT", "/api/config", {"Authorization": basic(password),
                                                           "Content-Type": "application/json"},
                                    json.dumps(owner_doc), f"127.0.9.{2 * round_ + 2}")
        assert status == 200, body
        for t in threads:
            t.join(120)
            assert not t.is_alive(), "a holder's session outlived the password change"
        status, _, body = s.request(method, path, {"Authorization": basic(new), "Content-Type": "application/json"},
                                    json.dumps(owner_body), f"127.0.8.{round_ + 1}")
        assert status == 200, body
        password = new

        assert all(got in (200, 401) for _, got, _ in answers), sorted(set(got for _, got, _ in answers))
        for tag, got, text in answers:
            if got == 401:
                assert json.loads(text) == {"error": "unauthorized", "login": "/login.html",
                                            "reason": "password_changed"}, (tag, text)
        # The end of the sessions is in the log, and so is each command
        # answered (its trace goes before its answer), the acting and the end
        # written under the driver lock, in its order.
        answered = [tag for tag, got, _ in answers if got == 200]
        wait_until(lambda: all(traced(corvane, f"{path}?holder={tag}") for tag in answered)
                   and sum(SESSIONS_ENDED in line for line in log_lines(corvane)) == round_ + 1,
                   60, "the round in the log")
        lines = log_lines(corvane)
        ended_at = [i for i, line in enumerate(lines) if SESSIONS_ENDED in line][round_]
        acted = {}
        for i, line in enumerate(lines):
            if ACTING in line and f'uri="{path}?holder={round_}-' in line:
                acted[line.split(f'uri="{path}?holder=')[1].split('"')[0]] = i
        late = sorted(tag for tag, i in acted.items() if i > ended_at)
        assert not late, (round_, "acted after the sessions ended", late)
        # Every command answered 200 acted, and no other did.
        assert set(acted) == set(answered), round_
        if reading:
            # The status shows what the driver published last: the owner's
            # value from its next poll on, and no holder's after it.
            wait_until(lambda: in_force(s, reading, password) == reading[2], 30, f"round {round_}: the owner's value")


def test_two_sign_ins_with_one_cookie_leave_one_session_of_it(corvane):
    s = Service(corvane)
    for round_ in range(10):
        cookie = s.sign_in(f"127.0.4.{round_ + 1}")
        other = s.sign_in(f"127.0.5.{round_ + 1}")
        got = [None, None]
        start = threading.Barrier(2)

        def again(i):
            start.wait()
            got[i] = s.sign_in(f"127.0.{6 + i}.{round_ + 1}", cookie)

        threads = [threading.Thread(target=again, args=(i,), daemon=True) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert all(got), round_

        def reason(c):
            """None while the cookie signs in, else why it does not."""
            status, _, body = s.request("GET", "/api/status", {"Cookie": c})
            assert status in (200, 401), (status, body)
            return json.loads(body)["reason"] if status == 401 else None

        line = [cookie, *got]
        assert sorted(map(str, map(reason, line))) == ["None", "replaced", "replaced"], round_
        sign_out(s, next(c for c in line if reason(c) is None))
        assert all(reason(c) for c in line), round_
        assert reason(other) is None, round_

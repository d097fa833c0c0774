"""Many source addresses at once against the web server's places: slow
sign-in bodies and bodies sent with preflights, handshakes that stall after
their first byte, TLS connections that stay idle and come back as soon as
they are closed, and signed-in event streams from the host itself. Each load
comes from 127.0.x.y addresses (the private namespace owns 127/8) while a
client at 127.0.0.200, and one at 127.0.0.1 where the Control Panel's users
come from, must still be served. The server is the real web server of the
HTTPS harness."""

import asyncio
import collections
import http.client
import json
import multiprocessing
import ssl
import statistics
import subprocess
import time

import pytest

from conftest import sign_in_cookie
from test_https import PASSWORD
from test_web_bounds import HEALTH_WITHIN, start_server

CONTEXT = ssl._create_unverified_context()
LEGIT = ("127.0.0.200", "127.0.0.1")
# TLS handshakes a crowd has under way at once (Crowd.tls).
HANDSHAKES_AT_ONCE = 16


def sources(count):
    return [f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(count)]


class Crowd:
    """`per_address` connections from each of `addresses`, each opened again
    as soon as the server has closed it, run by `behaviour(port, source,
    crowd)` on an event loop in a process of its own (so that the test's own
    clients do not wait for it) until the block ends."""

    def __init__(self, port, addresses, per_address, behaviour):
        self.port, self.behaviour = port, behaviour
        self.pairs = [a for a in addresses for _ in range(per_address)]
        # Known once the block has ended: completed TLS handshakes per
        # address, and the seconds each admitted slow request was kept.
        self.handshakes = collections.Counter()
        self.lifetimes = []
        ctx = multiprocessing.get_context("fork")
        self._stop = ctx.Event()
        self._counts = ctx.Array("q", 2, lock=False)  # handshakes so far, connections open now
        self._results, self._send = ctx.Pipe(duplex=False)
        self.process = ctx.Process(target=self._main)

    @property
    def stopping(self):
        return self._stop.is_set()

    @property
    def handshakes_so_far(self):
        return self._counts[0]

    @property
    def connected(self):
        """Connections open now (of the behaviours that count them)."""
        return self._counts[1]

    def count_open(self, change):
        self._counts[1] += change

    def wait_for(self, what, count, target, stall=90):
        """Until `count()` reaches `target`. The crowd goes at the machine's
        pace, so this waits as long as the count keeps growing, and fails
        only once it has not grown for `stall` seconds (or the crowd's
        process has ended)."""
        best, since = count(), time.monotonic()
        while best < target:
            assert self.process.is_alive(), f"{what}: the crowd's process ended ({self.process.exitcode})"
            assert time.monotonic() - since < stall, f"{what} not reached: {best} of {target}, none more in {stall} s"
            time.sleep(0.2)
            if count() > best:
                best, since = count(), time.monotonic()
        return best

    def wait_for_handshakes(self, target):
        return self.wait_for("the crowd filling the table", lambda: self.handshakes_so_far, target)

    def _main(self):
        asyncio.run(self._run())
        self._send.send((dict(self.handshakes), self.lifetimes))

    def __enter__(self):
        self.process.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        if self._results.poll(60):
            handshakes, self.lifetimes = self._results.recv()
            self.handshakes = collections.Counter(handshakes)
        self.process.join(timeout=10)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()

    async def _run(self):
        async def keep(source):
            while not self.stopping:
                try:
                    await self.behaviour(self.port, source, self)
                except (OSError, ssl.SSLError, asyncio.IncompleteReadError, asyncio.TimeoutError):
                    pass
                await asyncio.sleep(0.01)
        self._handshaking = asyncio.Semaphore(HANDSHAKES_AT_ONCE)
        tasks = [asyncio.create_task(keep(s)) for s in self.pairs]
        while not self.stopping:
            await asyncio.sleep(0.1)
        # The behaviours end at their next look at `stopping`; a handshake
        # still under way then is cut off.
        await asyncio.wait(tasks, timeout=5)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    async def tls(self, source):
        # The crowd's one event loop finishes its handshakes only so fast:
        # a thousand begun together would each take longer, on a loaded
        # machine, than the server lets a handshake hold its place (2 s),
        # and none would ever finish. So no more are under way at once than
        # the loop finishes well within that; the rest wait their turn here,
        # each to be opened as soon as one has finished. A handshake still
        # has long to finish once begun.
        async with self._handshaking:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", self.port, ssl=CONTEXT, local_addr=(source, 0),
                                        server_hostname="localhost"), 60)
        self.handshakes[source] += 1
        self._counts[0] += 1
        return reader, writer

    async def closed(self, reader, seconds):
        """True once the server has closed the connection, within `seconds`."""
        deadline = time.monotonic() + seconds
        while not self.stopping and time.monotonic() < deadline:
            try:
                if not await asyncio.wait_for(reader.read(4096), 0.5):
                    return True
            except asyncio.TimeoutError:
                continue
            except (OSError, ssl.SSLError):
                return True
        return False


def slow_body(method, path):
    head = (f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 4096\r\n\r\n").encode()

    async def behaviour(port, source, crowd):
        reader, writer = await crowd.tls(source)
        try:
            writer.write(head)
            started = time.monotonic()
            while not crowd.stopping:
                if await crowd.closed(reader, 4):
                    crowd.lifetimes.append(time.monotonic() - started)
                    return
                writer.write(b"x")
        finally:
            writer.close()
    return behaviour


async def one_byte(port, source, crowd):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
    try:
        writer.write(b"\x16")
        await crowd.closed(reader, 60)
    finally:
        writer.close()


async def trickle(port, source, crowd):
    """The first bytes of a TLS record, one every 0.1 s: a handshake that is
    never quiet for long, until the server ends it."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
    crowd.count_open(1)
    try:
        writer.write(b"\x16\x03\x01\x02\x00")  # a handshake record of 512 bytes
        while not crowd.stopping:
            try:
                if not await asyncio.wait_for(reader.read(1), 0.1):
                    return
            except asyncio.TimeoutError:
                writer.write(b"\x01")
    finally:
        crowd.count_open(-1)
        writer.close()


async def idle_tls(port, source, crowd):
    reader, writer = await crowd.tls(source)
    try:
        await crowd.closed(reader, 60)
    finally:
        writer.close()


def listen_queue(port):
    """Connections the kernel holds for the server, not yet taken in (the
    Recv-Q of its listening socket)."""
    r = subprocess.run(["ss", "-ltnH", f"sport = :{port}"], capture_output=True, text=True, timeout=30)
    fields = r.stdout.split()
    return int(fields[1]) if fields else 0


class Client:
    def __init__(self, port):
        self.port = port

    def ask(self, source, method, path, body=None, headers=None, think=0.0):
        """(status, body, seconds) of one request on a new connection, sent
        `think` seconds after the handshake (a client on a slow link)."""
        t0 = time.monotonic()
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=60, context=CONTEXT,
                                           source_address=(source, 0))
        try:
            if think:
                conn.connect()
                time.sleep(think)
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            data = r.read()
            return r.status, data, time.monotonic() - t0
        except (OSError, ssl.SSLError, http.client.HTTPException) as e:
            return None, repr(e), time.monotonic() - t0
        finally:
            conn.close()

    def health(self, source):
        status, body, took = self.ask(source, "GET", "/api/health")
        assert status == 200, f"GET /api/health from {source}: {status} {body!r} after {took:.1f} s"
        assert took < HEALTH_WITHIN, f"GET /api/health from {source} took {took:.1f} s"
        return took

    def sign_in(self, source):
        status, body, took = self.ask(source, "POST", "/api/login",
                                      json.dumps({"username": "admin", "password": PASSWORD}),
                                      {"Content-Type": "application/json"})
        assert status == 200, f"sign-in from {source}: {status} {body!r} after {took:.1f} s"
        return took

    def probe_for(self, seconds):
        """The legit clients, each asking every half second for `seconds`."""
        end = time.monotonic() + seconds
        worst = 0.0
        while time.monotonic() < end:
            for source in LEGIT:
                worst = max(worst, self.health(source))
            time.sleep(0.5)
        return worst


def test_slow_requests_without_sign_in_leave_room_for_others(tmp_path):
    server = start_server(tmp_path)
    client = Client(server.port)
    try:
        # 4 addresses x 32 connections: two send the head of a sign-in, two of
        # a preflight, then a byte of the body every 4 s.
        login, options = slow_body("POST", "/api/login"), slow_body("OPTIONS", "/api/status")
        with Crowd(server.port, sources(2), 32, login) as logins, \
                Crowd(server.port, sources(4)[2:], 32, options):
            time.sleep(2)
            client.probe_for(12)
            for source in LEGIT:
                client.sign_in(source)
        # A sign-in body has a few seconds, not ten: the slow ones were cut.
        assert logins.lifetimes, "no slow sign-in was let in at all"
        assert max(logins.lifetimes) < 8, sorted(logins.lifetimes)[-5:]
        # A preflight takes no body: refused from its head.
        status, body, _ = client.ask("127.0.0.9", "OPTIONS", "/api/status", None, {"Content-Length": "4096"})
        assert status == 413, (status, body)
    finally:
        server.stop()


def test_stalled_handshakes_from_many_addresses_give_way(tmp_path):
    server = start_server(tmp_path)
    client = Client(server.port)
    try:
        # 40 addresses x 8 connections: one byte of a TLS record, then nothing.
        with Crowd(server.port, sources(40), 8, one_byte):
            time.sleep(2)
            client.probe_for(12)
    finally:
        server.stop()


def test_handshakes_in_progress_leave_no_one_in_the_listen_queue(tmp_path):
    server = start_server(tmp_path)
    client = Client(server.port)
    try:
        # 20 addresses x 8 connections whose handshakes go on and on: more
        # than there are handshake places. The server takes every connection
        # in as it comes (those it cannot start yet wait beside it, or are
        # closed): nobody is left in the kernel's queue behind them, where
        # every other client would wait too.
        with Crowd(server.port, sources(20), 8, trickle) as crowd:
            crowd.wait_for("the crowd connecting", lambda: crowd.connected, 150)
            queued = [listen_queue(server.port) for _ in range(30)]
            # Never quiet, the crowd's handshakes still give their places up
            # once they have held them a while: the others get theirs (how
            # soon is the unit tests' and the benchmark's matter).
            client.probe_for(12)
        assert statistics.median(queued) < 10, queued
    finally:
        server.stop()


def test_idle_connections_coming_back_cost_a_bounded_number_of_handshakes(tmp_path):
    server = start_server(tmp_path)
    client = Client(server.port)
    try:
        # 10 addresses x 30 idle TLS connections: more than the table holds,
        # each opened again as soon as it is closed for another.
        with Crowd(server.port, sources(10), 30, idle_tls) as crowd:
            started = time.monotonic()
            # The table is full and connections are being closed for others
            # (slow on a loaded machine: the bound below grows with the wait).
            crowd.wait_for_handshakes(151)
            client.probe_for(12)
            window = time.monotonic() - started + 1
        # Each address: a burst of 32, then 2 handshakes a second.
        most = max(crowd.handshakes.values())
        assert most <= 32 + 2 * window + 8, (most, window, dict(crowd.handshakes))
    finally:
        server.stop()


def test_event_streams_of_the_host_leave_room_for_others(tmp_path):
    server = start_server(tmp_path, None, "--real-router")
    client = Client(server.port)
    try:
        conn = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=30, context=CONTEXT)
        conn.request("POST", "/api/login", json.dumps({"username": "admin", "password": PASSWORD}),
                     {"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        cookie = r.getheader("set-cookie").split(";")[0]
        conn.close()
        # 96 signed-in event streams from the host.
        streams, answers = [], collections.Counter()
        for _ in range(96):
            s = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=30, context=CONTEXT)
            s.request("GET", "/api/events", headers={"Cookie": cookie})
            r = s.getresponse()
            answers[r.status] += 1
            streams.append((s, r))
        assert answers[200] <= 32, dict(answers)
        assert answers[503] == 96 - answers[200], dict(answers)
        for source in LEGIT:
            status, body, took = client.ask(source, "GET", "/api/status", headers={"Cookie": cookie})
            assert status == 200 and took < HEALTH_WITHIN, (source, status, took)
        for s, _ in streams:
            s.close()
    finally:
        server.stop()


async def slow_chunked_sign_in(port, source, crowd):
    """A sign-in whose chunked body comes a chunk a second: the server cuts
    it at its whole-body deadline."""
    reader, writer = await crowd.tls(source)
    try:
        writer.write(b"POST /api/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        while not crowd.stopping:
            if await crowd.closed(reader, 1):
                return
            writer.write(b"1\r\n{\r\n")
    finally:
        writer.close()


def test_new_connections_are_not_closed_for_slow_sign_ins(tmp_path):
    server = start_server(tmp_path)
    client = Client(server.port)
    try:
        cookie = sign_in_cookie(server.port, PASSWORD)
        failed = []
        # 20 addresses x 8 sign-ins whose chunked bodies last up to 10 s each:
        # more requests without sign-in than the table has places.
        with Crowd(server.port, sources(20), 8, slow_chunked_sign_in) as crowd:
            crowd.wait_for_handshakes(128)
            # A new connection for every request, from each legit address
            # (within the new connections an address may open a second),
            # its request sent a moment after its handshake, as over a slow
            # link: meanwhile the crowd's new connections need room.
            for round_ in range(30):
                started = time.monotonic()
                for source in LEGIT:
                    status, body, _ = client.ask(source, "GET", "/api/status", headers={"Cookie": cookie},
                                                 think=0.3)
                    if status != 200:
                        failed.append((source, "GET /api/status", status, body))
                if round_ % 5 == 0:
                    status, body, _ = client.ask(LEGIT[0], "POST", "/api/login",
                                                 json.dumps({"username": "admin", "password": PASSWORD}),
                                                 {"Content-Type": "application/json"})
                    if status != 200:
                        failed.append((LEGIT[0], "POST /api/login", status, body))
                time.sleep(max(0.0, started + 1.0 - time.monotonic()))
        assert not failed, failed
    finally:
        server.stop()


def slow_signed_in_body(cookie):
    head = (f"POST /api/status HTTP/1.1\r\nHost: localhost\r\nCookie: {cookie}\r\n"
            "Content-Type: application/json\r\nContent-Length: 4096\r\n\r\n").encode()

    async def behaviour(port, source, crowd):
        reader, writer = await crowd.tls(source)
        try:
            writer.write(head)
            while not crowd.stopping:
                if await crowd.closed(reader, 4):
                    return
                writer.write(b"x")
        finally:
            writer.close()
    return behaviour


def test_one_signed_in_client_with_slow_bodies_leaves_room_for_others(tmp_path):
    server = start_server(tmp_path)
    client = Client(server.port)
    try:
        cookie = sign_in_cookie(server.port, PASSWORD)
        # 4 addresses x 32 connections of one signed-in client, each sending
        # a body a byte every 4 s: as many as the table has places.
        with Crowd(server.port, sources(4), 32, slow_signed_in_body(cookie)) as crowd:
            crowd.wait_for_handshakes(128)
            time.sleep(1)
            failed = []
            for round_ in range(20):
                started = time.monotonic()
                for source in LEGIT:
                    path, headers = ("/api/status", {"Cookie": cookie}) if round_ % 2 else ("/api/health", {})
                    status, body, _ = client.ask(source, "GET", path, headers=headers)
                    if status != 200:
                        failed.append((source, path, status, body))
                time.sleep(max(0.0, started + 0.6 - time.monotonic()))
        assert not failed, failed
    finally:
        server.stop()


async def slow_head(port, source, crowd):
    """The head of a sign-in, a byte every 4 s, for as long as the server
    keeps the connection."""
    head = (b"POST /api/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            b"Content-Length: 40\r\n\r\n")
    reader, writer = await crowd.tls(source)
    try:
        for i in range(len(head)):
            writer.write(head[i:i + 1])
            if await crowd.closed(reader, 4) or crowd.stopping:
                return
    finally:
        writer.close()


OWNERS = ("127.0.0.200", "127.0.0.201", "127.0.0.202")


@pytest.mark.parametrize("load", ["slow heads", "signed-in slow bodies"])
def test_sign_ins_are_not_closed_for_room(tmp_path, load):
    server = start_server(tmp_path)
    client = Client(server.port)
    try:
        if load == "slow heads":
            # 40 addresses x 32 connections without sign-in, each sending
            # its request's head a byte every 4 s: ten times the table.
            crowd = Crowd(server.port, sources(40), 32, slow_head)
        else:
            # 4 addresses x 32 connections of one signed-in client, each
            # sending its body a byte every 4 s: the whole table.
            crowd = Crowd(server.port, sources(4), 32, slow_signed_in_body(sign_in_cookie(server.port, PASSWORD)))
        failed = []
        with crowd:
            crowd.wait_for_handshakes(128)
            # The owner signs in again and again from three addresses, each
            # sign-in on a new connection that needs room in the table.
            for i in range(12):
                source = OWNERS[i % len(OWNERS)]
                status, body, _ = client.ask(source, "POST", "/api/login",
                                             json.dumps({"username": "admin", "password": PASSWORD}),
                                             {"Content-Type": "application/json"})
                if status != 200:
                    failed.append((source, status, body))
        assert not failed, failed
    finally:
        server.stop()

#!/usr/bin/python3
"""Loads on the HTTPS port (or the GX Control Panel route, or the EVCS
Modbus server) from many loopback source addresses, with a legit client's
latency measured meanwhile: what `bench/compare` reports in its rows on slow
sign-in bodies, handshake slots, event streams, the Control Panel route and
the EVCS server, and what one can run alone against any server on loopback:

  web_attacks.py --port P [--host H] [--pid PID] --attack NAME [--seconds S] [--cookie C]

Attacks (every attacker connection is refilled as soon as the server
closes it, as a determined client would):
  slow-login    4 addresses x 32 connections: the head of POST /api/login
                announcing 4096 body bytes, then one byte every 4 s;
  slow-options  the same with OPTIONS /api/status;
  one-byte      40 addresses x 8 TCP connections: one TLS byte, then silence;
  trickle       20 addresses x 8 TCP connections: the header of a 512-byte
                TLS handshake record, then one byte of it every 0.1 s;
  idle-tls      100 addresses x 30 TLS connections idle after the handshake;
  streams       96 signed-in event streams (GET /api/events) from 127.0.0.1
                (needs --cookie);
  panel-slow-login
                40 addresses x 1 plain HTTP connection to the Control Panel
                route (--host, --port: nginx's): the head of POST /api/login
                announcing 100 body bytes and the first of them, then one
                byte a second;
  evcs-busy     8 addresses x 4 Modbus TCP connections to the EVCS server
                (every loopback place), each reading the EVCS block every
                half second, never idle.

The legit client is 127.0.0.200: a new TLS connection every half second with
one GET /api/health (or GET /api/status with --cookie), each given up to 60 s;
for panel-slow-login the same over plain HTTP through the route, for
evcs-busy a new Modbus TCP connection reading the EVCS block.
Prints one JSON object: the legit client's latencies (median, 90th
percentile, maximum, failures), the server's CPU seconds over the window and
its RSS before and at the peak (with --pid; with its children, such as
nginx's workers), and the attackers' connection
count. Runs only on loopback; the caller provides the private network
namespace (bench/compare does)."""

import argparse
import asyncio
import http.client
import json
import multiprocessing
import os
import signal
import socket
import ssl
import statistics
import struct
import threading
import time

LEGIT = "127.0.0.200"
PROBE_EVERY = 0.5
PROBE_TIMEOUT = 60


_CONTEXT = []


def tls_context():
    """One client context per process (making one loads the CA store)."""
    if not _CONTEXT or _CONTEXT[0][0] != os.getpid():
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        _CONTEXT[:] = [(os.getpid(), ctx)]
    return _CONTEXT[0][1]


def sources(count):
    """`count` attacker addresses, 127.0.1.1 onwards (none of them 127.0.0.x)."""
    return [f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(count)]


# ---------------------------------------------------------------- attackers

async def _wait_closed(reader, seconds=None):
    """True once the server has closed the connection (within `seconds`)."""
    try:
        data = await asyncio.wait_for(reader.read(65536), seconds)
        while data:
            data = await asyncio.wait_for(reader.read(65536), seconds)
        return True
    except asyncio.TimeoutError:
        return False
    except (OSError, ssl.SSLError, asyncio.IncompleteReadError):
        return True


async def slow_body(port, source, head):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=tls_context(), local_addr=(source, 0),
                                                   server_hostname="localhost")
    try:
        writer.write(head)
        await writer.drain()
        while not await _wait_closed(reader, 4):
            writer.write(b"x")
            await writer.drain()
    finally:
        writer.close()


async def one_byte(port, source):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
    try:
        writer.write(b"\x16")
        await writer.drain()
        await _wait_closed(reader)
    finally:
        writer.close()


async def trickle(port, source):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
    try:
        writer.write(b"\x16\x03\x01\x02\x00")  # a handshake record of 512 bytes
        await writer.drain()
        while not await _wait_closed(reader, 0.1):
            writer.write(b"\x01")
            await writer.drain()
    finally:
        writer.close()


async def idle_tls(port, source):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=tls_context(), local_addr=(source, 0),
                                                   server_hostname="localhost")
    try:
        await _wait_closed(reader)
    finally:
        writer.close()


async def stream(port, source, cookie):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=tls_context(), local_addr=(source, 0),
                                                   server_hostname="localhost")
    try:
        writer.write(f"GET /api/events HTTP/1.1\r\nHost: localhost\r\nCookie: {cookie}\r\n\r\n".encode())
        await writer.drain()
        await _wait_closed(reader)
    finally:
        writer.close()


async def panel_slow_login(host, port, source):
    reader, writer = await asyncio.open_connection(host, port, local_addr=(source, 0))
    try:
        writer.write(b"POST /api/login HTTP/1.1\r\nHost: gx\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 100\r\n\r\n{")
        await writer.drain()
        while not await _wait_closed(reader, 1):
            writer.write(b" ")
            await writer.drain()
    finally:
        writer.close()


EVCS_READ = (5000, 50)


def modbus_read_request(tid):
    return struct.pack(">HHHBBHH", tid & 0xFFFF, 0, 6, 1, 3, *EVCS_READ)


async def evcs_busy(host, port, source):
    reader, writer = await asyncio.open_connection(host, port, local_addr=(source, 0))
    try:
        tid = 0
        while True:
            tid += 1
            writer.write(modbus_read_request(tid))
            await writer.drain()
            head = await reader.readexactly(6)
            await reader.readexactly(struct.unpack(">H", head[4:6])[0])
            await asyncio.sleep(0.5)
    finally:
        writer.close()


def plan(name, cookie, host="127.0.0.1"):
    """(addresses, connections per address, behaviour(port, source))."""
    if name in ("slow-login", "slow-options"):
        method, path = ("POST", "/api/login") if name == "slow-login" else ("OPTIONS", "/api/status")
        head = (f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                "Content-Length: 4096\r\n\r\n").encode()
        return sources(4), 32, lambda port, src: slow_body(port, src, head)
    if name == "one-byte":
        return sources(40), 8, one_byte
    if name == "trickle":
        return sources(20), 8, trickle
    if name == "idle-tls":
        return sources(100), 30, idle_tls
    if name == "streams":
        return ["127.0.0.1"], 96, lambda port, src: stream(port, src, cookie)
    if name == "panel-slow-login":
        return sources(40), 1, lambda port, src: panel_slow_login(host, port, src)
    if name == "evcs-busy":
        return sources(8), 4, lambda port, src: evcs_busy(host, port, src)
    raise ValueError(name)


async def _attack(port, pairs, behaviour, deadline, opened):
    async def keep(source):
        while time.monotonic() < deadline:
            opened.value += 1
            try:
                await asyncio.wait_for(behaviour(port, source), max(0.1, deadline - time.monotonic()))
            except (OSError, ssl.SSLError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                await asyncio.sleep(0.01)  # refused: try again at once
    await asyncio.gather(*(keep(source) for source in pairs), return_exceptions=True)


def _attacker(port, name, cookie, share, shares, seconds, opened, host):
    signal.signal(signal.SIGTERM, signal.SIG_DFL)  # not the parent's handler
    addresses, per, behaviour = plan(name, cookie, host)
    pairs = [a for a in addresses for _ in range(per)][share::shares]
    asyncio.run(_attack(port, pairs, behaviour, time.monotonic() + seconds, opened))


# ---------------------------------------------------------------- the legit client and the server's figures

def probe_modbus(host, port):
    """Seconds one new Modbus TCP connection from LEGIT takes for an answer
    to its read of the EVCS block; None when it failed."""
    t0 = time.monotonic()
    try:
        with socket.create_connection((host, port), timeout=PROBE_TIMEOUT, source_address=(LEGIT, 0)) as s:
            s.sendall(modbus_read_request(1))
            answer = b""
            while len(answer) < 6 or len(answer) < 6 + struct.unpack(">H", answer[4:6])[0]:
                piece = s.recv(512)
                if not piece:
                    return None
                answer += piece
        return time.monotonic() - t0 if answer[7] == 3 else None
    except OSError:
        return None


def probe(port, cookie, host="127.0.0.1", plain=False):
    """Seconds one new connection from LEGIT takes for its answer; None when
    it failed."""
    t0 = time.monotonic()
    if plain:
        conn = http.client.HTTPConnection(host, port, timeout=PROBE_TIMEOUT, source_address=(LEGIT, 0))
    else:
        conn = http.client.HTTPSConnection(host, port, context=tls_context(), timeout=PROBE_TIMEOUT,
                                           source_address=(LEGIT, 0))
    try:
        if cookie:
            conn.request("GET", "/api/status", headers={"Cookie": cookie})
        else:
            conn.request("GET", "/api/health")
        r = conn.getresponse()
        r.read()
        return time.monotonic() - t0 if r.status == 200 else None
    except (OSError, ssl.SSLError, http.client.HTTPException):
        return None
    finally:
        conn.close()


def family(pid):
    """The process and its children (nginx's workers)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [pid] + [int(x) for x in f.read().split()]
    except OSError:
        return [pid]


def cpu_seconds(pid):
    total = 0
    for p in family(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    total = 0
    for p in family(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def run(port, name, seconds, pid=None, cookie=None, processes=4, warmup=2.0, host="127.0.0.1"):
    """Runs attack `name` for `seconds` (after `warmup` seconds to build up)
    while the legit client probes; gives the figures as a dict."""
    stream_cookie = cookie if name == "streams" else None
    opened = multiprocessing.Value("q", 0, lock=False)
    ctx = multiprocessing.get_context("fork")
    shares = 1 if name == "streams" else processes
    attackers = [ctx.Process(target=_attacker,
                             args=(port, name, stream_cookie, i, shares, seconds + warmup, opened, host))
                 for i in range(shares)]
    before = rss_mib(pid) if pid else 0.0
    for p in attackers:
        p.start()
    time.sleep(warmup)
    cpu0 = cpu_seconds(pid) if pid else 0.0
    peak = [before]
    latencies, failures = [], [0]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_mib(pid))
            time.sleep(0.1)

    sampler = threading.Thread(target=sample) if pid else None
    if sampler:
        sampler.start()
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        started = time.monotonic()
        if name == "evcs-busy":
            took = probe_modbus(host, port)
        else:
            took = probe(port, cookie, host, plain=name.startswith("panel-"))
        if took is None:
            failures[0] += 1
        else:
            latencies.append(took)
        time.sleep(max(0.0, started + PROBE_EVERY - time.monotonic()))
    window = time.monotonic() - t0
    cpu = (cpu_seconds(pid) - cpu0) if pid else 0.0
    stop.set()
    if sampler:
        sampler.join()
    for p in attackers:
        p.join(timeout=PROBE_TIMEOUT + 10)
        if p.is_alive():
            p.terminate()
            p.join()
    lat = sorted(latencies)
    return {
        "attack": name,
        "window_s": round(window, 1),
        "probes": len(lat) + failures[0],
        "failures": failures[0],
        "median_s": round(statistics.median(lat), 3) if lat else None,
        "p90_s": round(lat[int(0.9 * (len(lat) - 1))], 3) if lat else None,
        "max_s": round(lat[-1], 3) if lat else None,
        "cpu_s": round(cpu, 2),
        "rss_before_mib": round(before, 1),
        "rss_peak_mib": round(peak[0], 1),
        "attacker_connections": opened.value,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host", default="127.0.0.1", help="the server's address (the Control Panel route's)")
    ap.add_argument("--pid", type=int)
    ap.add_argument("--attack", required=True,
                    choices=["slow-login", "slow-options", "one-byte", "trickle", "idle-tls", "streams",
                             "panel-slow-login", "evcs-busy"])
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--cookie", help="a session cookie (name=value): the legit client's and the streams'")
    ap.add_argument("--processes", type=int, default=4, help="attacker processes")
    a = ap.parse_args()
    if a.attack == "streams" and not a.cookie:
        ap.error("streams needs --cookie")
    print(json.dumps(run(a.port, a.attack, a.seconds, a.pid, a.cookie, a.processes, host=a.host)))


if __name__ == "__main__":
    main()

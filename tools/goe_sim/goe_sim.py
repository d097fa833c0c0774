#!/usr/bin/python3
"""A go-e charger's local HTTP API v2 on a free loopback port.

GET /api/status answers the charger's state (only the keys of "filter" when
given); GET /api/set?key=value changes amp (6-32), frc (0, 1, 2) or psm
(0, 1, 2) and answers {key: true}. The vehicle follows: with frc=2 it charges
at amp on one (psm=1) or three phases, and "nrg", "acu" and "eto" follow.

Prints "listening PORT" first, then reads commands on standard input, each
answered by its lines and "ok":
  requests            every request target so far, one a line
  clear               forgets them
  set KEY JSON        sets a status key (JSON value)
  refuse KEY JSON     answers writes of KEY with {KEY: JSON} and keeps the state
  status CODE         answers every request with this HTTP status
  hang on|off         accepts requests and never answers
  body TEXT           answers every request with this raw body (non-JSON)
  normal              ends refuse/status/hang/body
  quit
"""

import asyncio
import json
import sys
import time

from aiohttp import web


class Charger:
    def __init__(self):
        self.state = {"car": 3, "err": 0, "amp": 6, "frc": 0, "alw": True, "pnp": 3, "psm": 2,
                      "fwv": "56.8", "sse": "012345", "modelStatus": 0}
        self.energy_wh = 1500.0
        self.last = time.monotonic()
        self.requests = []
        self.refusals = {}
        self.status_code = None
        self.hang = False
        self.raw_body = None

    def charging(self):
        return self.state.get("frc") == 2

    def advance(self):
        now = time.monotonic()
        phases = 1 if self.state.get("psm") == 1 else 3
        if self.charging():
            self.energy_wh += 230.0 * self.state["amp"] * phases * (now - self.last) / 3600.0
        self.last = now

    def status(self):
        self.advance()
        phases = 1 if self.state.get("psm") == 1 else 3
        amps = float(self.state["amp"]) if self.charging() else 0.0
        currents = [amps if i < phases else 0.0 for i in range(3)]
        powers = [round(230.0 * a, 1) for a in currents]
        out = dict(self.state)
        out["car"] = 2 if self.charging() else self.state["car"]
        out["acu"] = int(amps) if self.charging() else None
        if out["acu"] is None:
            out["acu"] = 0
        out["nrg"] = [230, 230, 230, 0] + currents + powers + [0, sum(powers), 0, 0, 0, 0]
        out["eto"] = round(self.energy_wh)
        return out


def make_app(c):
    async def handle(request):
        c.requests.append(request.path_qs)
        print(f"request {request.method} {request.path_qs}", file=sys.stderr, flush=True)
        if c.hang:
            await asyncio.sleep(3600)
        if c.status_code:
            return web.Response(status=c.status_code, text="error")
        if c.raw_body is not None:
            return web.Response(text=c.raw_body)
        if request.path == "/api/status":
            s = c.status()
            keys = request.query.get("filter")
            if keys:
                s = {k: s[k] for k in keys.split(",") if k in s}
            return web.json_response(s)
        if request.path == "/api/set":
            answer = {}
            for key, value in request.query.items():
                if key in c.refusals:
                    answer[key] = c.refusals[key]
                    continue
                try:
                    v = int(value)
                except ValueError:
                    answer[key] = "invalid value"
                    continue
                ok = {"amp": 6 <= v <= 32, "frc": v in (0, 1, 2), "psm": v in (0, 1, 2)}.get(key, False)
                if ok:
                    c.advance()
                    c.state[key] = v
                answer[key] = True if ok else "invalid value"
            return web.json_response(answer)
        return web.Response(status=404, text="not found")

    app = web.Application()
    app.router.add_route("GET", "/{tail:.*}", handle)
    return app


async def commands(c):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = (await reader.readline()).decode()
        if not line:
            break
        words = line.split(maxsplit=2)
        out = []
        try:
            if not words:
                continue
            cmd = words[0]
            if cmd == "quit":
                break
            elif cmd == "requests":
                out = list(c.requests)
            elif cmd == "clear":
                c.requests.clear()
            elif cmd == "set":
                c.state[words[1]] = json.loads(words[2])
            elif cmd == "refuse":
                c.refusals[words[1]] = json.loads(words[2])
            elif cmd == "status":
                c.status_code = int(words[1])
            elif cmd == "hang":
                c.hang = words[1] == "on"
            elif cmd == "body":
                c.raw_body = line.split(maxsplit=1)[1].rstrip("\n")
            elif cmd == "normal":
                c.refusals.clear()
                c.status_code = None
                c.hang = False
                c.raw_body = None
            else:
                out = [f"error unknown command {cmd}"]
        except (IndexError, ValueError) as e:
            out = [f"error {e}"]
        for o in out:
            print(o)
        print("ok", flush=True)


async def main():
    c = Charger()
    runner = web.AppRunner(make_app(c), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"listening {port}", flush=True)
    # Awaited here rather than left to a task of its own: the event loop
    # holds tasks only weakly, and the pipe's protocol holds the reader only
    # weakly, so an unreferenced command task could be collected as garbage
    # while it waits for a line, leaving the commands unanswered.
    await commands(c)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())

#!/usr/bin/python3
"""The Zaptec cloud API for one charger, over TLS on 127.0.0.1, for tests.

  POST /oauth/token                         password grant: checks the form (grant_type, username,
                                            password, scope=openid in this order, nothing else), its
                                            content-type and a "Corvane/" user-agent; answers
                                            {access_token, expires_in, token_type}
  GET  /api/chargers/{id}/state             the observation list (-2, 100, 501-513, 708, 710, 718,
                                            721, 911), camelCase keys or PascalCase with --pascal
  POST /api/chargers/{id}/update            {"maxChargeCurrent": A}: id 510 follows
  POST /api/chargers/{id}/sendCommand/506   final stop: 718 "1", 710 "5" ("1" without a vehicle)
  POST /api/chargers/{id}/sendCommand/507   resume: 718 "0"
Every request but the token request needs a bearer token the simulator issued (else 401). A
connected vehicle charges (710 "3") while 510 is at least 6 A and no final stop holds; with --paused
the charger starts in a final stop.

    zaptec_sim.py --cert PEM --key PEM [--port 0] [--charger-id UUID] [--username U] [--password P]
                  [--pascal] [--paused] [--variant Go|Go2|ProMID] [--device-type Go|Pro]

Prints "listening PORT" first, then takes commands on standard input, one a line, each answered
by its output lines and "ok" ("error ..." on a bad one):
  requests                  every request so far as one JSON object a line: t (seconds since the
                            start, monotonic), method, path, body, user_agent, content_type
  clear                     forgets the requests
  fault PATH STATUS N RETRY [BODY]
                            answers the next N requests whose path ends with PATH with STATUS, the
                            header Retry-After RETRY ("-" for none) and BODY (rest of the line, may
                            be empty); STATUS 302 adds a Location header
  delay PATH SECONDS N      the next N requests whose path ends with PATH wait SECONDS first
  delay clear               forgets the delays not used yet (requests already waiting go on)
  huge PATH N               the next N such requests get a 200 with a 2 MiB JSON body
  token TEXT                every token answer from now on is TEXT (raw); "token -" restores
  set ID TEXT               sets an observation value (a new timestamp); "set ID -" removes it
  vehicle on|off            plugs a vehicle in or out
  pascal on|off             PascalCase keys in the state answer
  quit
"""

import argparse
import asyncio
import datetime
import json
import secrets
import ssl
import sys
import time
import urllib.parse

from aiohttp import web

USER_AGENT_PREFIX = "Corvane/"
SESSION_ID = "3f2d8e9a-5b1c-4d7e-9f00-a1b2c3d4e5f6"


def utc_now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class Cloud:
    def __init__(self, args):
        self.args = args
        self.charger_id = args.charger_id.lower()
        self.started = time.monotonic()
        self.requests = []
        self.tokens = set()
        self.token_answer = None
        self.faults = []  # [path suffix, status, count, retry, body]
        self.delays = []  # [path suffix, seconds, count]
        self.huge = []  # [path suffix, count]
        self.pascal = args.pascal
        self.values = {}  # state id -> [timestamp text, value text]
        self.vehicle = True
        self.final_stop = args.paused
        self.max_current = 0.0
        caps = {"ProductVariant": args.variant, "DeviceType": args.device_type}
        self.put(-2, "1")
        self.put(100, json.dumps(caps))
        for sid in (501, 502, 503):
            self.put(sid, "230.1")
        self.put(911, "2.4.1.7")
        self.follow()

    def put(self, sid, value):
        old = self.values.get(sid)
        if old is not None and old[1] == value:
            return
        self.values[sid] = [utc_now_text(), value]

    def drop(self, sid):
        self.values.pop(sid, None)

    def follow(self):
        """The charger's readings after a change of setting or vehicle."""
        self.put(510, repr(float(self.max_current)))
        self.put(718, "1" if self.final_stop else "0")
        charging = self.vehicle and not self.final_stop and self.max_current >= 6
        amps = self.max_current if charging else 0.0
        if not self.vehicle:
            self.put(710, "1")
            self.drop(721)
        elif self.final_stop:
            self.put(710, "5")
        else:
            self.put(710, "3" if charging else "2")
        if self.vehicle:
            self.put(721, SESSION_ID)
        for sid in (507, 508, 509):
            self.put(sid, f"{amps:.3f}")
        self.put(708, f"{amps:.3f}")
        self.put(513, f"{amps * 230.1 * 3:.1f}")

    def observations(self):
        keys = ("ChargerId", "StateId", "Timestamp", "ValueAsString") if self.pascal else \
               ("chargerId", "stateId", "timestamp", "valueAsString")
        return [dict(zip(keys, (self.charger_id, sid, stamp, value)))
                for sid, (stamp, value) in sorted(self.values.items())]



def take(table, path, count_index):
    """The first scripted entry for `path` with answers left, counted down."""
    for entry in table:
        if path.endswith(entry[0]) and entry[count_index] > 0:
            entry[count_index] -= 1
            return entry
    return None


def make_app(cloud):
    prefix = f"/api/chargers/{cloud.charger_id}"

    async def handle(request):
        body = await request.text()
        path = request.path
        cloud.requests.append({
            "t": round(time.monotonic() - cloud.started, 4),
            "method": request.method,
            "path": path,
            "body": body,
            "user_agent": request.headers.get("User-Agent", ""),
            "content_type": request.headers.get("Content-Type", ""),
        })
        delay = take(cloud.delays, path, 2)
        if delay:
            await asyncio.sleep(delay[1])
        fault = take(cloud.faults, path, 2)
        if fault:
            headers = {}
            if fault[3] != "-":
                headers["Retry-After"] = fault[3]
            if fault[1] in (301, 302, 307, 308):
                headers["Location"] = "https://elsewhere.invalid/"
            return web.Response(status=fault[1], text=fault[4], headers=headers,
                                content_type="application/json")
        huge = take(cloud.huge, path, 1)
        if huge:
            return web.Response(text=json.dumps(["x" * (2 * 1024 * 1024)]), content_type="application/json")

        if path == "/oauth/token" and request.method == "POST":
            return token(request, body)
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer ") or auth[len("Bearer "):] not in cloud.tokens:
            return web.json_response({"Message": "Authorization has been denied for this request."}, status=401)
        if path == prefix + "/state" and request.method == "GET":
            return web.json_response(cloud.observations())
        if path == prefix + "/update" and request.method == "POST":
            try:
                amps = json.loads(body)["maxChargeCurrent"]
            except (ValueError, KeyError, TypeError):
                return web.json_response({"Code": 400}, status=400)
            if not isinstance(amps, (int, float)) or isinstance(amps, bool) or not 0 <= amps <= 32:
                return web.json_response({"Code": 400}, status=400)
            cloud.max_current = float(amps)
            cloud.follow()
            return web.Response(status=200)
        if path == prefix + "/sendCommand/506" and request.method == "POST":
            cloud.final_stop = True
            cloud.follow()
            return web.Response(status=200)
        if path == prefix + "/sendCommand/507" and request.method == "POST":
            cloud.final_stop = False
            cloud.follow()
            return web.Response(status=200)
        return web.json_response({"Message": "not found"}, status=404)

    def token(request, body):
        if request.headers.get("Content-Type") != "application/x-www-form-urlencoded":
            return web.json_response({"error": "invalid_request", "why": "content-type"}, status=400)
        if not request.headers.get("User-Agent", "").startswith(USER_AGENT_PREFIX):
            return web.json_response({"error": "invalid_request", "why": "user-agent"}, status=400)
        expected = [("grant_type", "password"), ("username", cloud.args.username),
                    ("password", cloud.args.password), ("scope", "openid")]
        try:
            pairs = urllib.parse.parse_qsl(body, keep_blank_values=True, strict_parsing=True)
        except ValueError:
            pairs = []
        if [k for k, _ in pairs] != [k for k, _ in expected]:
            return web.json_response({"error": "invalid_request", "why": "form"}, status=400)
        if pairs != expected:
            return web.json_response({"error": "invalid_grant"}, status=400)
        if cloud.token_answer is not None:
            try:
                issued = json.loads(cloud.token_answer).get("access_token")
                if isinstance(issued, str):
                    cloud.tokens.add(issued)
            except (ValueError, AttributeError):
                pass
            return web.Response(text=cloud.token_answer, content_type="application/json")
        issued = secrets.token_urlsafe(32)
        cloud.tokens.add(issued)
        return web.json_response({"access_token": issued, "expires_in": 3600, "token_type": "Bearer"})

    app = web.Application(client_max_size=4 * 1024 * 1024)
    app.router.add_route("*", "/{tail:.*}", handle)
    return app


def command(cloud, line):
    words = line.split()
    out = []
    cmd = words[0]
    if cmd == "requests":
        out = [json.dumps(r) for r in cloud.requests]
    elif cmd == "clear":
        cloud.requests.clear()
    elif cmd == "fault":
        parts = line.split(" ", 5)
        body = parts[5] if len(parts) > 5 else ""
        cloud.faults.append([parts[1], int(parts[2]), int(parts[3]), parts[4], body])
    elif cmd == "delay" and words[1:] == ["clear"]:
        cloud.delays.clear()
    elif cmd == "delay":
        cloud.delays.append([words[1], float(words[2]), int(words[3])])
    elif cmd == "huge":
        cloud.huge.append([words[1], int(words[2])])
    elif cmd == "token":
        rest = line.split(" ", 1)[1]
        cloud.token_answer = None if rest == "-" else rest
    elif cmd == "set":
        sid, rest = int(words[1]), line.split(" ", 2)[2]
        if rest == "-":
            cloud.drop(sid)
        else:
            cloud.put(sid, rest)
    elif cmd == "vehicle":
        cloud.vehicle = words[1] == "on"
        cloud.follow()
    elif cmd == "pascal":
        cloud.pascal = words[1] == "on"
    else:
        out = [f"error unknown command {cmd}"]
    return out


async def commands(cloud):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = (await reader.readline()).decode()
        if not line:
            break
        line = line.rstrip("\n")
        if not line.strip():
            print("ok", flush=True)
            continue
        if line.split()[0] == "quit":
            break
        try:
            out = command(cloud, line)
        except (IndexError, ValueError) as e:
            out = [f"error {e}"]
        for o in out:
            print(o)
        print("ok", flush=True)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--charger-id", default="c0ffee00-0000-4000-8000-00000000000a")
    p.add_argument("--username", default="service@example.com")
    p.add_argument("--password", default="s3cret pass&word")
    p.add_argument("--pascal", action="store_true")
    p.add_argument("--paused", action="store_true")
    p.add_argument("--variant", default="Go")
    p.add_argument("--device-type", default="Go")
    args = p.parse_args()
    cloud = Cloud(args)
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(args.cert, args.key)
    runner = web.AppRunner(make_app(cloud), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port, ssl_context=tls)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"listening {port}", flush=True)
    # Awaited here rather than left to a task of its own: the event loop
    # holds tasks only weakly, and the pipe's protocol holds the reader only
    # weakly, so an unreferenced command task could be collected as garbage
    # while it waits for a line, leaving the commands unanswered.
    await commands(cloud)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())

#!/usr/bin/python3
"""A WARP2 Pro / WARP3 Pro charger on 127.0.0.1 for tests: the HTTP JSON API
(/info/*, /evse/*) behind HTTP Digest authentication checked here with
hashlib, and the WebSocket event stream on /ws pushing {topic, payload}
messages. A vehicle follows the external current.

Prints "listening PORT" first, then takes commands on standard input, one a
line, each answered by its output lines and "ok" ("error ..." on a bad one):
  requests                  every request so far: METHOD PATH nc=NC BODY
  fault PATH STATUS [N]     answer the next N requests to PATH with STATUS
  hang PATH [N]             never answer the next N requests to PATH
  nonjson PATH [N]          answer the next N requests to PATH with a non-JSON body
  huge PATH [N]             answer the next N requests to PATH with a 2 MiB JSON body
  stale                     a new nonce; the old one is answered with stale=true
  set KEY VALUE             vehicle on|off, external_enabled on|off,
                            phase_auto_switch on|off
  push TEXT                 send TEXT as one text frame to every stream
  binary                    send a binary frame to every stream
  bigframe BYTES            send a text frame of BYTES bytes (white space around one message)
  close                     close every stream
  quiet on|off              send no frames (pings are still answered)
  silent on|off             send no frames and answer no pings; streams stay open
  quit
"""

import argparse
import asyncio
import hashlib
import json
import re
import secrets
import sys

from aiohttp import WSCloseCode, WSMsgType, web

ALGORITHMS = {"MD5": hashlib.md5, "SHA256": hashlib.sha256, "SHA-256": hashlib.sha256}
PARAM = re.compile(r'\s*([A-Za-z0-9_*-]+)\s*=\s*("((?:[^"\\]|\\.)*)"|[^\s,]+)\s*,?')


def parse_authorization(value):
    if not value.startswith("Digest "):
        return None
    params = {}
    for m in PARAM.finditer(value[len("Digest "):]):
        params[m.group(1).lower()] = m.group(3) if m.group(3) is not None else m.group(2)
    return params


class Charger:
    def __init__(self, args):
        self.args = args
        self.features = args.features.split(",") if args.features else []
        self.nonce = secrets.token_hex(16)
        self.old_nonces = set()
        self.last_nc = {}
        self.requests = []
        self.faults = {}  # path -> list of (kind, status)
        self.streams = set()
        self.vehicle = True
        self.external_enabled = True
        self.phase_auto_switch = False
        self.external_current = 0  # mA
        self.energy = 1234.5  # kWh
        self.quiet = False  # no frames
        self.silent = False  # no frames, no pongs

    # --- Digest ---------------------------------------------------------
    def challenge(self, stale=False):
        parts = [f'realm="{self.args.realm}"', f'nonce="{self.nonce}"', 'opaque="warp-sim"']
        if self.args.qop != "none":
            parts.append(f'qop="{self.args.qop}"')
        if self.args.algorithm:
            parts.append(f"algorithm={self.args.algorithm}")
        if stale:
            parts.append("stale=true")
        return "Digest " + ", ".join(parts)

    def check(self, request, body):
        """None when authorised, else the 401 answer."""
        if not self.args.username:
            return None
        header = request.headers.get("Authorization")
        params = parse_authorization(header) if header else None
        if params is None:
            # A first request: a fresh nonce; the previous one turns stale.
            self.old_nonces.add(self.nonce)
            self.nonce = secrets.token_hex(16)
            return self.unauthorized()
        if params.get("nonce") in self.old_nonces:
            return self.unauthorized(stale=True)
        algorithm = params.get("algorithm")
        if algorithm != (self.args.algorithm or None):
            return self.unauthorized()
        h = ALGORITHMS[algorithm or "MD5"]

        def H(text):
            return h(text.encode() if isinstance(text, str) else text).hexdigest()

        if (params.get("username") != self.args.username or params.get("realm") != self.args.realm
                or params.get("nonce") != self.nonce or params.get("uri") != request.path_qs):
            return self.unauthorized()
        ha1 = H(f"{self.args.username}:{self.args.realm}:{self.args.password}")
        qop = params.get("qop")
        if qop:
            if qop not in [q.strip() for q in self.args.qop.split(",")]:
                return self.unauthorized()
            nc = int(params.get("nc", "0"), 16)
            if nc <= self.last_nc.get(self.nonce, 0):
                return self.unauthorized()
            ha2 = H(f"{request.method}:{params['uri']}:{H(body)}") if qop == "auth-int" else \
                H(f"{request.method}:{params['uri']}")
            expected = H(f"{ha1}:{self.nonce}:{params['nc']}:{params['cnonce']}:{qop}:{ha2}")
        else:
            if self.args.qop != "none":
                return self.unauthorized()
            expected = H(f"{ha1}:{self.nonce}:{H(request.method + ':' + params['uri'])}")
        if params.get("response") != expected:
            return self.unauthorized()
        if qop:
            self.last_nc[self.nonce] = nc
        return None

    def unauthorized(self, stale=False):
        return web.Response(status=401, headers={"WWW-Authenticate": self.challenge(stale)})

    # --- State ----------------------------------------------------------
    def charging(self):
        return self.vehicle and self.external_enabled and self.external_current > 0

    def messages(self):
        allowed = min(self.external_current, 32000)
        iec = 0 if not self.vehicle else (2 if self.charging() else 1)
        amps = allowed / 1000 if self.charging() else 0.0
        power = round(230 * 3 * amps, 1)
        out = [
            {"topic": "evse/state", "payload": {"iec61851_state": iec, "error_state": 0,
                                                "allowed_charging_current": allowed,
                                                "dc_fault_current_state": 0, "contactor_error": 0}},
            {"topic": "evse/external_current", "payload": {"current": self.external_current}},
            {"topic": "evse/external_enabled", "payload": {"enabled": self.external_enabled}},
            {"topic": "evse/user_enabled", "payload": {"enabled": False}},
            {"topic": "evse/user_current", "payload": {"current": 32000}},
        ]
        if self.args.type == "warp3":
            out.append({"topic": "evse/phase_auto_switch", "payload": {"enabled": self.phase_auto_switch}})
        if "meters" in self.features:
            ids = [1, 2, 3, 13, 17, 21, 74, 209]
            values = [230.0, 230.0, 230.0, amps, amps, amps, power, self.energy]
            out.append({"topic": "meters/0/value_ids", "payload": ids})
            out.append({"topic": "meters/0/values", "payload": values})
        else:
            out.append({"topic": "meter/values", "payload": {"power": power, "energy_abs": self.energy}})
            out.append({"topic": "meter/all_values", "payload": [230.0, 230.0, 230.0, amps, amps, amps]})
        return out

    def frame(self):
        return "\n".join(json.dumps(m, separators=(",", ":")) for m in self.messages())

    async def broadcast(self, data, binary=False):
        if self.quiet or self.silent:
            return
        for ws in list(self.streams):
            try:
                await (ws.send_bytes(data) if binary else ws.send_str(data))
            except Exception:
                self.streams.discard(ws)

    # --- HTTP -----------------------------------------------------------
    async def handle(self, request):
        body = await request.read()
        auth = parse_authorization(request.headers.get("Authorization", "")) or {}
        self.log(f"{request.method} {request.path_qs} nc={auth.get('nc', '-')} {body.decode(errors='replace')}")
        denied = self.check(request, body)
        if denied is not None:
            return denied
        queue = self.faults.get(request.path)
        if queue:
            kind, status = queue.pop(0)
            if kind == "hang":
                await asyncio.sleep(3600)
            if kind == "status":
                return web.Response(status=status, text="{}")
            if kind == "nonjson":
                return web.Response(text="<html>not json</html>", content_type="text/html")
            if kind == "huge":
                return web.Response(text='"' + "x" * (2 * 1024 * 1024) + '"', content_type="application/json")
        if request.path == "/ws" and request.method == "GET":
            return await self.stream(request)
        answer = self.answer(request, body)
        if answer is None:
            return web.Response(status=404, text="not found")
        if isinstance(answer, web.Response):
            return answer
        return web.json_response(answer)

    def answer(self, request, body):
        path = request.path
        if request.method == "GET":
            if path == "/info/features":
                return self.features
            if path == "/info/name":
                return {"type": self.args.type, "display_type": self.args.display_type, "uid": self.args.uid,
                        "name": "warp-sim"}
            if path == "/evse/external_enabled":
                return {"enabled": self.external_enabled}
            if path == "/evse/phase_auto_switch" and self.args.type == "warp3":
                return {"enabled": self.phase_auto_switch}
            if path == "/evse/external_current":
                return {"current": self.external_current}
            return None
        if request.method == "POST" and path == "/evse/external_current":
            try:
                current = json.loads(body)["current"]
                assert isinstance(current, int) and 0 <= current <= 32000
            except Exception:
                return web.Response(status=400, text="bad request")
            self.external_current = current
            asyncio.get_running_loop().create_task(self.broadcast(self.frame()))
            return web.Response(text="null")
        return None

    async def stream(self, request):
        ws = web.WebSocketResponse(autoping=False)
        await ws.prepare(request)
        self.streams.add(ws)
        try:
            if not (self.quiet or self.silent):
                await ws.send_str(self.frame())
            async for msg in ws:
                if msg.type == WSMsgType.ERROR:
                    break
                if msg.type == WSMsgType.PING:
                    self.log("PING /ws")
                    if not self.silent:
                        await ws.pong(msg.data)
        finally:
            self.streams.discard(ws)
        return ws

    async def ticker(self):
        while True:
            await asyncio.sleep(1)
            if self.charging():
                self.energy = round(self.energy + 230 * 3 * self.external_current / 1000 / 3600 / 1000, 6)
            await self.broadcast(self.frame())

    async def close_streams(self, _app=None):
        for ws in list(self.streams):
            await ws.close(code=WSCloseCode.GOING_AWAY)

    def log(self, line):
        self.requests.append(line)

    # --- Commands ---------------------------------------------------------
    async def command(self, line):
        words = line.split(None, 1)
        if not words:
            return []
        name, rest = words[0], (words[1] if len(words) > 1 else "")
        args = rest.split()
        if name == "requests":
            return list(self.requests)
        if name in ("fault", "hang", "nonjson", "huge"):
            path = args[0]
            if name == "fault":
                status, count = int(args[1]), int(args[2]) if len(args) > 2 else 1
            else:
                status, count = 0, int(args[1]) if len(args) > 1 else 1
            kind = "status" if name == "fault" else name
            self.faults.setdefault(path, []).extend([(kind, status)] * count)
            return []
        if name == "stale":
            self.old_nonces.add(self.nonce)
            self.nonce = secrets.token_hex(16)
            return []
        if name == "set":
            key, value = args
            on = value == "on"
            if key == "vehicle":
                self.vehicle = on
            elif key == "external_enabled":
                self.external_enabled = on
            elif key == "phase_auto_switch":
                self.phase_auto_switch = on
            else:
                raise ValueError(f"unknown key {key}")
            await self.broadcast(self.frame())
            return []
        if name == "push":
            await self.broadcast(rest)
            return []
        if name == "bigframe":
            message = json.dumps(self.messages()[0], separators=(",", ":"))
            await self.broadcast(message + " " * max(0, int(args[0]) - len(message)))
            return []
        if name == "binary":
            await self.broadcast(b"\x00\x01", binary=True)
            return []
        if name in ("quiet", "silent"):
            setattr(self, name, args[0] == "on")
            return []
        if name == "close":
            for ws in list(self.streams):
                await ws.close()
            return []
        raise ValueError(f"unknown command {name}")


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--username", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--realm", default="warp-sim")
    parser.add_argument("--algorithm", default="SHA256", help='token sent in challenges; "" for none')
    parser.add_argument("--qop", default="auth", help='"auth", "auth-int", "auth,auth-int" or "none"')
    parser.add_argument("--type", default="warp2", choices=["warp2", "warp3"])
    parser.add_argument("--display-type", default="WARP2 Charger Pro")
    parser.add_argument("--uid", default="X8Vz")
    parser.add_argument("--features", default="evse,meter,meter_all_values")
    args = parser.parse_args()

    charger = Charger(args)
    app = web.Application()
    app.router.add_route("*", "/{tail:.*}", charger.handle)
    app.on_shutdown.append(charger.close_streams)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    # At "quit" the streams are closed first; a request still held (hang)
    # is cut after a second instead of being waited for.
    site = web.TCPSite(runner, "127.0.0.1", args.port, shutdown_timeout=1)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"listening {port}", flush=True)
    ticker = asyncio.get_running_loop().create_task(charger.ticker())

    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line or line.strip() == "quit":
            break
        try:
            for out in await charger.command(line.strip()):
                print(out)
            print("ok", flush=True)
        except Exception as e:  # a bad command is reported, not fatal
            print(f"error {e}", flush=True)
    ticker.cancel()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())

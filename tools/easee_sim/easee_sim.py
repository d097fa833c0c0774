#!/usr/bin/python3
"""The Easee cloud on 127.0.0.1 for tests: the REST API (accounts/login and
refresh_token, chargers/{id}, /config, commands/* and settings with 200 or
202 receipts) and the SignalR charger hub (negotiate, WebSocket upgrade with
bearer and "id" checked, JSON handshake, ProductUpdate and CommandResponse
pushes, type-6 pings), over TLS with a certificate for api.easee.com and
streams.easee.com signed by a test CA written to --tls-dir (or the given
--cert and --key).

A small charger model: pause -> mode 2, resume/start -> mode 3, dynamic
current -> observation 48, meters -> 120, 124, 183-185 while charging.

Prints "listening PORT" first, then takes commands on standard input, one a
line, each answered by its output lines and "ok" ("error ..." on a bad one):
  requests                   every request so far: METHOD PATH BODY (then cleared)
  fault PATH STATUS [N] [RA] answer the next N requests to PATH with STATUS
                             (Retry-After RA when given)
  hang PATH [N]              never answer the next N requests to PATH
  huge PATH                  answer the next request to PATH with a 2 MiB body
  answer PATH STATUS JSON    answer the next request to PATH with this body
  receipts 200|202|zero      how commands and settings are acknowledged
  responses on|off|reject    whether CommandResponse pushes follow receipts
  set KEY VALUE              mode, max, enabled, product, expires, lamp
  observe ID VALUE [AGE_S]   push one observation (timestamp now - AGE_S)
  push TEXT                  send TEXT + 0x1E as one text message to every hub client
  raw TEXT                   send TEXT (\\x1e escapes decoded) as one text message
  split                      send the next push split across two messages
  flood N                    push N ProductUpdate records of the whole state, 100 to a message
  ping on|off                hub pings every --ping-every s
  silence on|off             push nothing (no pings, no updates) while on
  offline on|off             while on, the cloud reports the charger offline (mode 0)
                             beside the measurements it had when it went offline,
                             whatever is asked of it; pushes the state
  time ISO                   the sim's wall clock (observation timestamps) from now on
  advance SECONDS            move that clock forward
  hubs                       the number of open hub connections, the handshakes seen
  mark                       send a WebSocket ping to every hub client; its pong shows that
                             the client has read every message sent before it
  pongs                      the number of WebSocket pongs received so far
  close                      close every hub connection (with a close frame)
  drop                       end every hub connection's TCP stream without a close frame
  quit
"""

import argparse
import asyncio
import datetime
import itertools
import json
import os
import secrets
import ssl
import sys

from aiohttp import WSMsgType, web

RS = "\x1e"


def make_tls(directory):
    """A CA and a server certificate for the Easee host names."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import ipaddress

    ca_pem = os.path.join(directory, "ca.pem")
    cert_pem = os.path.join(directory, "cert.pem")
    key_pem = os.path.join(directory, "key.pem")
    if os.path.exists(ca_pem) and os.path.exists(cert_pem) and os.path.exists(key_pem):
        return cert_pem, key_pem
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "easee-sim test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=3650))
          .not_valid_after(now + datetime.timedelta(days=3650))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    names = [x509.DNSName("api.easee.com"), x509.DNSName("streams.easee.com"), x509.DNSName("localhost"),
             x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "api.easee.com")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=3650))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    os.makedirs(directory, exist_ok=True)
    with open(ca_pem, "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(cert_pem, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_pem, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_pem, key_pem


class Cloud:
    def __init__(self, args):
        self.args = args
        self.requests = []
        self.faults = {}  # path -> list of ("status", status, retry_after) | ("hang",) | ("huge",) | ("answer", s, body)
        self.access = {}  # access token -> expiry (loop time)
        self.refresh = set()
        self.connection_tokens = set()
        self.hubs = set()
        self.hub_transports = {}  # hub connection -> its TCP transport
        self.handshakes = 0
        self.pongs = 0
        self.receipts = args.receipts
        self.responses = "on"
        self.ping = args.ping_every > 0
        self.silent = False
        self.offline = None  # (amps, kW) the charger had when it went offline
        self.split_next = False
        self.clock_base = None  # (sim time, loop time) when fixed
        self.command_ids = itertools.count(1)
        # The charger.
        self.mode = args.mode
        self.max_current = args.max_current
        self.enabled = args.enabled == "true"
        self.product = args.product_code
        self.expires = args.expires
        self.dynamic = args.dynamic
        self.lamp = "0"
        self.energy = 1234.5

    # --- time --------------------------------------------------------------
    def now(self):
        loop = asyncio.get_event_loop()
        if self.clock_base is None:
            return datetime.datetime.now(datetime.timezone.utc)
        base, at = self.clock_base
        return base + datetime.timedelta(seconds=loop.time() - at)

    def stamp(self, age=0.0):
        t = self.now() - datetime.timedelta(seconds=age)
        return t.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"

    def ticks(self):
        epoch = datetime.datetime(1, 1, 1, tzinfo=datetime.timezone.utc)
        d = self.now() - epoch
        return (d.days * 86400 + d.seconds) * 10_000_000 + d.microseconds * 10

    # --- model -------------------------------------------------------------
    def charging(self):
        return self.mode == 3

    def measured(self):
        if self.offline is not None:
            return self.offline
        amps = min(self.dynamic, self.max_current) if self.charging() else 0.0
        return amps, round(3 * 230 * amps / 1000.0, 3)

    def observations(self):
        amps, power = self.measured()
        mode = "0" if self.offline is not None else str(self.mode)
        obs = [(109, mode), (48, fmt(self.dynamic)), (47, fmt(self.max_current)),
               (120, fmt(power)), (124, fmt(self.energy)), (183, fmt(amps)), (184, fmt(amps)),
               (185, fmt(amps)), (114, fmt(amps)), (102, self.lamp), (31, "1" if self.enabled else "0")]
        return obs

    def update_record(self, obs):
        args = [{"mid": self.args.serial, "dataType": 3, "id": i, "timestamp": self.stamp(), "value": v}
                for i, v in obs]
        return {"type": 1, "target": "ProductUpdate", "arguments": args}

    # --- hub ---------------------------------------------------------------
    async def send_records(self, records, only=None):
        if self.silent:
            return
        text = "".join(json.dumps(r, separators=(",", ":")) + RS for r in records)
        await self.send_text(text, only)

    async def send_text(self, text, only=None):
        targets = [only] if only is not None else list(self.hubs)
        split = self.split_next and len(text) > 1
        self.split_next = False
        for ws in targets:
            if ws.closed:
                continue
            if split:
                half = len(text) // 2
                await ws.send_str(text[:half])
                await ws.send_str(text[half:])
            else:
                await ws.send_str(text)

    async def push_state(self, obs=None):
        await self.send_records([self.update_record(obs if obs is not None else self.observations())])

    async def command_done(self, receipt):
        if receipt is None or self.responses == "off":
            return
        await asyncio.sleep(0.05)
        record = {"type": 1, "target": "CommandResponse", "arguments": [{
            "serialNumber": self.args.serial, "id": receipt["commandId"], "ticks": receipt["ticks"],
            "wasAccepted": self.responses != "reject", "resultCode": 0, "timestamp": self.stamp()}]}
        await self.send_records([record])

    def receipt(self):
        if self.receipts == "200":
            return None
        return {"device": self.args.serial, "commandId": next(self.command_ids),
                "ticks": 0 if self.receipts == "zero" else self.ticks()}


def fmt(v):
    return repr(float(v))


def build_app(cloud):
    args = cloud.args

    async def fault_for(request, body_text):
        cloud.requests.append(f"{request.method} {request.path} {body_text}".rstrip())
        queue = cloud.faults.get(request.path)
        if queue:
            fault = queue.pop(0)
            if not queue:
                del cloud.faults[request.path]
            if fault[0] == "hang":
                await asyncio.sleep(3600)
            if fault[0] == "huge":
                return web.Response(status=200, text=json.dumps({"pad": "x" * (2 * 1024 * 1024)}),
                                    content_type="application/json")
            if fault[0] == "answer":
                return web.Response(status=fault[1], text=fault[2], content_type="application/json")
            headers = {"Retry-After": fault[2]} if fault[2] else {}
            return web.Response(status=fault[1], text="{}", headers=headers, content_type="application/json")
        return None

    def authorized(request):
        header = request.headers.get("Authorization", "")
        if not header.startswith("Bearer "):
            return False
        expiry = cloud.access.get(header[len("Bearer "):])
        return expiry is not None and expiry > asyncio.get_event_loop().time()

    def issue():
        access = secrets.token_urlsafe(24)
        refresh = secrets.token_urlsafe(24)
        cloud.access[access] = asyncio.get_event_loop().time() + cloud.expires
        cloud.refresh.add(refresh)
        return web.json_response({"accessToken": access, "refreshToken": refresh, "expiresIn": cloud.expires,
                                  "accessClaims": ["User"], "tokenType": "Bearer"})

    async def login(request):
        text = await request.text()
        shown = json.dumps({"userName": json.loads(text or "{}").get("userName")}) if text else ""
        if (r := await fault_for(request, shown)) is not None:
            return r
        body = json.loads(text or "{}")
        if body.get("userName") != args.username or body.get("password") != args.password:
            return web.json_response({"title": "bad credentials"}, status=400)
        return issue()

    async def refresh_token(request):
        text = await request.text()
        if (r := await fault_for(request, "")) is not None:
            return r
        body = json.loads(text or "{}")
        if body.get("refreshToken") not in cloud.refresh:
            return web.json_response({"title": "bad refresh token"}, status=400)
        cloud.refresh.discard(body.get("refreshToken"))
        return issue()

    async def charger(request):
        if (r := await fault_for(request, "")) is not None:
            return r
        if not authorized(request):
            return web.Response(status=401)
        if request.match_info["id"] != args.serial:
            return web.Response(status=404)
        return web.json_response({"id": args.serial, "name": "sim", "productCode": cloud.product, "color": 1})

    async def config(request):
        if (r := await fault_for(request, "")) is not None:
            return r
        if not authorized(request):
            return web.Response(status=401)
        return web.json_response({"isEnabled": cloud.enabled, "maxChargerCurrent": cloud.max_current,
                                  "phaseMode": 2})

    async def command(request):
        text = await request.text()
        if (r := await fault_for(request, text)) is not None:
            return r
        if not authorized(request):
            return web.Response(status=401)
        name = request.match_info["name"]
        if name == "pause_charging":
            cloud.mode = 2 if cloud.mode != 1 else 1
        elif name in ("resume_charging", "start_charging"):
            cloud.mode = 3
        elif name == "smart_charging":
            cloud.lamp = "1"
        else:
            return web.Response(status=404)
        receipt = cloud.receipt()
        asyncio.ensure_future(after_command(receipt))
        if receipt is None:
            return web.Response(status=200)
        return web.json_response(receipt, status=202)

    async def settings(request):
        text = await request.text()
        if (r := await fault_for(request, text)) is not None:
            return r
        if not authorized(request):
            return web.Response(status=401)
        body = json.loads(text or "{}")
        if "dynamicChargerCurrent" in body:
            cloud.dynamic = float(body["dynamicChargerCurrent"])
        if "enabled" in body:
            cloud.enabled = bool(body["enabled"])
        if "smartCharging" in body:
            cloud.lamp = "1" if body["smartCharging"] else "0"
        receipt = cloud.receipt()
        asyncio.ensure_future(after_command(receipt))
        if receipt is None:
            return web.Response(status=200)
        return web.json_response([receipt] if receipt["ticks"] else [], status=202)

    async def after_command(receipt):
        await asyncio.sleep(0.02)
        await cloud.push_state()
        await cloud.command_done(receipt)

    async def negotiate(request):
        if (r := await fault_for(request, "")) is not None:
            return r
        if not authorized(request):
            return web.Response(status=401)
        token = secrets.token_urlsafe(16)
        cloud.connection_tokens.add(token)
        return web.json_response({"negotiateVersion": 1, "connectionId": secrets.token_urlsafe(8),
                                  "connectionToken": token,
                                  "availableTransports": [{"transport": "WebSockets",
                                                           "transferFormats": ["Text", "Binary"]}]})

    async def hub(request):
        if (r := await fault_for(request, "")) is not None:
            return r
        if not authorized(request) or request.query.get("id") not in cloud.connection_tokens:
            return web.Response(status=401)
        # Pings and pongs handled here, so that pongs can be counted.
        ws = web.WebSocketResponse(max_msg_size=4 * 1024 * 1024, autoping=False)
        await ws.prepare(request)
        cloud.hubs.add(ws)
        cloud.hub_transports[ws] = request.transport
        handshake = False
        buffer = ""
        try:
            async for msg in ws:
                if msg.type == WSMsgType.PING:
                    await ws.pong(msg.data)
                    continue
                if msg.type == WSMsgType.PONG:
                    cloud.pongs += 1
                    continue
                if msg.type != WSMsgType.TEXT:
                    continue
                buffer += msg.data
                while RS in buffer:
                    record, buffer = buffer.split(RS, 1)
                    cloud.requests.append(f"HUB {record}")
                    if not handshake:
                        handshake = True
                        cloud.handshakes += 1
                        if not cloud.silent:
                            await ws.send_str("{}" + RS)
                        continue
                    data = json.loads(record)
                    if data.get("target") == "SubscribeWithCurrentState":
                        await cloud.send_records([cloud.update_record(cloud.observations())], only=ws)
        finally:
            cloud.hubs.discard(ws)
            cloud.hub_transports.pop(ws, None)
        return ws

    app = web.Application()
    app.router.add_post("/api/accounts/login", login)
    app.router.add_post("/api/accounts/refresh_token", refresh_token)
    app.router.add_get("/api/chargers/{id}", charger)
    app.router.add_get("/api/chargers/{id}/config", config)
    app.router.add_post("/api/chargers/{id}/commands/{name}", command)
    app.router.add_post("/api/chargers/{id}/settings", settings)
    app.router.add_post("/hubs/chargers/negotiate", negotiate)
    app.router.add_get("/hubs/chargers", hub)
    return app


async def pinger(cloud):
    while True:
        await asyncio.sleep(cloud.args.ping_every if cloud.args.ping_every > 0 else 3600)
        if cloud.ping and cloud.args.ping_every > 0:
            await cloud.send_records([{"type": 6}])


async def refresher(cloud):
    while True:
        await asyncio.sleep(cloud.args.refresh if cloud.args.refresh > 0 else 3600)
        if cloud.args.refresh > 0 and cloud.hubs:
            if cloud.charging():
                cloud.energy = round(cloud.energy + 0.01, 3)
            await cloud.push_state()


async def handle(cloud, line):
    words = line.split()
    if not words:
        return []
    cmd, rest = words[0], words[1:]
    if cmd == "requests":
        out = list(cloud.requests)
        cloud.requests.clear()
        return out
    if cmd == "fault":
        n = int(rest[2]) if len(rest) > 2 else 1
        ra = rest[3] if len(rest) > 3 else None
        cloud.faults.setdefault(rest[0], []).extend([("status", int(rest[1]), ra)] * n)
        return []
    if cmd == "hang":
        n = int(rest[1]) if len(rest) > 1 else 1
        cloud.faults.setdefault(rest[0], []).extend([("hang",)] * n)
        return []
    if cmd == "huge":
        cloud.faults.setdefault(rest[0], []).append(("huge",))
        return []
    if cmd == "answer":
        body = line.split(None, 3)[3]
        cloud.faults.setdefault(rest[0], []).append(("answer", int(rest[1]), body))
        return []
    if cmd == "receipts":
        cloud.receipts = rest[0]
        return []
    if cmd == "responses":
        cloud.responses = rest[0]
        return []
    if cmd == "set":
        key, value = rest[0], rest[1]
        if key == "mode":
            cloud.mode = int(value)
        elif key == "max":
            cloud.max_current = float(value)
        elif key == "enabled":
            cloud.enabled = value == "true"
        elif key == "product":
            cloud.product = int(value)
        elif key == "expires":
            cloud.expires = int(value)
        elif key == "lamp":
            cloud.lamp = value
        else:
            raise ValueError("unknown key")
        await cloud.push_state()
        return []
    if cmd == "observe":
        age = float(rest[2]) if len(rest) > 2 else 0.0
        record = {"type": 1, "target": "ProductUpdate", "arguments": [
            {"mid": cloud.args.serial, "id": int(rest[0]), "timestamp": cloud.stamp(age), "value": rest[1]}]}
        await cloud.send_records([record])
        return []
    if cmd == "push":
        await cloud.send_text(line.split(None, 1)[1] + RS)
        return []
    if cmd == "raw":
        await cloud.send_text(line.split(None, 1)[1].encode().decode("unicode_escape"))
        return []
    if cmd == "flood":
        # N ProductUpdate records of the whole state, 100 to a message.
        n = int(rest[0])
        while n > 0:
            batch = min(n, 100)
            await cloud.send_records([cloud.update_record(cloud.observations()) for _ in range(batch)])
            n -= batch
        return []
    if cmd == "split":
        cloud.split_next = True
        return []
    if cmd == "ping":
        cloud.ping = rest[0] == "on"
        return []
    if cmd == "offline":
        cloud.offline = cloud.measured() if rest[0] == "on" else None
        await cloud.push_state()
        return []
    if cmd == "silence":
        cloud.silent = rest[0] == "on"
        return []
    if cmd == "time":
        t = datetime.datetime.fromisoformat(rest[0].replace("Z", "+00:00"))
        cloud.clock_base = (t, asyncio.get_event_loop().time())
        return []
    if cmd == "advance":
        base = cloud.now() + datetime.timedelta(seconds=float(rest[0]))
        cloud.clock_base = (base, asyncio.get_event_loop().time())
        return []
    if cmd == "mark":
        for ws in list(cloud.hubs):
            if not ws.closed:
                await ws.ping(b"mark")
        return []
    if cmd == "pongs":
        return [str(cloud.pongs)]
    if cmd == "hubs":
        return [f"{len(cloud.hubs)} {cloud.handshakes}"]
    if cmd == "close":
        for ws in list(cloud.hubs):
            await ws.close()
        return []
    if cmd == "drop":
        for transport in list(cloud.hub_transports.values()):
            if transport is not None:
                transport.abort()
        return []
    if cmd == "quit":
        raise SystemExit(0)
    raise ValueError(f"unknown command {cmd}")


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls-dir", help="where a test CA (ca.pem) and the server certificate are made")
    p.add_argument("--cert", help="the server certificate (PEM), instead of --tls-dir")
    p.add_argument("--key", help="its private key (PEM)")
    p.add_argument("--username", default="owner@example.com")
    p.add_argument("--password", default="secret")
    p.add_argument("--serial", default="EH123456")
    p.add_argument("--product-code", type=int, default=1)
    p.add_argument("--max-current", type=float, default=16.0)
    p.add_argument("--mode", type=int, default=2)
    p.add_argument("--dynamic", type=float, default=0.0)
    p.add_argument("--enabled", default="true")
    p.add_argument("--expires", type=int, default=3600)
    p.add_argument("--receipts", default="202")
    p.add_argument("--ping-every", type=float, default=15.0)
    p.add_argument("--refresh", type=float, default=10.0)
    p.add_argument("--time", default=None)
    args = p.parse_args()

    cloud = Cloud(args)
    if args.time:
        t = datetime.datetime.fromisoformat(args.time.replace("Z", "+00:00"))
        cloud.clock_base = (t, asyncio.get_event_loop().time())
    cert, key = (args.cert, args.key) if args.cert else make_tls(args.tls_dir)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    runner = web.AppRunner(build_app(cloud), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"listening {port}", flush=True)
    asyncio.ensure_future(pinger(cloud))
    asyncio.ensure_future(refresher(cloud))

    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            for out in await handle(cloud, line.decode().strip()):
                print(out)
            print("ok", flush=True)
        except SystemExit:
            break
        except Exception as e:  # noqa: BLE001 - reported to the driver of the sim
            print(f"error {e}", flush=True)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())

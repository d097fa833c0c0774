#!/usr/bin/python3
"""The VRM portal API for one user and one installation, over TLS on 127.0.0.1, for tests.

  GET  /v2/users/me                       {"success": true, "user": {"id": USER}}
  POST /v2/users/{USER}/get-site-id       body {"installation_identifier": PORTAL}:
                                          {"success": true, "records": {"site_id": SITE}}; another
                                          identifier gets {"success": false, "errors": ...}
  GET  /v2/installations/{SITE}/stats     type=dynamic_ess&interval=15mins&start=S&end=E: every
                                          quarter-hour of [S, E] in "records"/"deGb" as
                                          [milliseconds, price]; the price of slot s (seconds) is
                                          0.2 + ((s / 900) mod 96) / 1000 plus the offset set by
                                          "offset", or the pairs set with "rates"
Every request needs the header "x-authorization: Token TOKEN" (else 401).

    vrm_sim.py --cert PEM --key PEM [--port 0] [--token T] [--user-id N] [--site-id N] [--portal-id ID]

Prints "listening PORT" first, then takes commands on standard input, one a line, each answered
by its output lines and "ok" ("error ..." on a bad one):
  requests                   every request so far as one JSON object a line: method, path, query,
                             authorization (the x-authorization value or null), body
  clear                      forgets the requests
  answer PATH STATUS N BODY  the next N requests whose path ends with PATH get STATUS and BODY
                             (the rest of the line, sent as it is, may be empty)
  size PATH BYTES N          the next N such requests get a 200 with a JSON body of exactly BYTES
                             bytes ({"success": true, "records": [], "pad": "xx..."})
  delay PATH SECONDS N       the next N such requests wait SECONDS first
  rates JSON                 "deGb" answers this array from now on; "rates -" restores the formula
  offset X                   adds X to every formula price
  quit
"""

import argparse
import asyncio
import json
import ssl
import sys

from aiohttp import web


class Vrm:
    def __init__(self, args):
        self.args = args
        self.requests = []
        self.answers = []  # [path suffix, status, remaining, body]
        self.sizes = []  # [path suffix, bytes, remaining]
        self.delays = []  # [path suffix, seconds, remaining]
        self.rates = None
        self.offset = 0.0

    @staticmethod
    def take(rules, path):
        for rule in rules:
            if path.endswith(rule[0]) and rule[-1] > 0:
                rule[-1] -= 1
                return rule
        return None

    def formula(self, start, end):
        first = -(-start // 900) * 900
        out = []
        for s in range(first, end + 1, 900):
            out.append([s * 1000, round(0.2 + ((s // 900) % 96) / 1000 + self.offset, 6)])
        return out


def sized_body(size):
    head = '{"success": true, "records": [], "pad": "'
    tail = '"}'
    return head + "x" * (size - len(head) - len(tail)) + tail


def make_app(vrm):
    async def handle(request):
        body = await request.text()
        path = request.path
        vrm.requests.append({
            "method": request.method,
            "path": path,
            "query": request.query_string,
            "authorization": request.headers.get("x-authorization"),
            "body": body,
        })
        delay = Vrm.take(vrm.delays, path)
        if delay:
            await asyncio.sleep(delay[1])
        answer = Vrm.take(vrm.answers, path)
        if answer:
            return web.Response(status=answer[1], text=answer[2], content_type="application/json")
        size = Vrm.take(vrm.sizes, path)
        if size:
            return web.Response(status=200, text=sized_body(size[1]), content_type="application/json")
        if request.headers.get("x-authorization") != "Token " + vrm.args.token:
            return web.json_response({"success": False, "errors": "Authentication failed"}, status=401)
        if request.method == "GET" and path == "/v2/users/me":
            return web.json_response({"success": True, "user": {"id": vrm.args.user_id, "name": "Test"}})
        if request.method == "POST" and path == f"/v2/users/{vrm.args.user_id}/get-site-id":
            try:
                ident = json.loads(body).get("installation_identifier")
            except (ValueError, AttributeError):
                ident = None
            if ident != vrm.args.portal_id:
                return web.json_response({"success": False, "errors": "Installation not found"})
            return web.json_response({"success": True, "records": {"site_id": vrm.args.site_id}})
        if request.method == "GET" and path == f"/v2/installations/{vrm.args.site_id}/stats":
            q = request.query
            if q.get("type") != "dynamic_ess" or q.get("interval") != "15mins":
                return web.json_response({"success": False, "errors": "bad query"}, status=400)
            start, end = int(q["start"]), int(q["end"])
            pairs = vrm.rates if vrm.rates is not None else vrm.formula(start, end)
            return web.json_response({"success": True, "records": {"deGb": pairs}, "totals": {}})
        return web.json_response({"success": False, "errors": "not found"}, status=404)

    app = web.Application(client_max_size=4 * 1024 * 1024)
    app.router.add_route("*", "/{tail:.*}", handle)
    return app


def command(vrm, line):
    words = line.split()
    cmd = words[0]
    out = []
    if cmd == "requests":
        out = [json.dumps(r) for r in vrm.requests]
    elif cmd == "clear":
        vrm.requests.clear()
    elif cmd == "answer":
        parts = line.split(" ", 4)
        vrm.answers.append([parts[1], int(parts[2]), parts[4] if len(parts) > 4 else "", int(parts[3])])
    elif cmd == "size":
        vrm.sizes.append([words[1], int(words[2]), int(words[3])])
    elif cmd == "delay":
        vrm.delays.append([words[1], float(words[2]), int(words[3])])
    elif cmd == "rates":
        rest = line.split(" ", 1)[1]
        vrm.rates = None if rest == "-" else json.loads(rest)
    elif cmd == "offset":
        vrm.offset = float(words[1])
    else:
        out = [f"error unknown command {cmd}"]
    return out


async def commands(vrm, done):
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
            out = command(vrm, line)
        except (IndexError, ValueError) as e:
            out = [f"error {e}"]
        for o in out:
            print(o)
        print("ok", flush=True)
    done.set()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--token", default="vrm-test-token")
    p.add_argument("--user-id", type=int, default=4242)
    p.add_argument("--site-id", type=int, default=151734)
    p.add_argument("--portal-id", default="c0619ab1b2c3")
    args = p.parse_args()
    vrm = Vrm(args)
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(args.cert, args.key)
    runner = web.AppRunner(make_app(vrm), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port, ssl_context=tls)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"listening {port}", flush=True)
    done = asyncio.Event()
    # Held here: the loop keeps only a weak reference to a task, and a
    # collected command task would leave the simulator deaf.
    reader = asyncio.create_task(commands(vrm, done))
    await done.wait()
    await reader
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())

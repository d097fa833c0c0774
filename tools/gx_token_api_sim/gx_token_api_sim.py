#!/usr/bin/python3
"""The GX's HTTPS token API, as far as corvane's pairing uses it.

    gx_token_api_sim.py --cert C --key K --passwd FILE [--host H] [--port P]
                        [--mosquitto-pid PID] [--mode MODE]

POST /auth/generate-token/ with the form body role=evcharger&device_id=ID
issues the token "token/evcharger/ID" with a random password, adds it to
mosquitto's password file (mosquitto_passwd) and makes mosquitto read the file
again (SIGHUP to --mosquitto-pid). Modes change what it answers:

    ok              200 with {"token_name": ..., "password": ...}
    403, 404, 500   that status (pairing window closed, no pairing, a fault)
    size4096        200 with the token padded to exactly 4,096 bytes
    size4097        200 with the token padded to 4,097 bytes
    wrong-name      200 with a token for another device id
    no-login        200 with a good token that mosquitto is not told of
    blank-password  200 with a password that holds a blank
    hang            reads the request and never answers

It prints "listening PORT" once it listens, then reads command lines on its
standard input: "mode MODE" changes the mode, "count" prints how many token
requests arrived, "register" tells mosquitto the last token issued in the
no-login mode; each command is answered with "ok". "quit" or the end of its
input ends it."""

import argparse
import json
import os
import secrets
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE = {"mode": "ok", "count": 0, "last": None}
LOCK = threading.Lock()
MODES = {"ok", "403", "404", "500", "size4096", "size4097", "wrong-name", "blank-password", "hang", "no-login"}


def make_handler(args):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def answer(self, status, body=b""):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            form = urllib.parse.parse_qs(self.rfile.read(length).decode("ascii", "replace"))
            with LOCK:
                STATE["count"] += 1
                mode = STATE["mode"]
            if self.path != "/auth/generate-token/":
                return self.answer(404)
            if self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
                return self.answer(400)
            if form.get("role") != ["evcharger"] or len(form.get("device_id", [])) != 1:
                return self.answer(400)
            device_id = form["device_id"][0]
            if mode == "hang":
                time.sleep(3600)
                return None
            if mode in ("403", "404", "500"):
                return self.answer(int(mode))
            name = "token/evcharger/" + (device_id + "X" if mode == "wrong-name" else device_id)
            password = secrets.token_urlsafe(18)
            if mode == "blank-password":
                password = "a " + password
            if mode == "no-login":
                with LOCK:
                    STATE["last"] = (name, password)
            elif mode not in ("wrong-name", "blank-password"):
                issue(args, name, password)
            body = json.dumps({"token_name": name, "password": password}).encode()
            if mode in ("size4096", "size4097"):
                target = 4096 if mode == "size4096" else 4097
                head = json.dumps({"token_name": name, "password": password}, separators=(",", ":"))
                head = head[:-1] + ',"pad":"'
                body = (head + "x" * (target - len(head) - 2) + '"}').encode()
            return self.answer(200, body)

    return Handler


def issue(args, name, password):
    subprocess.run(["mosquitto_passwd", "-b", args.passwd, name, password], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if args.mosquitto_pid:
        os.kill(args.mosquitto_pid, signal.SIGHUP)
        time.sleep(0.2)  # mosquitto reads the file again on its next loop turn


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--passwd", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--mosquitto-pid", type=int, default=0)
    p.add_argument("--mode", default="ok", choices=sorted(MODES))
    args = p.parse_args()
    STATE["mode"] = args.mode

    server = ThreadingHTTPServer((args.host, args.port), make_handler(args))
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"listening {server.server_address[1]}", flush=True)
    for line in sys.stdin:
        words = line.split()
        if words == ["quit"]:
            break
        if words[:1] == ["mode"] and len(words) == 2 and words[1] in MODES:
            with LOCK:
                STATE["mode"] = words[1]
            print("ok", flush=True)
        elif words == ["register"] and STATE["last"]:
            issue(args, *STATE["last"])
            print("ok", flush=True)
        elif words == ["count"]:
            with LOCK:
                print(STATE["count"], flush=True)
            print("ok", flush=True)
        else:
            print(f"error unknown command {line.strip()}", flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()

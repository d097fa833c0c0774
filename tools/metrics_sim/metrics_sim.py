#!/usr/bin/python3
"""The maker's product-metrics endpoint on a free loopback port, over HTTPS.

POST /api/v1/product-metrics is recorded, one JSON line per request in the
record file: {"method", "path", "headers" (lower-case names), "body" (text)}.
Requests to any other path are recorded the same way and answered 404.

Answers come from a scripted list, one entry per request, then 200:
  200, 500, ...   that status with an empty body
  301             a permanent redirect to /moved on this server
  hold            no answer: the connection stays open until the client
                  gives up (or the simulator ends)

    metrics_sim.py --cert server.pem --key server.key --record requests.jsonl \
        [--answers 500,200] [--port 0]

Prints "listening PORT" once the socket is bound, then serves until killed.
"""

import argparse
import http.server
import json
import ssl
import sys
import threading

ENDPOINT = "/api/v1/product-metrics"


class State:
    def __init__(self, answers, record):
        self.answers = list(answers)
        self.record = record
        self.lock = threading.Lock()

    def next_answer(self):
        with self.lock:
            return self.answers.pop(0) if self.answers else "200"

    def write(self, entry):
        with self.lock, open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            length = int(self.headers.get("content-length") or 0)
            body = self.rfile.read(length) if length else b""
            state.write({"method": self.command, "path": self.path,
                         "headers": {k.lower(): v for k, v in self.headers.items()},
                         "body": body.decode("utf-8", errors="replace")})
            if self.path != ENDPOINT:
                self.answer(404)
                return
            answer = state.next_answer()
            if answer == "hold":
                # Keep the connection open without a word until the peer closes it.
                while self.rfile.read(1):
                    pass
                self.close_connection = True
                return
            if answer == "301":
                port = self.server.server_address[1]
                self.answer(301, {"Location": f"https://127.0.0.1:{port}/moved"})
                return
            self.answer(int(answer))

        def answer(self, status, headers=None):
            self.send_response(status)
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.send_header("Content-Length", "0")
            self.end_headers()

        do_POST = handle_any
        do_GET = handle_any
        do_PUT = handle_any

    return Handler


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--answers", default="")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args(argv)

    answers = [a.strip() for a in args.answers.split(",") if a.strip()]
    for a in answers:
        if a != "hold" and not a.isdigit():
            ap.error(f"unknown answer {a!r}")
    state = State(answers, args.record)
    open(args.record, "a").close()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(state))
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(f"listening {server.server_address[1]}", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

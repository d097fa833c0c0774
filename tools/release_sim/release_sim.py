#!/usr/bin/python3
"""A release source for tests: the public release feed, release assets and the
GitHub and GitLab release APIs over HTTPS, served from a fixture directory.

    release_sim.py --fixture DIR --cert-dir DIR [--log FILE] [--port P]
                   [--dist DIR --dist-version X.Y.Z]

--dist serves a `make dist` output as release vX.Y.Z of the fixture, with the
feed written for the main port's address (--port fixes it, for a program
built with that feed address). The feed lists the assets the set holds; a
set built for fewer than the four targets makes a feed that programs refuse
("Incomplete release assets").

Three listeners on 127.0.0.1: the main HTTPS port, a second HTTPS port (another
origin for cross-origin redirects) and a plain HTTP port (https -> http). The
certificate comes from DIR/server.pem and DIR/server.key, made with
make_release.make_certificates when missing (trust DIR/ca.pem).

Paths served from the fixture (query strings are ignored):

    /v1/releases.json                              v1/releases.json
    /releases/<tag>/<asset>                        releases/<tag>/<asset>
    /api/v4/projects/<enc>/releases[/<tag>]        gitlab/<project>/releases.json, .../releases/<tag>.json
    /repos/<o>/<r>/releases[/tags/<tag>]           github/<o>/<r>/releases.json, .../tags/<tag>.json
    /hop/<n>/<rest>                                302 to /hop/<n-1>/<rest>; /hop/0/<rest> serves /<rest>

Prints "listening PORT" (the main port), then takes commands on standard
input, one a line, each answered by its output lines and "ok":

    ports                          "tls P", "alt P", "plain P"
    rule PATH STATUS [location URL] [bytes N] [unannounced] [endless] [stall N] [rate R] [body TEXT...]
                                   answer PATH (exact, without query) so from now on;
                                   without a location a 3xx carries none; "unannounced"
                                   sends "bytes N" without a Content-Length (the body
                                   ends when the connection closes); "stall N"
                                   announces the whole body ("bytes N" spaces, else the
                                   fixture file at PATH, else the rule's body) but sends
                                   only its first N
                                   bytes, then holds the connection open; "rate R"
                                   sends the body so announced (with "stall N", its
                                   first N bytes) at R bytes a second, a tenth of
                                   that ten times a second
    clear                          forget the rules and the request log
    requests                       the request log, one JSON object a line
    quit

Every request is logged as one JSON line (to --log too): listener, port,
method, path and the headers Authorization, private-token, Accept and
User-Agent (null when absent).
"""

import argparse
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_release  # noqa: E402

LOGGED_HEADERS = ("Authorization", "private-token", "Accept", "User-Agent")
ENDLESS_LIMIT = 256 * 1024 * 1024
STALL_SECONDS = 600
STOP = threading.Event()


class State:
    def __init__(self, fixture, log_path):
        self.fixture = os.path.realpath(fixture)
        self.lock = threading.Lock()
        self.rules = {}
        self.requests = []
        self.log_file = open(log_path, "a", buffering=1) if log_path else None

    def record(self, entry):
        line = json.dumps(entry, sort_keys=True)
        with self.lock:
            self.requests.append(line)
            if self.log_file:
                self.log_file.write(line + "\n")

    def rule(self, path):
        with self.lock:
            return self.rules.get(path)


def fixture_file(state, path):
    """The fixture file for a request path, or None."""
    parts = path.split("/")[1:]
    rel = None
    unq = urllib.parse.unquote
    if parts == ["v1", "releases.json"]:
        rel = ["v1", "releases.json"]
    elif len(parts) == 3 and parts[0] == "releases":
        rel = ["releases", unq(parts[1]), unq(parts[2])]
    elif len(parts) >= 5 and parts[:3] == ["api", "v4", "projects"] and parts[4] == "releases":
        project = unq(parts[3])
        if len(parts) == 5:
            rel = ["gitlab", *project.split("/"), "releases.json"]
        elif len(parts) == 6:
            rel = ["gitlab", *project.split("/"), "releases", unq(parts[5]) + ".json"]
    elif len(parts) >= 4 and parts[0] == "repos" and parts[3] == "releases":
        if len(parts) == 4:
            rel = ["github", unq(parts[1]), unq(parts[2]), "releases.json"]
        elif len(parts) == 6 and parts[4] == "tags":
            rel = ["github", unq(parts[1]), unq(parts[2]), "tags", unq(parts[5]) + ".json"]
    if rel is None or any(p in ("", ".", "..") for p in rel):
        return None
    full = os.path.realpath(os.path.join(state.fixture, *rel))
    if not full.startswith(state.fixture + os.sep) or not os.path.isfile(full):
        return None
    return full


def make_handler(state, listener):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"
        server_version = "release-sim"
        sys_version = ""

        def log_message(self, *args):
            pass

        def do_GET(self):
            port = self.server.server_address[1]
            path = self.path.split("?", 1)[0]
            entry = {"listener": listener, "port": port, "method": "GET", "path": self.path}
            for h in LOGGED_HEADERS:
                entry[h.lower()] = self.headers.get(h)
            state.record(entry)
            rule = state.rule(path)
            if rule:
                return self.answer_rule(rule, path)
            if path.startswith("/hop/"):
                rest = path[len("/hop/"):]
                n, _, tail = rest.partition("/")
                if n.isdigit() and int(n) > 0:
                    return self.send_plain(302, b"", {"Location": f"/hop/{int(n) - 1}/{tail}"})
                if n == "0":
                    path = "/" + tail
                    rule = state.rule(path)
                    if rule:
                        return self.answer_rule(rule, path)
            full = fixture_file(state, path)
            if full is None:
                return self.send_plain(404, b'{"message":"Not Found"}', {"Content-Type": "application/json"})
            with open(full, "rb") as f:
                data = f.read()
            ctype = "application/json" if full.endswith(".json") else "application/octet-stream"
            self.send_plain(200, data, {"Content-Type": ctype})

        def answer_rule(self, rule, path):
            headers = {}
            if rule.get("location") is not None:
                headers["Location"] = rule["location"]
            if rule.get("stall") is not None or rule.get("rate") is not None:
                return self.answer_stalled(rule, path, headers)
            if rule.get("bytes") is not None and (rule["bytes"] > 65536 or rule.get("unannounced")):
                return self.answer_spaces(rule["status"], rule["bytes"], headers,
                                          announce=not rule.get("unannounced"))
            if rule.get("endless"):
                self.send_response(rule["status"])
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Type", "application/json")
                self.end_headers()
                chunk = b" " * 65536
                sent = 0
                try:
                    while sent < ENDLESS_LIMIT:
                        self.wfile.write(chunk)
                        sent += len(chunk)
                except OSError:
                    pass
                return
            if rule.get("bytes") is not None:
                body = b" " * rule["bytes"]
            else:
                body = rule.get("body", "").encode()
            self.send_plain(rule["status"], body, headers)

        def answer_stalled(self, rule, path, headers):
            stall = rule.get("stall")
            if rule.get("bytes") is not None:
                length = rule["bytes"]
                body = b" " * (length if stall is None else min(length, stall))
            else:
                full = fixture_file(state, path)
                if full is not None:
                    with open(full, "rb") as f:
                        body = f.read()
                else:
                    body = rule.get("body", "").encode()
                length = len(body)
            self.send_response(rule["status"])
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(length))
            self.send_header("Connection", "close")
            self.end_headers()
            sent = body if stall is None else body[:stall]
            try:
                if rule.get("rate"):
                    step = max(1, rule["rate"] // 10)
                    for at in range(0, len(sent), step):
                        self.wfile.write(sent[at:at + step])
                        self.wfile.flush()
                        if STOP.wait(0.1):
                            return
                else:
                    self.wfile.write(sent)
                    self.wfile.flush()
            except OSError:
                return
            if stall is not None:
                STOP.wait(STALL_SECONDS)

        def answer_spaces(self, status, count, headers, announce=True):
            """A large body of spaces, sent piece by piece."""
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            if announce:
                self.send_header("Content-Length", str(count))
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b" " * 65536
            try:
                while count > 0:
                    n = min(count, len(chunk))
                    self.wfile.write(chunk[:n])
                    count -= n
            except OSError:
                pass

        def send_plain(self, status, body, headers):
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            if status not in (204, 304):
                self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if status not in (204, 304) and body:
                try:
                    self.wfile.write(body)
                except OSError:
                    pass

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class TlsServer(Server):
    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs in the request's thread, on its first read.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass


def parse_rule(words):
    path, status = words[0], int(words[1])
    rule = {"status": status}
    i = 2
    while i < len(words):
        w = words[i]
        if w == "location":
            rule["location"] = words[i + 1]
            i += 2
        elif w == "bytes":
            rule["bytes"] = int(words[i + 1])
            i += 2
        elif w == "endless":
            rule["endless"] = True
            i += 1
        elif w == "unannounced":
            rule["unannounced"] = True
            i += 1
        elif w == "stall":
            rule["stall"] = int(words[i + 1])
            i += 2
        elif w == "rate":
            rule["rate"] = int(words[i + 1])
            i += 2
        elif w == "body":
            rule["body"] = " ".join(words[i + 1:])
            break
        else:
            raise ValueError(f"unknown rule word {w}")
    return path, rule


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--log")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--dist")
    parser.add_argument("--dist-version")
    args = parser.parse_args()

    cert = os.path.join(args.cert_dir, "server.pem")
    key = os.path.join(args.cert_dir, "server.key")
    if not (os.path.exists(cert) and os.path.exists(key)):
        make_release.make_certificates(args.cert_dir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    state = State(args.fixture, args.log)
    servers = {
        "tls": TlsServer((args.host, args.port), make_handler(state, "tls"), context),
        "alt": TlsServer((args.host, 0), make_handler(state, "alt"), context),
        "plain": Server((args.host, 0), make_handler(state, "plain")),
    }
    if args.dist:
        make_release.import_dist(args.fixture, args.dist, args.dist_version)
        make_release.write_feed(args.fixture, f"https://{args.host}:{servers['tls'].server_address[1]}")
    for s in servers.values():
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(f"listening {servers['tls'].server_address[1]}", flush=True)

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        try:
            if cmd == "quit":
                break
            if cmd == "ports":
                for name, s in servers.items():
                    print(f"{name} {s.server_address[1]}")
            elif cmd == "rule":
                path, rule = parse_rule(words[1:])
                with state.lock:
                    state.rules[path] = rule
            elif cmd == "clear":
                with state.lock:
                    state.rules.clear()
                    state.requests.clear()
            elif cmd == "requests":
                with state.lock:
                    lines = list(state.requests)
                for entry in lines:
                    print(entry)
            else:
                print(f"error unknown command {cmd}", flush=True)
                continue
            print("ok", flush=True)
        except (ValueError, IndexError) as e:
            print(f"error {e}", flush=True)
    STOP.set()
    for s in servers.values():
        s.shutdown()


if __name__ == "__main__":
    main()

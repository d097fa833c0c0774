#!/usr/bin/env python3
"""HTTPS throughput of the web server beside nginx, in one run.

Starts the HTTPS harness (the real listener, outer layers, TLS identity and,
unless told otherwise, the service's own router with GET /api/health)
and an nginx on free loopback ports, nginx with its own temporary
configuration serving a static file of the same size as the harness's
GET /api/health answer over TLS with the same P-256 certificate. Measures with
wrk: requests per second with keep-alive, and new TLS handshakes per second
(one request per connection, as wrk does it), and full handshakes per
second without session resumption (openssl s_time -new). Prints the figures
and the ratios. Runs inside a private network namespace of its own.

  bench/https_bench.py --harness build/h-https-rel/tools/corvane_https_harness
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
from private_net import ensure_private_net  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on {port}")


def wrk(url, seconds, threads, connections, close=False):
    args = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    if close:
        args += ["-H", "Connection: close"]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    return rps, out, (errors.group(1) if errors else "0"), (socket_errors.group(1) if socket_errors else "none")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--workers", type=int, default=2, help="worker threads of the harness and nginx")
    ap.add_argument("--stand-in-router", action="store_true",
                    help="the harness's stand-in router (same answer size) instead of the service's own")
    a = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="https-bench-")
    os.chmod(tmp, 0o755)
    procs = []
    try:
        data = os.path.join(tmp, "data")
        port = free_port()
        log = open(os.path.join(tmp, "harness.log"), "w")
        args = [a.harness, "--data-dir", data, "--port", str(port), "--workers", str(a.workers), "--log-level",
                "WARN"]
        if not a.stand_in_router:
            args.append("--real-router")
        procs.append(subprocess.Popen(args, stdout=log, stderr=log, stdin=subprocess.DEVNULL))
        wait_port(port)
        health = subprocess.run(["curl", "-sk", f"https://127.0.0.1:{port}/api/health"], capture_output=True,
                                check=True).stdout

        # nginx: the same certificate and key, a static file of the same size.
        ng = os.path.join(tmp, "nginx")
        os.makedirs(os.path.join(ng, "www"))
        with open(os.path.join(ng, "www", "health.json"), "wb") as f:
            f.write(health)
        os.chmod(ng, 0o755)
        os.chmod(os.path.join(ng, "www", "health.json"), 0o644)
        subprocess.run(["openssl", "x509", "-inform", "der", "-in", os.path.join(data, "tls", "certificate.der"),
                        "-out", os.path.join(ng, "cert.pem")], check=True)
        subprocess.run(["openssl", "pkey", "-inform", "der", "-in", os.path.join(data, "tls", "private-key.der"),
                        "-out", os.path.join(ng, "key.pem")], check=True)
        nport = free_port()
        conf = os.path.join(ng, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
user root root;  # the only user of the private namespace (tools/private_net.py)
worker_processes {a.workers};
daemon off;
pid {ng}/nginx.pid;
error_log {ng}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {ng}/body;
  proxy_temp_path {ng}/proxy;
  fastcgi_temp_path {ng}/fastcgi;
  uwsgi_temp_path {ng}/uwsgi;
  scgi_temp_path {ng}/scgi;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{nport} ssl;
    ssl_certificate {ng}/cert.pem;
    ssl_certificate_key {ng}/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root {ng}/www;
    location = /api/health {{ default_type application/json; try_files /health.json =404; }}
  }}
}}
""")
        procs.append(subprocess.Popen(["nginx", "-c", conf, "-p", ng], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        wait_port(nport)

        rows = []
        for label, close in (("keep-alive requests/s", False), ("new TLS handshakes/s", True)):
            ours, _, e1, s1 = wrk(f"https://127.0.0.1:{port}/api/health", a.seconds, a.threads, a.connections,
                                  close)
            theirs, _, e2, s2 = wrk(f"https://127.0.0.1:{nport}/api/health", a.seconds, a.threads, a.connections,
                                    close)
            rows.append((label, ours, theirs, e1, s1, e2, s2))
        # Full handshakes without session resumption, one client at a time.
        def s_time(p):
            out = subprocess.run(["openssl", "s_time", "-connect", f"127.0.0.1:{p}", "-new", "-time",
                                  str(a.seconds)], capture_output=True, text=True).stdout
            m = re.search(r"(\d+) connections in (\d+) real seconds", out)
            return int(m.group(1)) / int(m.group(2))
        ours, theirs = s_time(port), s_time(nport)
        rows.append(("full handshakes/s (s_time)", ours, theirs, "-", "-", "-", "-"))
        print(f"answer size {len(health)} bytes; {a.workers} server threads each; wrk -t{a.threads} "
              f"-c{a.connections} -d{a.seconds}s on loopback")
        print(f"{'measure':28} {'corvane':>12} {'nginx':>12} {'ratio':>7}")
        for label, ours, theirs, e1, s1, e2, s2 in rows:
            print(f"{label:28} {ours:12.0f} {theirs:12.0f} {ours / theirs:7.2f}"
                  f"   (non-2xx {e1}/{e2}; socket errors {s1} / {s2})")
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    # Everything it starts stays on loopback of a network namespace of its own.
    ensure_private_net()
    sys.exit(main())

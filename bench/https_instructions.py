#!/usr/bin/python3
"""Instructions per HTTPS keep-alive request, corvane beside nginx, counted
with callgrind (stable on a busy machine, where request rates are not).

    bench/https_instructions.py --program build/release/src/corvane [--requests N]
        [--paths /api/health,/api/status] [--new-connections] [--keep DIR]

Each server runs under `valgrind --tool=callgrind` (nginx with one worker,
no master process, the same certificate and key, static files of the same
bytes as corvane's answers). One client connection (TLS 1.3, as the
standard library negotiates it) sends `--requests` GETs of each path after
a warm-up (with `--new-connections`, each GET on a connection of its own,
with a full handshake and a close, as the handshake rows of bench/compare); the counters are zeroed before and dumped after, and once more
over an idle window as long as the requests took (the service's own
background work), which is given beside. With `--keep DIR` the callgrind
dumps stay in DIR for callgrind_annotate.

Runs inside a private network namespace (re-executes itself there)."""

import argparse
import glob
import http.client
import json
import os
import re
import secrets
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))

from private_net import ensure_private_net  # noqa: E402
from proc_figures import free_port  # noqa: E402

AS_USER = ["unshare", "-U", "--map-user=1000", "--map-group=1000"]


def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def connect(port, timeout=600):
    return http.client.HTTPSConnection("127.0.0.1", port, context=tls_context(), timeout=timeout)


def wait_ready(port, proc, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"server ended at start ({proc.returncode})")
        try:
            c = connect(port, 5)
            c.connect()
            c.close()
            return
        except (OSError, ssl.SSLError):
            time.sleep(0.2)
    sys.exit("server not ready")


def get(conn, path, cookie=None):
    conn.request("GET", path, headers={"Cookie": cookie} if cookie else {})
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        raise RuntimeError(f"GET {path}: {r.status}")
    return body


def login(conn, password):
    conn.request("POST", "/api/login", body=json.dumps({"username": "admin", "password": password}),
                 headers={"Content-Type": "application/json"})
    r = conn.getresponse()
    r.read()
    if r.status != 200:
        raise RuntimeError(f"login: {r.status}")
    return r.getheader("set-cookie").split(";", 1)[0]


def total_instructions(dump):
    with open(dump) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError(f"no totals in {dump}")


class Counted:
    """A server under callgrind, its counters zeroed and dumped on demand."""

    def __init__(self, args, out_dir, name, env=None):
        self.dir = os.path.join(out_dir, name + "-counted")
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o777)
        self.proc = subprocess.Popen(
            AS_USER + ["valgrind", "--tool=callgrind", "--trace-children=no",
                       f"--callgrind-out-file={self.dir}/callgrind.out.%p"] + args,
            stdout=open(os.path.join(self.dir, "out.log"), "w"), stderr=subprocess.STDOUT, env=env)

    def control(self, *what):
        subprocess.run(["callgrind_control", *what, str(self.proc.pid)], check=True, capture_output=True)

    def zero(self):
        self.control("--zero")

    def dump(self, label):
        before = set(glob.glob(os.path.join(self.dir, "callgrind.out.*")))
        self.control(f"--dump={label}")
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            new = set(glob.glob(os.path.join(self.dir, "callgrind.out.*"))) - before
            if new:
                path = new.pop()
                time.sleep(0.5)  # written in one go; let it finish
                os.rename(path, os.path.join(self.dir, f"{label}.callgrind"))
                return os.path.join(self.dir, f"{label}.callgrind")
            time.sleep(0.1)
        raise RuntimeError("no dump")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def get_once(port, path, cookie):
    """One GET on a connection of its own; the connection's cipher."""
    conn = connect(port)
    get(conn, path, cookie)
    cipher = conn.sock.cipher()
    conn.close()
    return cipher


def measure(server, port, path, n, cookie, new_connections=False, warm=200):
    conn = None
    if new_connections:
        def request():
            return get_once(port, path, cookie)
        for _ in range(warm // 10):
            cipher = request()
    else:
        conn = connect(port)

        def request():
            return get(conn, path, cookie)
        for _ in range(warm):
            request()
        cipher = conn.sock.cipher()
    label = path.replace("/", "_")
    server.zero()
    t0 = time.monotonic()
    for _ in range(n):
        request()
    took = time.monotonic() - t0
    busy = total_instructions(server.dump(("new" if new_connections else "req") + label))
    if conn:
        conn.close()
    server.zero()
    time.sleep(took)
    idle = total_instructions(server.dump("idle" + label))
    return busy, idle, cipher


NGINX_CONF = """
worker_processes 1;
master_process off;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {d}/cert.pem;
    ssl_certificate_key {d}/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root {d}/www;
    location = /api/health {{ default_type application/json; try_files /health.json =404; }}
    location = /api/status {{ default_type application/json; try_files /status.json =404; }}
  }}
}}
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--paths", default="/api/health,/api/status")
    ap.add_argument("--new-connections", action="store_true",
                    help="each GET on a new connection (full TLS handshake and close)")
    ap.add_argument("--keep")
    a = ap.parse_args()
    ensure_private_net()
    paths = a.paths.split(",")
    tmp = tempfile.mkdtemp(prefix="corvane-instr-")
    os.chmod(tmp, 0o777)
    out = a.keep or tmp
    os.makedirs(out, exist_ok=True)
    os.chmod(out, 0o777)
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    os.chmod(data, 0o777)
    password = secrets.token_hex(12)
    web, modbus = free_port(), free_port()
    cfg = os.path.join(data, "config.yaml")
    with open(cfg, "w") as f:
        f.write("charger_integration:\n  type: dummy\n"
                f"web:\n  host: 127.0.0.1\n  port: {web}\n  auth_enabled: true\n  username: admin\n"
                f"  password: {password}\n"
                f"modbus_server:\n  enabled: true\n  host: 127.0.0.1\n  port: {modbus}\n  unit_id: 1\n"
                "  evcs_model: evcs32a_ns_v2\n")
    os.chmod(cfg, 0o600)
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env.update({"CORVANE_DATA_DIR": data, "NO_COLOR": "1", "CORVANE_WORKER_THREADS": "1"})
    program = os.path.abspath(a.program)
    # A first start outside callgrind writes the TLS identity and the
    # password hash, and signs in (the session is kept on disk).
    first = subprocess.Popen(AS_USER + [program], env=env, stdout=open(os.path.join(tmp, "first.log"), "w"),
                             stderr=subprocess.STDOUT)
    wait_ready(web, first, 60)
    conn = connect(web)
    cookie = login(conn, password)
    bodies = {p: get(conn, p, cookie) for p in paths}
    conn.close()
    first.terminate()
    first.wait(30)

    www = os.path.join(tmp, "nginx", "www")
    os.makedirs(www)
    for p, body in bodies.items():
        with open(os.path.join(www, p.rsplit("/", 1)[1] + ".json"), "wb") as f:
            f.write(body)
    nd = os.path.join(tmp, "nginx")
    tls = os.path.join(data, "tls")
    subprocess.run(["openssl", "x509", "-inform", "der", "-in", os.path.join(tls, "certificate.der"),
                    "-out", os.path.join(nd, "cert.pem")], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-inform", "der", "-in", os.path.join(tls, "private-key.der"),
                    "-out", os.path.join(nd, "key.pem")], check=True, capture_output=True)
    nport = free_port()
    with open(os.path.join(nd, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(d=nd, port=nport))
    subprocess.run(["chmod", "-R", "a+rwX", tmp], check=True)

    rows = []
    servers = (("corvane", [program], env, web, cookie),
               ("nginx", ["nginx", "-c", os.path.join(nd, "nginx.conf"), "-p", nd], None, nport, None))
    for name, argv, server_env, port, session in servers:
        server = Counted(argv, out, name, server_env)
        try:
            wait_ready(port, server.proc, 600)
            for p in paths:
                busy, idle, cipher = measure(server, port, p, a.requests, session, a.new_connections)
                rows.append((name, p, len(bodies[p]), busy, idle, cipher))
        finally:
            server.stop()

    n = a.requests
    print(f"{'server':8} {'path':12} {'body B':>7} {'instr/req':>10} {'idle/req':>9} {'net/req':>9}  cipher")
    for who, p, size, busy, idle, cipher in rows:
        print(f"{who:8} {p:12} {size:7d} {busy / n:10.0f} {idle / n:9.0f} {(busy - idle) / n:9.0f}  "
              f"{cipher[1]} {cipher[0]}")
    if not a.keep:
        shutil.rmtree(tmp, ignore_errors=True)
    else:
        print(f"dumps in {out}")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Start-up cost of the service with the demo charger: the time from exec to
the log line "Corvane Driver starting up", and the resident memory (VmRSS)
after some idle seconds.

    bench/startup_bench.py [--bin build/h-start-rel/src/corvane] [--runs 5] [--idle 10]

Each run uses a fresh data directory holding a config.yaml with the demo
charger. The first start of a directory rewrites the file (format upgrade and
password hashing); it is reported apart from the later starts of the same
directory, which are the usual case. Runs inside a private network namespace
of its own (the service's defaults announce it by mDNS)."""

import argparse
import os
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
from private_net import ensure_private_net  # noqa: E402

READY = "Corvane Driver starting up"


def demo_config(password):
    return (
        "charger_integration:\n  type: dummy\n"
        "web:\n  host: 127.0.0.1\n  port: 8088\n  auth_enabled: true\n  username: admin\n"
        f"  password: {password}\n"
    )


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def start(binary, data_dir, idle):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env.update({"CORVANE_DATA_DIR": data_dir, "NO_COLOR": "1"})
    t0 = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        while True:
            line = proc.stdout.readline()
            if not line:
                raise RuntimeError(f"service ended before {READY!r} (status {proc.wait()})")
            if READY in line:
                elapsed = time.monotonic() - t0
                break
        rss = None
        if idle > 0:
            # Keep reading so that a full pipe never stalls the service.
            deadline = time.monotonic() + idle
            os.set_blocking(proc.stdout.fileno(), False)
            while time.monotonic() < deadline:
                try:
                    proc.stdout.read()
                except (BlockingIOError, TypeError):
                    pass
                time.sleep(0.1)
            assert proc.poll() is None, "service ended while idle"
            rss = rss_kib(proc.pid)
        return elapsed, rss
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", default=os.path.join(root, "build", "h-start-rel", "src", "corvane"))
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--idle", type=float, default=10.0)
    args = p.parse_args()

    first, warm, rss = [], [], []
    for _ in range(args.runs):
        data = tempfile.mkdtemp(prefix="corvane-bench-")
        try:
            with open(os.path.join(data, "config.yaml"), "w", encoding="utf-8") as f:
                f.write(demo_config(secrets.token_hex(12)))
            os.chmod(os.path.join(data, "config.yaml"), 0o600)
            first.append(start(args.bin, data, 0)[0])
            elapsed, kib = start(args.bin, data, args.idle)
            warm.append(elapsed)
            rss.append(kib)
        finally:
            shutil.rmtree(data, ignore_errors=True)

    ms = lambda xs: f"median {statistics.median(xs) * 1000:.1f} ms (min {min(xs) * 1000:.1f}, max {max(xs) * 1000:.1f})"
    print(f"binary: {args.bin}")
    print(f"exec to {READY!r}, first start of a data directory: {ms(first)}")
    print(f"exec to {READY!r}, later starts:                    {ms(warm)}")
    print(f"VmRSS after {args.idle:g} s idle with the demo charger: median {statistics.median(rss) / 1024:.1f} MiB "
          f"(min {min(rss) / 1024:.1f}, max {max(rss) / 1024:.1f})")


if __name__ == "__main__":
    # Everything it starts stays on loopback of a network namespace of its own.
    ensure_private_net()
    main()

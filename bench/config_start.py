#!/usr/bin/python3
"""A start of the service on a large config.yaml: its peak resident memory
(VmHWM) and CPU seconds until the web surface listens, the time that took,
the start-up mode it chose and the bytes of configuration backups it wrote
beside the file.

  bench/config_start.py --build build/release [--mib 1024] [--binary PATH]

The file is a working configuration (the demo charger, a signed-in web
account) followed by one long plain scalar under a key the service does not
know, so that the whole file is YAML that a reader which takes it in whole
holds and walks. A first start on a small file leaves the web account copy
that settings recovery signs in with. Runs on loopback inside a private
network namespace; everything started is stopped at the end."""

import argparse
import json
import os
import secrets
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
import private_net  # noqa: E402
from proc_figures import cpu_seconds, free_port, status_kib  # noqa: E402

PASSWORD = "Bench-start-" + secrets.token_hex(4)


def config_text(port):
    return ("charger_integration:\n  type: dummy\n"
            f"web:\n  host: 127.0.0.1\n  port: {port}\n  auth_enabled: true\n"
            f'  username: admin\n  password: "{PASSWORD}"\n')


def start(binary, base):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env.update(CORVANE_DATA_DIR=base, NO_COLOR="1")
    log_path = os.path.join(base, "service.log")
    log = open(log_path, "w")
    proc = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
    return proc, log, log_path


def stop(proc, log):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
    proc.wait()
    log.close()


def run(binary, work, mib):
    base = os.path.join(work, "data")
    os.makedirs(base)
    port = free_port()
    path = os.path.join(base, "config.yaml")
    with open(path, "w") as f:
        f.write(config_text(port))
    # The first start leaves the web account copy beside the file.
    proc, log, log_path = start(binary, base)
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(base, "config-web.json")):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the first start did not keep the web account")
            time.sleep(0.05)
    finally:
        stop(proc, log)
    with open(path, "a") as f:
        f.write("padding: ")
        chunk = "x" * (1024 * 1024)
        for _ in range(mib):
            f.write(chunk)
        f.write("\n")
    size = os.path.getsize(path)
    before = {n for n in os.listdir(base) if n.startswith("config-backup-")}
    proc, log, log_path = start(binary, base)
    try:
        started = time.monotonic()
        peak = cpu = 0
        deadline = started + 600
        while True:
            try:
                peak = max(peak, status_kib(proc.pid, "VmHWM"))
                cpu = cpu_seconds(proc.pid)
            except (OSError, KeyError, IndexError):
                pass
            with open(log_path, errors="replace") as f:
                if "Web server listening at" in f.read():
                    break
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the service did not start its web surface")
            time.sleep(0.01)
        elapsed = time.monotonic() - started
        peak = max(peak, status_kib(proc.pid, "VmHWM"))
        cpu = cpu_seconds(proc.pid)
        r = subprocess.run(["curl", "-sk", "--max-time", "30", "-u", f"admin:{PASSWORD}",
                            f"https://127.0.0.1:{port}/api/config/recovery"], capture_output=True, text=True)
        try:
            answer = json.loads(r.stdout)
            mode = f"recovery ({answer.get('stage')}): {answer.get('error', '')[:70]}" if answer.get(
                "active") else "normal"
        except ValueError:
            mode = f"no answer ({r.stdout[:60]!r})"
        backups = sum(os.path.getsize(os.path.join(base, n)) for n in os.listdir(base)
                      if n.startswith("config-backup-") and n not in before)
        return {"file_mib": size / 2**20, "seconds": elapsed, "cpu_s": cpu, "peak_mib": peak / 1024,
                "backup_mib": backups / 2**20, "mode": mode}
    finally:
        stop(proc, log)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--binary", help="the program to start (instead of the one in --build)")
    ap.add_argument("--mib", type=int, default=1024)
    a = ap.parse_args()
    private_net.ensure_private_net()
    binary = a.binary or os.path.join(a.build, "src", "corvane")
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} is not built")
    with tempfile.TemporaryDirectory(prefix="corvane-bench-start-") as work:
        r = run(binary, work, a.mib)
        print(f"config.yaml {r['file_mib']:7.1f} MiB  web up after {r['seconds']:6.2f} s  cpu {r['cpu_s']:6.2f} s  "
              f"peak {r['peak_mib']:7.1f} MiB  backups written {r['backup_mib']:7.1f} MiB  {r['mode']}")


if __name__ == "__main__":
    main()

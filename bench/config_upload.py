#!/usr/bin/python3
"""A configuration upload of one long YAML scalar with many aliases of it
through the running service (signed in): the service's peak resident memory
(VmHWM) and CPU seconds while it answers, beside its resident memory before.

  bench/config_upload.py --build build/release [--scalar-kib 1024] [--aliases 300 3000]

Each alias count runs against a freshly started service (a reader that
expands every alias may end it). The upload is a file of about the scalar's
size, below the route's 2 MiB body limit. The peak is sampled while the
request runs as well, so that it is known even when the process ends.
Runs on loopback inside a private network namespace; everything started is
stopped at the end."""

import argparse
import os
import secrets
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
import private_net  # noqa: E402
from proc_figures import cpu_seconds, free_port, status_kib  # noqa: E402

PASSWORD = "Bench-config-" + secrets.token_hex(4)


def bomb(path, scalar_kib, aliases):
    with open(path, "w") as f:
        f.write("timezone: &long " + "x" * (scalar_kib * 1024) + "\nschedule:\n  items: [")
        f.write(", ".join(["*long"] * aliases) + "]\n")


def run_once(binary, work, scalar_kib, aliases):
    base = os.path.join(work, f"aliases{aliases}")
    os.makedirs(base)
    port = free_port()
    with open(os.path.join(base, "config.yaml"), "w") as f:
        f.write("charger_integration:\n  type: dummy\n"
                f"web:\n  host: 127.0.0.1\n  port: {port}\n  auth_enabled: true\n"
                f'  username: admin\n  password: "{PASSWORD}"\n')
    upload = os.path.join(base, "bomb.yaml")
    bomb(upload, scalar_kib, aliases)
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env.update(CORVANE_DATA_DIR=base, NO_COLOR="1")
    log_path = os.path.join(base, "service.log")
    log = open(log_path, "w")
    proc = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while True:
            with open(log_path) as f:
                if "Web server listening at" in f.read():
                    break
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("service did not start")
            time.sleep(0.05)
        # A signed-in request first, so that the password check is not part
        # of the figures.
        subprocess.run(["curl", "-sk", "-o", "/dev/null", "-u", f"admin:{PASSWORD}",
                        f"https://127.0.0.1:{port}/api/config"], check=True, timeout=60)
        time.sleep(1)
        rss_before = status_kib(proc.pid, "VmRSS")
        cpu_before = cpu_seconds(proc.pid)
        sampled = {"peak": status_kib(proc.pid, "VmHWM"), "cpu": cpu_before}
        done = threading.Event()

        def sample():
            while not done.is_set():
                try:
                    sampled["peak"] = max(sampled["peak"], status_kib(proc.pid, "VmHWM"))
                    sampled["cpu"] = cpu_seconds(proc.pid)
                except (OSError, KeyError, IndexError):
                    return
                time.sleep(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()
        started = time.monotonic()
        r = subprocess.run(["curl", "-sk", "--max-time", "300", "-u", f"admin:{PASSWORD}",
                            "-F", f"file=@{upload}", "-w", "\n%{http_code}",
                            f"https://127.0.0.1:{port}/api/config/upload"], capture_output=True, text=True)
        elapsed = time.monotonic() - started
        time.sleep(0.2)
        done.set()
        sampler.join()
        alive = proc.poll() is None
        if alive:
            sampled["peak"] = max(sampled["peak"], status_kib(proc.pid, "VmHWM"))
            sampled["cpu"] = cpu_seconds(proc.pid)
        body, _, status = r.stdout.rpartition("\n")
        outcome = f"HTTP {status}: {body[:90]}" if status not in ("", "000") else "no answer"
        if not alive:
            outcome += f"; service ended ({proc.returncode})"
        return {"aliases": aliases, "upload_kib": os.path.getsize(upload) / 1024, "seconds": elapsed,
                "cpu_s": sampled["cpu"] - cpu_before, "rss_before_mib": rss_before / 1024,
                "peak_mib": sampled["peak"] / 1024, "outcome": outcome}
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        log.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--scalar-kib", type=int, default=1024)
    ap.add_argument("--aliases", type=int, nargs="+", default=[300, 3000])
    a = ap.parse_args()
    private_net.ensure_private_net()
    binary = os.path.join(a.build, "src", "corvane")
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} is not built")
    with tempfile.TemporaryDirectory(prefix="corvane-bench-config-") as work:
        for n in a.aliases:
            r = run_once(binary, work, a.scalar_kib, n)
            print(f"aliases {r['aliases']:5}  upload {r['upload_kib']:7.0f} KiB  {r['seconds']:6.2f} s  "
                  f"cpu {r['cpu_s']:6.2f} s  rss before {r['rss_before_mib']:6.1f} MiB  "
                  f"peak {r['peak_mib']:7.1f} MiB  {r['outcome']}")


if __name__ == "__main__":
    main()

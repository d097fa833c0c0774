#!/usr/bin/python3
"""A bundle upload near the route's 100 MiB limit through the running service:
the time from the start of the request to the answer, and the service's peak
resident memory (VmHWM) beside its resident memory before the upload.

Figures per run: refused_s, the same body refused for its file name once it
has arrived (the transfer alone), with its CPU seconds and the peak after it;
answer_s, the upload that installs, with its CPU seconds and the peak after
it. The difference of the two times is the handler's own work
(verification, staging and installation) but is within the transfer's spread
on a busy machine.

  bench/update_upload.py --build build/release [--runs 3]

The service is tools/corvane_service_harness of that build, copied into a
temporary installation root with a test release-signing key (the same set-up
as tests/e2e/update_root.py); the bundle holds a package of incompressible
bytes, so the installation writes about 100 MiB. The answer is read before the
restart thread replaces the process one second later. Runs on loopback inside
a private network namespace; everything started is stopped at the end.

The HTTPS listener writes this route's body to an unnamed file in the data
directory as it arrives; the bundle is read by position from that file, and
the package is copied to the staging directory and hashed from there, a block
at a time, so the peak stays near the resident memory before the upload."""

import argparse
import io
import os
import secrets
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import private_net  # noqa: E402
from proc_figures import cpu_seconds, free_port, status_kib  # noqa: E402
from update_root import TARGET, UpdateRoot, make_release  # noqa: E402

LIMIT = 104_857_600
PASSWORD = "Bench-upload-" + secrets.token_hex(4)


def big_bundle(root, key, version):
    """A bundle whose multipart request stays just below the route's limit."""
    name = f"corvane-{version}-{TARGET}.tar.gz"
    # A gzip tar of one incompressible program; sized so that the bundle is
    # LIMIT minus room for the tar headers and the multipart framing.
    program_size = LIMIT - 64 * 1024
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", compresslevel=1, format=tarfile.GNU_FORMAT) as tar:
        info = tarfile.TarInfo("corvane")
        info.size = program_size
        info.mode = 0o755
        program = root.program(version)
        tar.addfile(info, io.BytesIO(program + os.urandom(program_size - len(program))))
    package = out.getvalue()
    sums = make_release.sums_text([(name, package)])
    return make_release.bundle_bytes(sums, make_release.sign(key, sums), name, package)


def run_once(harness, work, run):
    base = os.path.join(work, f"run{run}")
    os.makedirs(base)
    root = UpdateRoot(Path(base), harness)
    key, pem = root.signing_key()
    bundle = big_bundle(root, key, "0.67.0")
    bundle_path = os.path.join(base, "bench.corvane-update")
    with open(bundle_path, "wb") as f:
        f.write(bundle)
    port = free_port()
    with open(os.path.join(root.dir, "config.yaml"), "w") as f:
        f.write("charger_integration:\n  type: dummy\n"
                f"web:\n  host: 127.0.0.1\n  port: {port}\n  auth_enabled: true\n"
                f'  username: admin\n  password: "{PASSWORD}"\n')
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env.update(CORVANE_DATA_DIR=root.dir, TMPDIR=root.tmp, NO_COLOR="1")
    log = open(os.path.join(base, "service.log"), "w")
    proc = subprocess.Popen([root.binary, "--release-signing-key", pem, "--"], env=env, stdout=log,
                            stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while True:
            with open(os.path.join(base, "service.log")) as f:
                if "Web server listening at" in f.read():
                    break
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("service did not start")
            time.sleep(0.05)
        time.sleep(1)
        rss_before = status_kib(proc.pid, "VmRSS")

        def send(filename):
            started = time.monotonic()
            r = subprocess.run(["curl", "-sk", "--max-time", "300", "-u", f"admin:{PASSWORD}",
                                "-F", f"file=@{bundle_path};filename={filename}", "-w", "\n%{http_code}",
                                f"https://127.0.0.1:{port}/api/update/upload?allow_downgrade=true"],
                               capture_output=True, text=True)
            return r, time.monotonic() - started

        # The same body refused for its file name once it has arrived: the
        # time of the transfer alone.
        cpu = cpu_seconds(proc.pid)
        r, refused = send("bench.bin")
        refused_cpu = cpu_seconds(proc.pid) - cpu
        if not r.stdout.endswith("\n400"):
            raise RuntimeError(f"refusal answered {r.stdout}")
        peak_refused = status_kib(proc.pid, "VmHWM")
        cpu = cpu_seconds(proc.pid)
        r, elapsed = send("bench.corvane-update")
        answer_cpu = cpu_seconds(proc.pid) - cpu
        peak = status_kib(proc.pid, "VmHWM")  # before the restart one second later
        body, _, status = r.stdout.rpartition("\n")
        if status != "200":
            raise RuntimeError(f"upload answered {status}: {body}")
        return {"answer_s": elapsed, "refused_s": refused, "refused_cpu_s": refused_cpu, "answer_cpu_s": answer_cpu,
                "rss_before_mib": rss_before / 1024, "peak_refused_mib": peak_refused / 1024,
                "peak_mib": peak / 1024, "bundle_mib": len(bundle) / 1048576}
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        log.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    private_net.ensure_private_net()
    harness = os.path.join(a.build, "tools", "corvane_service_harness")
    if not os.access(harness, os.X_OK):
        sys.exit(f"{harness} is not built")
    with tempfile.TemporaryDirectory(prefix="corvane-bench-upload-") as work:
        results = [run_once(harness, work, i) for i in range(a.runs)]
    for key in ("bundle_mib", "refused_s", "answer_s", "refused_cpu_s", "answer_cpu_s", "rss_before_mib", "peak_refused_mib",
                "peak_mib"):
        values = [r[key] for r in results]
        print(f"{key:16} median {statistics.median(values):8.2f}   runs {' '.join(f'{v:.2f}' for v in values)}")


if __name__ == "__main__":
    main()

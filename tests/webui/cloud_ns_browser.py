#!/usr/bin/python3
"""Runs a browser test file whose service reaches a vendor cloud under its
production host names: inside a private user, mount and network namespace
(tests/e2e/cloud_ns.py) where "/etc/hosts" maps the hosts to 127.0.0.1 and
the CA bundle trusts a test CA, whose server certificate and key the file's
simulators find in CLOUD_NS_CERT and CLOUD_NS_KEY. Nothing leaves loopback.

    tests/webui/cloud_ns_browser.py HOST[,HOST...] -- COMMAND [ARG...]

Where no such namespace can be made it says why and exits 77 (skipped), or
1 when CORVANE_PRIVATE_NET_REQUIRED is set (`make test`)."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import cloud_ns  # noqa: E402


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit("usage: cloud_ns_browser.py HOST[,HOST...] -- COMMAND [ARG...]")
    reason = cloud_ns.why_unavailable()
    if reason:
        print(f"cloud namespace unavailable: {reason}", flush=True)
        sys.exit(1 if os.environ.get("CORVANE_PRIVATE_NET_REQUIRED") else 77)
    work = tempfile.mkdtemp(prefix="corvane-cloud-browser-")
    try:
        ns = cloud_ns.CloudNamespace(work, sys.argv[1].split(","))
        r = ns.run(sys.argv[3:], timeout=570)
        sys.stdout.write(r.stdout)
        sys.stderr.write(r.stderr)
        sys.exit(r.returncode)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

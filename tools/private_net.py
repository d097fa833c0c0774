#!/usr/bin/python3
"""Runs a command inside a private network namespace whose only interface is
loopback (up), so that nothing it starts can send a packet off the machine.

    tools/private_net.py [--skip-code N] -- COMMAND [ARG...]

Already inside such a namespace, it brings loopback up and runs the command
there. Otherwise it enters a new one with `unshare -rn`. Where no namespace
can be made, it prints why and exits with the skip code (77 unless given),
which ctest is told to count as a skipped test; with CORVANE_PRIVATE_NET_REQUIRED
set (`make test` sets it) it fails instead (exit 1), saying why, since a run
that must test the service then tests none of it.

Scripts import it and call ensure_private_net() at their start instead: it
re-runs the script inside a namespace, or ends it with the reason."""

import fcntl
import os
import socket
import struct
import subprocess
import sys

SKIP_CODE = 77
_INSIDE = "CORVANE_PRIVATE_NET_ENTERED"
_REQUIRED = "CORVANE_PRIVATE_NET_REQUIRED"
_SIOCGIFFLAGS = 0x8913
_SIOCSIFFLAGS = 0x8914
_IFF_UP = 0x1


def is_private():
    """Whether loopback is the only interface of this network namespace."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifr = fcntl.ioctl(s, _SIOCGIFFLAGS, struct.pack("16sH14x", b"lo", 0))
        flags = struct.unpack("16sH14x", ifr)[1]
        if not flags & _IFF_UP:
            fcntl.ioctl(s, _SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | _IFF_UP))


def why_unavailable():
    """None when `unshare -rn` works here, else the reason it does not."""
    try:
        r = subprocess.run(["unshare", "-rn", "true"], capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.SubprocessError) as e:
        return f"unshare -rn cannot run: {e}"
    if r.returncode != 0:
        return f"unshare -rn fails: {r.stderr.strip() or r.returncode}"
    return None


def _enter(argv, skip_code):
    """Runs argv (a list) inside a private namespace; never returns."""
    if is_private():
        loopback_up()
        os.execvp(argv[0], argv)
    if os.environ.get(_INSIDE):
        sys.exit("private_net: the new network namespace still has other interfaces than loopback")
    reason = why_unavailable()
    if reason and os.environ.get(_REQUIRED):
        print(f"FAILED: no private network namespace can be made here ({reason}), and {_REQUIRED} asks for "
              "one: what runs the service only runs inside one, so this test cannot run", flush=True)
        sys.exit(1)
    if reason:
        print(f"SKIPPED: no private network namespace can be made here ({reason}); "
              "what runs the service only runs inside one", flush=True)
        sys.exit(skip_code)
    os.environ[_INSIDE] = "1"
    os.execvp("unshare", ["unshare", "-rn", sys.executable, os.path.abspath(__file__), "--", *argv])


def ensure_private_net(skip_code=0):
    """Makes the calling script run inside a private network namespace: it
    goes on at once where it already is in one, else it is started again
    inside a new one (this call then never returns)."""
    if is_private():
        loopback_up()
        return
    _enter([sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]], skip_code)


def main():
    args = sys.argv[1:]
    skip_code = SKIP_CODE
    if args[:1] == ["--skip-code"]:
        skip_code = int(args[1])
        args = args[2:]
    if args[:1] != ["--"] or len(args) < 2:
        sys.exit(__doc__)
    _enter(args[1:], skip_code)


if __name__ == "__main__":
    main()

"""Where no private network namespace can be made, tools/private_net.py
runs nothing: run by hand it skips (exit 77, which ctest counts as a skip),
under `make test` (CORVANE_PRIVATE_NET_REQUIRED) it fails, saying why. The
machine without one is made here: a network namespace of its own with a
veth pair beside loopback, where `unshare` is not on the PATH."""

import os
import subprocess
import sys

import pytest

PRIVATE_NET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "private_net.py")


@pytest.mark.parametrize("required, code, says", [
    (None, 77, "SKIPPED: no private network namespace can be made here (unshare -rn cannot run: "),
    ("1", 1, "FAILED: no private network namespace can be made here (unshare -rn cannot run: "),
], ids=["by-hand", "make-test"])
def test_no_namespace(tmp_path, required, code, says):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_PRIVATE_NET_")}
    if required:
        env["CORVANE_PRIVATE_NET_REQUIRED"] = required
    ran = tmp_path / "ran"
    machine = (f'ip link add v0 type veth peer name v1 && PATH=/nonexistent exec "{sys.executable}" "{PRIVATE_NET}" '
               f'-- /bin/touch "{ran}"')
    r = subprocess.run(["unshare", "-n", "sh", "-c", machine], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == code, (r.stdout, r.stderr)
    assert says in r.stdout, (r.stdout, r.stderr)
    assert not ran.exists()

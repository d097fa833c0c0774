"""A unit test that this machine cannot run is skipped when run by hand and
fails under `make test` (CORVANE_ALL_TESTS_REQUIRED), saying why: ctest
counts a skipped GoogleTest case as passed. The machine without IPv6
loopback is made here: a network namespace of its own whose loopback has
IPv6 turned off, where the web address tests need [::1]."""

import os
import subprocess

import pytest

from conftest import program_from


@pytest.mark.parametrize("required, code, says", [
    (None, 0, "[  SKIPPED ] WebAddress."),
    ("1", 1, "this machine cannot run this test: no IPv6 loopback here"),
], ids=["by-hand", "make-test"])
def test_no_ipv6_loopback(required, code, says):
    unit_test = program_from("CORVANE_TEST_WEB_CONFIG")
    env = {k: v for k, v in os.environ.items() if k != "CORVANE_ALL_TESTS_REQUIRED"}
    if required:
        env["CORVANE_ALL_TESTS_REQUIRED"] = required
    machine = ("echo 1 > /proc/sys/net/ipv6/conf/lo/disable_ipv6 && ip link set lo up && "
               f'exec "{unit_test}" --gtest_filter="WebAddress.*"')
    r = subprocess.run(["unshare", "-n", "sh", "-c", machine], env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == code, (r.stdout[-3000:], r.stderr[-3000:])
    assert says in r.stdout, r.stdout[-3000:]

"""`make dist-test`: release builds made by scripts/dist, inside a private
network namespace (tools/private_net.py)."""

import os
import socket
import sys
import time

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "release_sim"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))


def pytest_addoption(parser):
    parser.addoption("--jobs", default="2", help="parallel compile jobs of the release builds")


@pytest.fixture(scope="session")
def jobs(request):
    return request.config.getoption("--jobs")


def pytest_collection_modifyitems(config, items):
    names = [name for _, name in socket.if_nameindex()]
    if names == ["lo"]:
        return
    skip = pytest.mark.skip(reason="not inside a private network namespace; run `make dist-test`")
    for item in items:
        item.add_marker(skip)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.5)
    raise AssertionError(f"{what} not reached")

"""No address that no owner entered is ever contacted. Someone else's device
listens at the built-in configuration's Alfen address (192.168.1.100:502,
added to this private namespace's loopback). An owner's Alfen charger is set
up at its own address; then each road by which the web interface saves a
configuration that names no charger address (a reset, an upload of a file
that names only the poll interval, a PUT without a `modbus` section) leaves
the charger not set up: nothing reaches the built-in address, the status
says so, and config.yaml keeps no address. A save made in settings recovery
keeps the owner's own address, which the kept file names."""

import json
import os
import subprocess
import time

import pytest

from conftest import free_port, password_hash
from service_process import ServiceProcess

PASSWORD = "address:pw"
AUTH = ["-u", f"admin:{PASSWORD}"]
NOT_SET_UP = "charger_not_set_up"


def curl(*args, timeout=60):
    r = subprocess.run(["curl", "-sk", "--max-time", str(timeout), "-w", "\n%{http_code}", *args],
                       capture_output=True, text=True, timeout=timeout + 20)
    body, _, status = r.stdout.rpartition("\n")
    return int(status or 0), body


class Service(ServiceProcess):
    """corvane with the owner's Alfen charger at 127.0.0.1 (a port where
    nothing answers) and `extra` lines after its settings."""

    def __init__(self, binary, data_dir, extra=""):
        self.binary = binary
        self.data_dir = str(data_dir)
        self.port = free_port()
        self.lines = []
        os.makedirs(self.data_dir)
        with open(self.config_path, "w") as f:
            f.write("charger_integration:\n  type: alfen\n"
                    f"modbus:\n  ip: 127.0.0.1\n  port: {free_port()}\n  socket_id: 1\n  station_id: 200\n"
                    "poll_interval_ms: 300\n"
                    f"web:\n  host: 127.0.0.1\n  port: {self.port}\n  auth_enabled: true\n  username: admin\n"
                    f"  password: '{password_hash(PASSWORD)}'\n"
                    "modbus_server:\n  enabled: false\n" + extra)

    @property
    def config_path(self):
        return os.path.join(self.data_dir, "config.yaml")

    def json(self, method, path, *args):
        status, body = curl("-X", method, *AUTH, *args, self.url(path))
        return status, json.loads(body) if body else None

    def put(self, doc):
        return self.json("PUT", "/api/config", "-H", "content-type: application/json",
                         "--data-binary", json.dumps(doc))

    def status(self):
        status, doc = self.json("GET", "/api/status")
        return doc if status == 200 else None


@pytest.fixture
def service(corvane_bin, tmp_path):
    started = []

    def start(extra=""):
        s = Service(corvane_bin, tmp_path / "data", extra)
        started.append(s)
        s.start()
        return s

    yield start
    for s in started:
        s.stop()


def polls_untouched(s, device, holds, failure):
    """Waits until the status shows `holds` over five more polls of the
    driver, while the device at the built-in address is never offered a
    connection; gives the last status."""
    first, doc = None, None
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        assert device.connections == 0, "the built-in address was contacted:\n" + "".join(s.lines)
        doc = s.status()
        if doc and holds(doc):
            if first is None:
                first = doc["total_polls"]
            elif doc["total_polls"] >= first + 5:
                return doc
        time.sleep(0.2)
    raise AssertionError(f"{failure}: {doc}\n" + "".join(s.lines))


def assert_not_set_up_and_untouched(s, device):
    """The status says that no charger is set up and the driver has polled
    several times since, while the device at the built-in address was never
    offered a connection; config.yaml names no address."""
    doc = polls_untouched(s, device, lambda doc: (doc.get("status_reason") or {}).get("code") == NOT_SET_UP,
                          "the status never said the charger is not set up")
    assert doc["driver_state"] == "Running", doc
    assert doc["status_reason"]["title"] == "Charger not set up yet"
    assert device.connections == 0, "".join(s.lines)
    status, config = s.json("GET", "/api/config")
    assert status == 200, config
    assert config["charger_integration"]["type"] == "alfen" and config["modbus"]["ip"] == "", config
    with open(s.config_path) as f:
        text = f.read()
    assert "modbus:\n  ip: ''\n" in text, text


def test_a_reset(service, device_at_built_in_address):
    s = service()
    status, answer = s.json("POST", "/api/config/reset")
    assert status == 200, answer
    assert answer["restart_pending"] is False, answer
    assert_not_set_up_and_untouched(s, device_at_built_in_address)


def test_a_save_made_in_settings_recovery(service, device_at_built_in_address):
    # A time zone no database knows sends the start into settings recovery,
    # whose page holds the file's own settings (the one that failed at its
    # default): the owner's charger at its own address, never the built-in one.
    s = service("timezone: Mars/Olympus\n")
    status, recovery = s.json("GET", "/api/config/recovery")
    assert status == 200 and recovery["active"] is True, recovery
    status, doc = s.json("GET", "/api/config")
    assert status == 200, doc
    assert doc["modbus"]["ip"] == "127.0.0.1", doc["modbus"]
    # The owner saves what the page shows with one setting changed; the
    # service restarts out of recovery by itself.
    doc["poll_interval_ms"] = 400
    status, answer = s.put(doc)
    assert status == 200, answer
    assert answer["restart_pending"] is True, answer
    s.wait_listening(1)
    # The driver polls the owner's charger (nothing answers there) several
    # times, and the device at the built-in address is never offered a
    # connection.
    polls_untouched(s, device_at_built_in_address, lambda doc: doc["driver_state"] == "Running",
                    "the driver never polled after the restart")
    with open(s.config_path) as f:
        text = f.read()
    assert "modbus:\n  ip: 127.0.0.1\n" in text, text


def test_an_upload_of_a_file_that_names_only_the_poll_interval(service, device_at_built_in_address, tmp_path):
    s = service()
    path = tmp_path / "poll.yaml"
    path.write_text("poll_interval_ms: 1500\n")
    status, answer = s.json("POST", "/api/config/upload", "-F", f"file=@{path}")
    assert status == 200, answer
    assert answer["restart_pending"] is False, answer
    assert_not_set_up_and_untouched(s, device_at_built_in_address)


def test_a_put_without_a_modbus_section(service, device_at_built_in_address):
    s = service()
    status, doc = s.json("GET", "/api/config")
    assert status == 200, doc
    assert doc["modbus"]["ip"] == "127.0.0.1"
    del doc["modbus"]
    status, answer = s.put(doc)
    assert status == 200, answer
    assert_not_set_up_and_untouched(s, device_at_built_in_address)

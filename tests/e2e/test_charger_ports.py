"""A port is 1 to 65535 wherever a charger's address holds one. The owner's
WARP charger is set up with its user name and password; a save that writes
port 0, 65536, an empty port or one that is no number into its address is
refused by every road the web interface saves by (PUT /api/config, the
"Change charger" wizard's PUT /api/setup/configuration, an upload), with
the words the pages show under the address, and config.yaml keeps the
charger and its password as they were. A KEBA at port 0 is refused the same
way under its port. Ports 1 and 65535, and an address without a port, pass
the upload's check.

Every port setting, on every road that takes one (a save of Settings, an
upload and its check, Change charger, the GX test, the Modbus connection
and Alfen control tests), refuses a port that is none (0, 65536, -1, 502.5,
"502") in one text, "Must be a port from 1 to 65535", under the port's own
field: the reader's refusal of a value that is no whole number is the port
rule's refusal too, never "expected u16"."""

import json
import os

import pytest

from conftest import free_port, password_hash
from test_charger_address import curl
from service_process import ServiceProcess

PASSWORD = "ports:pw"
AUTH = ["-u", f"admin:{PASSWORD}"]
CHARGER_PASSWORD = "warp-secret-7"
URL_FIELD = "charger_integration.url"
URL_PORT = "The port in the charger's address must be a number from 1 to 65535; leave it out for port 80"
PORT_FIELD = "charger_integration.port"
PORT = "Must be a port from 1 to 65535"


class Service(ServiceProcess):
    """corvane with the owner's WARP charger at 127.0.0.1 (a port where
    nothing answers), signed in as its user with its password."""

    def __init__(self, binary, data_dir):
        self.binary = binary
        self.data_dir = str(data_dir)
        self.port = free_port()
        self.charger_url = f"http://127.0.0.1:{free_port()}"
        os.makedirs(self.data_dir)
        with open(self.config_path, "w") as f:
            f.write("charger_integration:\n  type: warp_http\n"
                    f"  url: {self.charger_url}\n  username: owner\n  password: {CHARGER_PASSWORD}\n"
                    f"web:\n  host: 127.0.0.1\n  port: {self.port}\n  auth_enabled: true\n  username: admin\n"
                    f"  password: '{password_hash(PASSWORD)}'\n"
                    "modbus_server:\n  enabled: false\n")

    @property
    def config_path(self):
        return os.path.join(self.data_dir, "config.yaml")

    def config_text(self):
        with open(self.config_path) as f:
            return f.read()

    def json(self, method, path, *args, source=None):
        # A road's many refusals come from an address of their own, so that
        # no road spends another's allowance of writes.
        origin = ["--interface", source] if source else []
        status, body = curl("-X", method, *AUTH, *origin, *args, self.url(path))
        return status, json.loads(body) if body else None

    def send(self, method, path, doc, source=None):
        return self.json(method, path, "-H", "content-type: application/json", "--data-binary", json.dumps(doc),
                         source=source)

    def upload(self, tmp_path, integration, check=False):
        """Uploads a file with the web section in force and `integration`
        (YAML lines under charger_integration)."""
        return self.upload_text(tmp_path, "charger_integration:\n" + "".join(f"  {line}\n" for line in integration) +
                                f"web:\n  host: 127.0.0.1\n  port: {self.port}\n  auth_enabled: true\n"
                                "  username: admin\n  password: ''\nmodbus_server:\n  enabled: false\n", check)

    def upload_text(self, tmp_path, text, check=False, source=None):
        path = tmp_path / "charger.yaml"
        path.write_text(text)
        return self.json("POST", "/api/config/upload" + ("?check=true" if check else ""), "-F", f"file=@{path}",
                         source=source)


@pytest.fixture
def service(corvane_bin, tmp_path):
    s = Service(corvane_bin, tmp_path / "data")
    s.start()
    yield s
    s.stop()


def warp_at(url):
    return {"type": "warp_http", "url": url, "username": "owner", "password": "", "meter_index": 0,
            "timeout_ms": 3000, "stale_after_ms": 15000}


KEBA_AT_0 = {"type": "keba_modbus", "host": "127.0.0.1", "port": 0, "timeout_ms": 3000, "stale_after_ms": 30000}

# The address as written (after the charger's host) and what is said.
REFUSED = [
    (":0", URL_FIELD, URL_PORT),
    (":65536", URL_FIELD, URL_PORT),
    (":", URL_FIELD, URL_PORT),
    (":80a", URL_FIELD, URL_PORT),
]


def test_a_port_that_is_none_is_refused_by_every_save_and_the_charger_stays(service, tmp_path):
    s = service
    before = s.config_text()
    assert f"  password: {CHARGER_PASSWORD}\n" in before, before
    status, doc = s.json("GET", "/api/config")
    assert status == 200, doc
    cases = [(f"http://127.0.0.1{port}", warp_at(f"http://127.0.0.1{port}"), field, message)
             for port, field, message in REFUSED]
    cases.append(("KEBA at port 0", KEBA_AT_0, PORT_FIELD, PORT))
    for name, integration, field, message in cases:
        # Settings.
        changed = json.loads(json.dumps(doc))
        changed["charger_integration"] = integration
        status, answer = s.send("PUT", "/api/config", changed)
        assert (status, answer) == (400, {"error": f"{field}: {message}", "field": field}), name
        # "Change charger".
        status, answer = s.send("PUT", "/api/setup/configuration", {"charger_integration": integration})
        assert (status, answer) == (400, {"ok": False, "error": message, "field": field}), name
        # An upload, and its check.
        lines = [f"{key}: {json.dumps(value)}" for key, value in integration.items() if key != "password"]
        for check in (True, False):
            status, answer = s.upload(tmp_path, lines, check=check)
            assert (status, answer) == (400, {"error": f"{field}: {message}", "field": field}), (name, check)
        assert s.config_text() == before, name
    # The charger in force is the owner's WARP, its password kept.
    status, now = s.json("GET", "/api/config")
    assert status == 200 and now["charger_integration"]["url"] == s.charger_url, now
    assert "Could not hand the charger back" not in "".join(s.lines)


def test_ports_from_1_to_65535_and_none_pass(service, tmp_path):
    s = service
    before = s.config_text()
    for port in (":1", ":65535", ""):
        status, answer = s.upload(tmp_path, ["type: warp_http", f"url: http://127.0.0.1{port}", "username: owner"],
                                  check=True)
        assert status == 200 and answer["ok"] is True and answer["saved"] is False, (port, answer)
    assert s.config_text() == before


# What is no port, as a JSON document or a settings file holds it.
NO_PORTS = [0, 65536, -1, 502.5, "502"]


def yaml_value(value):
    return json.dumps(value)  # "502" stays a quoted text; the numbers as written


def words_under_field(answer):
    """The words a page puts under the answer's field: the reader's own
    words for it where it gives them, else the error without its place."""
    if "message" in answer:
        return answer["message"]
    prefix = answer["field"] + ": "
    return answer["error"][len(prefix):] if answer["error"].startswith(prefix) else answer["error"]


def set_path(doc, path, value):
    section, key = path.split(".")
    doc[section][key] = value


def test_every_port_on_every_road_is_refused_in_one_text(service, tmp_path):
    s = service
    before = s.config_text()
    status, doc = s.json("GET", "/api/config")
    assert status == 200, doc
    keba = {"type": "keba_modbus", "host": "127.0.0.1", "port": 502, "timeout_ms": 3000, "stale_after_ms": 30000}

    def with_port(field, value):
        """The settings in force with `field` set to `value` and what makes it
        count (an Alfen for its port, MQTT on for the broker's)."""
        changed = json.loads(json.dumps(doc))
        if field == "modbus.port":
            changed["charger_integration"] = {"type": "alfen"}
            changed["modbus"]["ip"] = "127.0.0.1"
        if field == "victron_mqtt.broker_port":
            changed["victron_mqtt"].update(enabled=True, broker_host="127.0.0.1", management_ip="127.0.0.1")
        if field == "charger_integration.port":
            changed["charger_integration"] = dict(keba)
        set_path(changed, field, value)
        return changed

    def file_with_port(field, value):
        section, key = field.split(".")
        lines = {
            "web.port": "web:\n  host: 127.0.0.1\n  port: {v}\n",
            "modbus.port": "charger_integration:\n  type: alfen\nmodbus:\n  ip: 127.0.0.1\n  port: {v}\n",
            "modbus_server.port": "modbus_server:\n  enabled: false\n  port: {v}\n",
            "victron_gx.port": "victron_gx:\n  port: {v}\n",
            "charger_integration.port":
                "charger_integration:\n  type: keba_modbus\n  host: 127.0.0.1\n  port: {v}\n",
        }[field]
        return lines.format(v=yaml_value(value))

    fields = ["web.port", "modbus.port", "modbus_server.port", "victron_gx.port", "victron_mqtt.broker_port",
              "charger_integration.port"]
    source = iter(f"127.0.0.{n}" for n in range(20, 200))
    # Settings: a save of the page's document.
    for field in fields:
        at = next(source)
        for value in NO_PORTS:
            status, answer = s.send("PUT", "/api/config", with_port(field, value), source=at)
            assert status == 400 and answer["field"] == field, (field, value, answer)
            assert words_under_field(answer) == PORT, (field, value, answer)
            assert "u16" not in answer["error"], answer
    # An uploaded file, and its check.
    for field in [f for f in fields if f != "victron_mqtt.broker_port"]:
        at = next(source)
        for value in NO_PORTS:
            for check in (True, False):
                status, answer = s.upload_text(tmp_path, file_with_port(field, value), check, source=at)
                assert status == 400 and answer["field"] == field, (field, value, check, answer)
                assert answer["error"].endswith(" is not a port from 1 to 65535") or \
                    answer["error"] == f"{field}: {PORT}", (field, value, answer)
    # "Change charger": every port its steps hold.
    bodies = {
        "modbus.port": lambda v: {"modbus": {"ip": "127.0.0.1", "port": v}},
        "victron_gx.port": lambda v: {"victron_gx": {"port": v}},
        "gx_control.port": lambda v: {"auto_mode_type": "gx_controlled", "gx_control": {"host": "127.0.0.1", "port": v}},
        "charger_integration.port": lambda v: {"charger_integration": dict(keba, port=v)},
    }
    for field, body in bodies.items():
        for value in NO_PORTS:
            status, answer = s.send("PUT", "/api/setup/configuration", body(value))
            assert (status, answer) == (400, {"ok": False, "error": PORT, "field": field}), (field, value)
    # The connection tests: the GX's, the Alfen's connection and its control test.
    probes = [
        ("/api/setup/configuration/test-gx", lambda v: {"ip": "127.0.0.1", "port": v},
         {"error": PORT, "field": "victron_gx.port", "ok": False}),
        ("/api/config/test_connection", lambda v: {"ip": "127.0.0.1", "port": v},
         {"error": f"modbus.port: {PORT}", "field": "modbus.port", "ok": False}),
        ("/api/config/test_alfen_control", lambda v: {"ip": "127.0.0.1", "port": v, "socket_id": 1},
         {"error": f"modbus.port: {PORT}", "field": "modbus.port", "ok": False}),
    ]
    for path, body, refusal in probes:
        at = next(source)
        for value in NO_PORTS:
            assert s.send("POST", path, body(value), source=at) == (400, refusal), (path, value)
    assert s.config_text() == before
    # A port that is one passes the rule (the GX test then finds nothing there).
    status, answer = s.send("POST", "/api/setup/configuration/test-gx", {"ip": "127.0.0.1", "port": free_port()})
    assert status == 200 and answer["ok"] is False, answer

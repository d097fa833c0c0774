"""The VRM pricing endpoints in the running service: the status before any
connection, the connect refusals that need no VRM (token, Portal ID, a
discovery with nothing to discover: the dbus-send stand-in fails and no
broker listens), the body rejections, disconnect with its exact file, and a
corrupt connection file at start. Runs in a private network namespace (as
ctest starts it): no connect here reaches the real VRM host."""

import json
import os
import stat
import subprocess

from conftest import free_port, password_hash, wait_until

PASSWORD = "pricing:pw"
FAKES = os.path.join(os.path.dirname(__file__), "fakes")
UNAVAILABLE = '{"error":"VRM pricing is unavailable. Check Corvane\'s data directory and restart."}'
EMPTY_STATUS = ('{"connected":false,"portal_id":null,"site_id":null,"last_updated":null,'
                '"current_rate":null,"error":null}')
EMPTY_FILE = '{\n  "token": "",\n  "portal_id": "",\n  "site_id": 0,\n  "rates": {},\n  "last_updated": null\n}'


def call(port, method, path, body=None, content_type="application/json"):
    """The status, content type and raw body text of one request."""
    args = ["curl", "-sk", "--max-time", "30", "-u", f"admin:{PASSWORD}", "-X", method,
            "-o", "-", "-w", "\n%{http_code} %{content_type}"]
    # None sends no content type at all (curl's own form type removed).
    args += ["-H", f"Content-Type: {content_type}" if content_type is not None else "Content-Type:"]
    if body is not None:
        args += ["--data-binary", body]
    r = subprocess.run(args + [f"https://127.0.0.1:{port}{path}"], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return None, None, None
    text, _, tail = r.stdout.rpartition("\n")
    code, _, ctype = tail.partition(" ")
    return int(code), ctype, text


def start(corvane, tmp_path, connection_file=None):
    web_port = free_port()
    os.makedirs(corvane.data_dir, exist_ok=True)
    with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
        f.write("charger_integration:\n  type: dummy\n"
                f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n"
                f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n'
                "victron_gx:\n  enabled: true\n  ip: 127.0.0.1\n  port: 1\n"
                "victron_mqtt:\n  enabled: false\n")
    if connection_file is not None:
        os.makedirs(os.path.join(corvane.data_dir, "vrm"), exist_ok=True)
        with open(os.path.join(corvane.data_dir, "vrm", "connection.json"), "w") as f:
            f.write(connection_file)
    proc, lines = corvane.start_collecting(
        PATH=FAKES + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
        FAKE_DBUS_LOG=str(tmp_path / "dbus.log"),
        FAKE_DBUS_STATE=str(tmp_path / "no-device-list"))
    wait_until(lambda: call(web_port, "GET", "/api/pricing/vrm")[0], 60, "the web server")
    return web_port, lines


def dbus_calls(tmp_path):
    path = tmp_path / "dbus.log"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def test_status_and_connect_refusals_before_any_connection(corvane, tmp_path):
    port, _ = start(corvane, tmp_path)
    assert call(port, "GET", "/api/pricing/vrm") == (200, "application/json", EMPTY_STATUS)

    def connect(body):
        code, ctype, text = call(port, "POST", "/api/pricing/vrm/connect", json.dumps(body))
        assert ctype == "application/json", text
        return code, text

    token_error = '{"error":"Enter a valid VRM access token.","portal_id_required":false}'
    portal_error = '{"error":"Enter the 12-character VRM Portal ID shown in GX settings.","portal_id_required":true}'
    discovery_error = ('{"error":"Cannot discover the GX identity. Enter its VRM Portal ID from GX settings.",'
                       '"portal_id_required":true}')
    cases = [
        ({"token": "abc def", "portal_id": "c0619ab1e2f3"}, 400, token_error),
        ({"token": "   ", "portal_id": "c0619ab1e2f3"}, 400, token_error),
        ({"token": "x" * 4097, "portal_id": "c0619ab1e2f3"}, 400, token_error),
        ({"token": " secret-token ", "portal_id": "12345"}, 400, portal_error),
        ({"token": "secret-token", "portal_id": "c0619ab1e2fg"}, 400, portal_error),
        # Nothing to discover: the D-Bus read fails and no broker listens on 127.0.0.1:1883.
        ({"token": "secret-token", "portal_id": None}, 400, discovery_error),
        ({"token": "secret-token", "portal_id": "  "}, 400, discovery_error),
        ({"token": "secret-token"}, 400, discovery_error),
    ]
    for body, want_code, want_text in cases:
        assert connect(body) == (want_code, want_text), body

    # Each discovery asked D-Bus first, with exactly the six arguments.
    serial_call = ["--system", "--print-reply", "--reply-timeout=2000", "--dest=com.victronenergy.system",
                   "/Serial", "com.victronenergy.BusItem.GetValue"]
    assert [c for c in dbus_calls(tmp_path) if "/Serial" in c] == [serial_call] * 3
    assert call(port, "GET", "/api/pricing/vrm")[2] == EMPTY_STATUS
    assert not os.path.exists(os.path.join(corvane.data_dir, "vrm", "connection.json"))


def test_body_rejections(corvane, tmp_path):
    port, _ = start(corvane, tmp_path)
    connect, disconnect = "/api/pricing/vrm/connect", "/api/pricing/vrm/disconnect"
    cases = [
        (connect, '{"token":"t"}', "text/plain", 415, "Expected request with `Content-Type: application/json`"),
        (connect, "null", "application/json", 422, "Failed to deserialize the JSON body into the target type"),
        (connect, '{"portal_id":"c0619ab1e2f3"}', "application/json", 422,
         "Failed to deserialize the JSON body into the target type"),
        (connect, '{"token":5}', "application/json", 422, "Failed to deserialize the JSON body into the target type"),
        (connect, '{"token":"a","token":"b"}', "application/json", 422,
         "Failed to deserialize the JSON body into the target type"),
        (connect, "", "application/json", 400, "Failed to parse the request body as JSON"),
        (disconnect, "", "application/json", 400, "Failed to parse the request body as JSON"),
        (disconnect, "{}", None, 415, "Expected request with `Content-Type: application/json`"),
    ]
    for path, body, ctype, want_code, want_start in cases:
        code, got_type, text = call(port, "POST", path, body, ctype)
        assert code == want_code, (path, body, text)
        assert got_type.startswith("text/plain"), (path, body, got_type)
        assert text.startswith(want_start), (path, body, text)
    code, _, text = call(port, "POST", connect, '{"portal_id":"c0619ab1e2f3"}')
    assert "`token`" in text
    assert not os.path.exists(os.path.join(corvane.data_dir, "vrm", "connection.json"))


def test_disconnect_writes_the_empty_connection(corvane, tmp_path):
    port, _ = start(corvane, tmp_path)
    assert call(port, "POST", "/api/pricing/vrm/disconnect", "{}") == (200, "application/json", EMPTY_STATUS)
    path = os.path.join(corvane.data_dir, "vrm", "connection.json")
    with open(path) as f:
        assert f.read() == EMPTY_FILE
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700


def test_corrupt_connection_file_leaves_the_service_without_vrm(corvane, tmp_path):
    port, lines = start(corvane, tmp_path, connection_file='{"token": "secret-token", "portal_id": ')
    warn = [line for line in lines if "VRM pricing is unavailable; using static session pricing" in line]
    assert warn and "WARN" in warn[0], "".join(lines)
    assert "The VRM connection could not be saved. Check Corvane's data directory." in warn[0]
    assert not any("secret-token" in line for line in lines)
    assert call(port, "GET", "/api/pricing/vrm") == (503, "application/json", UNAVAILABLE)
    for path, body in (("/api/pricing/vrm/connect", '{"token":"t","portal_id":"c0619ab1e2f3"}'),
                       ("/api/pricing/vrm/disconnect", "{}")):
        assert call(port, "POST", path, body) == (503, "application/json", UNAVAILABLE), path

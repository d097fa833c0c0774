"""The whole-configuration endpoints seen with curl against the running
service: read and replace with the schedule revision, secrets kept out of
every answer and download, the EVCS server moved without a restart, the
demo-charger switch that restarts the service, upload of a download,
concurrent replacements, recovery and reset."""

import json
import os
import socket
import subprocess
import threading
import time

import pytest

from conftest import free_port
from service_process import ServiceProcess

PASSWORD = "cfg-api:pw"
AUTH = ["-u", f"admin:{PASSWORD}"]
CHARGER_SECRET = "charger-secret-7"
UPDATE_SECRET = "update-secret-9"


def curl(*args, timeout=15):
    return subprocess.run(["curl", "-sk", "--max-time", str(timeout), *args], capture_output=True,
                          timeout=timeout + 20)


def exchange(*args, timeout=15):
    """Status, lower-cased headers and the body bytes."""
    r = curl("-D", "-", *args, timeout=timeout)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    while head.startswith(b"HTTP/") and b" 100 " in head.split(b"\r\n", 1)[0]:
        head, _, body = body.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


class Server(ServiceProcess):
    listen_timeout = 60

    def __init__(self, binary, data_dir, yaml_text):
        self.binary = binary
        self.data_dir = str(data_dir)
        self.port = free_port()
        self.yaml_text = yaml_text.format(port=self.port)
        self.lines = []

    def start(self):
        os.makedirs(self.data_dir, exist_ok=True)
        with open(self.config_path, "wb") as f:
            f.write(self.yaml_text if isinstance(self.yaml_text, bytes) else self.yaml_text.encode())
        super().start()

    @property
    def config_path(self):
        return os.path.join(self.data_dir, "config.yaml")

    def get(self, path="/api/config"):
        return exchange(*AUTH, self.url(path))

    def put(self, doc, revision=None, timeout=15, config_revision=None):
        extra = ["-H", f"x-corvane-expected-schedule-revision: {revision}"] if revision else []
        if config_revision:
            extra += ["-H", f"x-corvane-expected-config-revision: {config_revision}"]
        return exchange(*AUTH, "-X", "PUT", "-H", "content-type: application/json", *extra,
                        "--data-binary", json.dumps(doc), self.url("/api/config"), timeout=timeout)

    def file_text(self):
        with open(self.config_path) as f:
            return f.read()


WARP_CONFIG = """charger_integration:
  type: warp_http
  url: http://127.0.0.1:{dead}
  username: warp-user
  password: {charger_secret}
updates:
  enabled: true
  auto_check: false
  auto_update: false
  include_prereleases: false
  check_interval_hours: 24
  repository: ""
  access_token: {update_secret}
modbus_server:
  enabled: true
  host: 127.0.0.1
  port: {evcs}
web:
  host: 127.0.0.1
  port: {{port}}
  auth_enabled: true
  username: admin
  password: "{password}"
"""


def warp_server(corvane_bin, directory):
    text = WARP_CONFIG.format(dead=free_port(), charger_secret=CHARGER_SECRET, update_secret=UPDATE_SECRET,
                              evcs=free_port(), password=PASSWORD)
    return Server(corvane_bin, directory / "data", text)


@pytest.fixture(scope="module")
def server(corvane_bin, tmp_path_factory):
    s = warp_server(corvane_bin, tmp_path_factory.mktemp("config-api"))
    s.start()
    yield s
    s.stop()


@pytest.fixture
def own_server(corvane_bin, tmp_path):
    """A service of the test's own, for a test whose many saves would spend
    the shared service's allowance of them."""
    s = warp_server(corvane_bin, tmp_path)
    s.start()
    yield s
    s.stop()


def current(server):
    status, headers, body = server.get()
    assert status == 200, body
    return json.loads(body), headers["x-corvane-schedule-revision"]


def test_replace_with_the_schedule_revision(server):
    doc, revision = current(server)
    assert len(revision) == 16
    status, _, body = server.put(doc, revision)
    assert status == 200, body
    answer = json.loads(body)
    # Where the service keeps its files is not the page's to know.
    assert server.data_dir not in body.decode(), body
    assert list(answer) == ["ok", "saved", "restart_required", "restart_required_fields",
                            "restart_pending", "boot_id", "schedule_revision"]
    assert answer["ok"] and answer["saved"] and not answer["restart_pending"]
    assert answer["schedule_revision"] == revision
    # The same revision again: the schedule did not change.
    assert server.put(doc, revision)[0] == 200
    before = server.file_text()
    status, _, body = server.put(doc, "0123456789abcdef")
    assert status == 409
    assert json.loads(body)["reason"] == "schedule_changed"
    assert server.file_text() == before
    # A fault in the payload names its place and section.
    bad = dict(doc, web=dict(doc["web"], port="high"))
    status, _, body = server.put(bad)
    assert status == 400
    answer = json.loads(body)
    assert answer["field"] == "web.port" and answer["section"] == "web"
    assert answer["error"] == 'Invalid configuration payload at web.port: "high" is not a port from 1 to 65535'
    assert answer["message"] == "Must be a port from 1 to 65535"
    # A member of a section whose keys are read after the section's walk.
    bad = dict(doc, evcs=dict(doc["evcs"], start_soc_percent="high"))
    status, _, body = server.put(bad)
    assert status == 400
    answer = json.loads(body)
    assert (answer["field"], answer["section"]) == ("evcs.start_soc_percent", "evcs")
    assert answer["error"].startswith("Invalid configuration payload at evcs.start_soc_percent: ")


def test_replace_with_the_config_revision(own_server):
    """A save that names the settings revision it read is refused once any
    setting changed since; without it the save is served as before."""
    server = own_server
    _, headers, body = server.get()
    doc, revision = json.loads(body), headers["x-corvane-config-revision"]
    assert len(revision) == 16 and revision != headers["x-corvane-schedule-revision"]
    status, _, body = server.put(doc, config_revision=revision)
    assert status == 200, body
    # Saved as the service holds it; the same settings saved again keep
    # their revision.
    revision = server.get()[1]["x-corvane-config-revision"]
    assert server.put(doc, config_revision=revision)[0] == 200
    assert server.get()[1]["x-corvane-config-revision"] == revision, "the same settings, the same revision"
    # Another page changes one setting.
    elsewhere = dict(doc, poll_interval_ms=doc["poll_interval_ms"] + 10)
    assert server.put(elsewhere)[0] == 200
    before = server.file_text()
    status, _, body = server.put(doc, config_revision=revision)
    assert status == 409
    assert json.loads(body) == {
        "error": "The settings were changed elsewhere since this page read them, so this change was not saved. "
                 "Review the current settings and save your change again.",
        "reason": "config_changed"}
    assert server.file_text() == before
    # The revision read now is current; a blank header is no precondition.
    status, headers, _ = server.get()
    assert headers["x-corvane-config-revision"] != revision
    assert server.put(doc, config_revision=headers["x-corvane-config-revision"])[0] == 200
    assert server.put(elsewhere, config_revision=" ")[0] == 200


def test_reset_with_the_config_revision(own_server):
    """A reset that names the settings revision its page read is refused,
    with why, once any setting changed since, and nothing is reset; with the
    revision held it goes through. Without the revision it resets whatever
    is held, as a save without it saves."""
    server = own_server
    _, headers, body = server.get()
    doc, stale = json.loads(body), headers["x-corvane-config-revision"]
    # Another page changes the charger.
    doc["charger_integration"] = {"type": "keba_modbus", "host": "127.0.0.1", "port": free_port(),
                                  "timeout_ms": 3000, "stale_after_ms": 30000}
    assert server.put(doc)[0] == 200
    before = server.file_text()

    def reset(revision=None):
        extra = ["-H", f"x-corvane-expected-config-revision: {revision}"] if revision else []
        status, _, body = exchange(*AUTH, "-X", "POST", *extra, server.url("/api/config/reset"), timeout=60)
        return status, json.loads(body)

    assert reset(stale) == (409, {
        "error": "The settings were changed elsewhere since this page read them, so this change was not saved. "
                 "Review the current settings and save your change again.",
        "ok": False, "reason": "config_changed"})
    assert server.file_text() == before
    status, answer = reset(server.get()[1]["x-corvane-config-revision"])
    assert status == 200 and answer["saved"] is True, answer
    doc, _ = current(server)
    assert doc["charger_integration"]["type"] == "alfen" and doc["modbus"]["ip"] == ""
    # An older caller without the revision.
    status, answer = reset()
    assert status == 200 and answer["saved"] is True, answer


def test_no_answer_or_download_carries_a_secret(server):
    doc, _ = current(server)
    status, headers, download = server.get("/api/config/download")
    assert status == 200
    assert headers["content-type"] == "text/yaml"
    assert headers["content-disposition"] == 'attachment; filename="corvane_config.yaml"'
    assert not download.startswith(b"schema_version")
    assert download.startswith(b"product_metrics_enabled")
    got = json.dumps(doc).encode()
    for text in (got, download):
        for secret in (CHARGER_SECRET, UPDATE_SECRET, PASSWORD, "$argon2"):
            assert secret.encode() not in text
    assert doc["charger_integration"]["username"] == "warp-user"
    assert doc["charger_integration"]["password"] == ""
    stored = server.file_text()
    assert stored.startswith("schema_version")
    assert "$argon2id$" in stored and PASSWORD not in stored
    # The blanked document written back keeps every stored secret.
    assert server.put(doc)[0] == 200
    stored = server.file_text()
    assert CHARGER_SECRET in stored and UPDATE_SECRET in stored
    assert server.get()[0] == 200  # the password still signs in


def test_evcs_server_moves_without_a_restart(server):
    doc, _ = current(server)
    old = doc["modbus_server"]["port"]
    new = free_port()
    doc["modbus_server"]["port"] = new
    status, _, body = server.put(doc)
    assert status == 200, body
    assert json.loads(body)["restart_pending"] is False

    def serves(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not (serves(new) and not serves(old)):
        time.sleep(0.2)
    assert serves(new) and not serves(old)


def test_download_uploads_again_and_limits_hold(server, tmp_path):
    _, _, download = server.get("/api/config/download")
    path = tmp_path / "corvane_config.yaml"
    path.write_bytes(download)
    status, _, body = exchange(*AUTH, "-F", f"file=@{path}", server.url("/api/config/upload"))
    assert status == 200, body
    stored = server.file_text()
    assert CHARGER_SECRET in stored and UPDATE_SECRET in stored and "$argon2id$" in stored
    assert server.get()[0] == 200
    # An upload cannot raise the charging limit past the station's.
    raised = download.decode().replace("station_max_current: 16.0", "station_max_current: 32.0")
    raised = raised.replace("max_set_current: 16.0", "max_set_current: 40.0")
    path.write_text(raised)
    status, _, body = exchange(*AUTH, "-F", f"file=@{path}", server.url("/api/config/upload"))
    assert status == 400, body
    assert json.loads(body)["field"] == "controls.max_set_current"
    # Without a part named "file".
    status, _, body = exchange(*AUTH, "-F", f"config=@{path}", server.url("/api/config/upload"))
    assert (status, json.loads(body)) == (400, {"error": "missing file field"})


def test_saves_refuse_ranges_and_addresses_under_their_fields(server, tmp_path):
    """PUT and upload take only values within the ranges the settings schema
    states, and only addresses where an address belongs; the refusal names
    the field, and the file stays as it was."""
    doc, revision = current(server)
    before = server.file_text()
    cases = [
        ("poll_interval_ms", 5, "poll_interval_ms", "Must be between 100 and 60000"),
        ("poll_interval_ms", 70000, "poll_interval_ms", "Must be between 100 and 60000"),
        ("device_instance", 256, "device_instance", "Must be between 0 and 255"),
        ("updates.check_interval_hours", 0, "updates.check_interval_hours", "Must be between 1 and 168"),
        ("web.host", "300.1.2.3", "web.host", "Must be an IPv4 or IPv6 address, such as 0.0.0.0"),
        ("victron_gx.ip", "300.1.1.1", "victron_gx.ip",
         "Must be an IP address or a host name, such as 192.168.1.10 or venus.local"),
    ]
    for key, value, field, message in cases:
        changed = json.loads(json.dumps(doc))
        section, _, name = key.rpartition(".")
        (changed[section] if section else changed)[name] = value
        status, _, body = server.put(changed, revision)
        assert (status, json.loads(body)) == (400, {"error": f"{field}: {message}", "field": field}), key
    # The Alfen address, once Alfen is the charger.
    changed = json.loads(json.dumps(doc))
    changed["charger_integration"] = {"type": "alfen"}
    changed["modbus"]["ip"] = "300.1.1.1"
    status, _, body = server.put(changed, revision)
    assert (status, json.loads(body)["field"]) == (400, "modbus.ip")
    # A one-line file takes the defaults for everything else; its poll
    # interval is still out of range.
    path = tmp_path / "fast.yaml"
    path.write_text("poll_interval_ms: 5\n")
    status, _, body = exchange(*AUTH, "-F", f"file=@{path}", server.url("/api/config/upload"))
    assert (status, json.loads(body)) == (
        400, {"error": "poll_interval_ms: Must be between 100 and 60000", "field": "poll_interval_ms"})
    path.write_text(server.get("/api/config/download")[2].decode().replace("host: 127.0.0.1", "host: 0.0.300.1", 1))
    status, _, body = exchange(*AUTH, "-F", f"file=@{path}", server.url("/api/config/upload"))
    assert status == 400 and json.loads(body)["field"] in ("web.host", "modbus_server.host"), body
    assert server.file_text() == before
    assert current(server)[0]["poll_interval_ms"] == doc["poll_interval_ms"]


def test_upload_refused_by_the_reader_names_the_setting(server, tmp_path):
    """A file the reader refuses is answered in an owner's words: the
    setting, the value found and what the setting takes; its check says the
    same, and nothing changes."""
    before = server.file_text()
    cases = [
        ("web:\n  host: 127.0.0.1\n  port: 99999\n",
         {"error": "invalid configuration: web.port: 99999 is not a port from 1 to 65535",
          "field": "web.port", "value": "99999"}),
        ("charger_integration:\n  type: teslacharger\n",
         {"error": 'invalid configuration: charger_integration.type: "teslacharger" is not one of: dummy, alfen, '
                   "goe_http, peblar_modbus, keba_modbus, warp_http, bender_modbus, zaptec_cloud, easee_cloud",
          "field": "charger_integration.type", "value": '"teslacharger"'}),
        ("charger_integration:\n  type: keba_modbus\n  host: 127.0.0.1\n  port: 502\n  password: 1234\n",
         {"error": "invalid configuration: charger_integration.password: not a setting here; the settings here "
                   "are: host, port, timeout_ms, stale_after_ms",
          "field": "charger_integration.password"}),
    ]
    path = tmp_path / "refused.yaml"
    for text, answer in cases:
        path.write_text(text)
        for query in ("?check=true", ""):
            status, _, body = exchange(*AUTH, "-F", f"file=@{path}", server.url("/api/config/upload" + query))
            assert (status, json.loads(body)) == (400, answer), (text, query)
    assert server.file_text() == before


def test_upload_of_an_alias_bomb_is_refused_by_the_reader(server, tmp_path):
    """One long scalar with many aliases expands to far more than the body:
    the reader refuses it before it holds the copies."""
    path = tmp_path / "bomb.yaml"
    path.write_text("timezone: &long " + "x" * (1 << 20) + "\nschedule:\n  items: ["
                    + ", ".join(["*long"] * 300) + "]\n")
    status, _, body = exchange(*AUTH, "-F", f"file=@{path}", server.url("/api/config/upload"), timeout=60)
    assert status == 400, body
    error = json.loads(body)["error"]
    assert error.startswith("invalid YAML: repetition limit exceeded at line 3 column "), error
    assert server.get()[0] == 200


def test_concurrent_replacements_leave_one_of_them(server):
    doc, _ = current(server)
    docs = [dict(doc, poll_interval_ms=1000 + i) for i in range(4)]
    results = [None] * len(docs)

    # The saves run one after the other, each with its own flush to disk: the
    # last waits for three others, which on a loaded machine take a while.
    def put(i):
        results[i] = server.put(docs[i], timeout=90)[0]

    threads = [threading.Thread(target=put, args=(i,)) for i in range(len(docs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [200] * len(docs)
    now, _ = current(server)
    assert now["poll_interval_ms"] in [d["poll_interval_ms"] for d in docs]
    lines = [l for l in server.file_text().splitlines() if l.startswith("poll_interval_ms:")]
    assert lines == [f"poll_interval_ms: {now['poll_interval_ms']}"]


def test_recovery_report_of_a_normal_start(server):
    status, _, body = server.get("/api/config/recovery")
    assert status == 200
    assert json.loads(body) == {"active": False, "notices": [], "backup": None}


def test_recovery_keeps_the_readable_settings_and_their_secrets(corvane_bin, tmp_path):
    """A file that fails its check: the settings API and the settings
    download show the file's own settings, the faulty one at its default and
    named, the secrets blanked; the kept file downloads with them blanked
    too; a save from recovery keeps them in config.yaml."""
    text = WARP_CONFIG.format(dead=free_port(), charger_secret=CHARGER_SECRET, update_secret=UPDATE_SECRET,
                              evcs=free_port(), password=PASSWORD)
    text += "evcs:\n  auto_mode_type: battery_powered\n  start_soc_percent: 101\n"
    s = Server(corvane_bin, tmp_path / "data", text)
    s.start()
    try:
        status, _, body = s.get("/api/config/recovery")
        assert status == 200, body
        answer = json.loads(body)
        assert answer["active"] and answer["stage"] == "validate"
        assert (answer["kept_settings"], answer["defaulted"]) == (True, ["evcs.start_soc_percent"])
        doc, _ = current(s)
        assert doc["charger_integration"]["type"] == "warp_http"
        assert doc["charger_integration"]["username"] == "warp-user"
        assert doc["evcs"]["auto_mode_type"] == "battery_powered"
        assert doc["evcs"]["start_soc_percent"] != 101
        status, headers, kept = s.get("/api/config/recovery/file")
        assert status == 200
        assert headers["content-type"] == "text/yaml"
        assert b"start_soc_percent: 101" in kept and b"username: warp-user" in kept
        for secret in (CHARGER_SECRET, UPDATE_SECRET, PASSWORD):
            assert secret.encode() not in json.dumps(doc).encode() and secret.encode() not in kept
        assert b'  password: ""' in kept and b'  access_token: ""' in kept
        # "Download settings" gives what the form shows, secrets blanked.
        status, _, shown = s.get("/api/config/download")
        assert status == 200
        assert b"type: warp_http" in shown and b"auto_mode_type: battery_powered" in shown, shown
        for secret in (CHARGER_SECRET, UPDATE_SECRET, PASSWORD):
            assert secret.encode() not in shown
        # The owner's save repairs the file: the blanked secrets stay stored.
        status, _, body = s.put(doc)
        assert status == 200, body
        assert json.loads(body)["restart_required_fields"] == ["config_recovery"]
        stored = s.file_text()
        assert CHARGER_SECRET in stored and UPDATE_SECRET in stored
        assert "type: warp_http" in stored and "auto_mode_type: battery_powered" in stored
        s.wait_listening(1)
        status, _, body = s.get("/api/config/recovery")
        assert json.loads(body)["active"] is False
        assert s.get("/api/config/recovery/file")[0] == 404
    finally:
        s.stop()


# A file that parses and fails its check (start_soc_percent), its secrets
# written in ways a line-by-line blanking missed: the value on the next
# line, a quoted key in a flow mapping with no space, an explicit key, the
# reader's other name for the update token, and an anchor aliased at it.
KEPT_FILE = """charger_integration: {{"type": "warp_http", "url": "http://127.0.0.1:{dead}", "username": "warp-user",
  "password":
    "{charger_secret}"}}
note: &kept {update_secret}
updates:
  enabled: true
  auto_check: false
  auto_update: false
  include_prereleases: false
  check_interval_hours: 24
  repository: ""
  ? github_token
  : *kept
web:
  host: 127.0.0.1
  port: {port}
  auth_enabled: true
  username: admin
  password:\t"{password}"
evcs:
  auto_mode_type: battery_powered
  start_soc_percent: 101
"""


def test_the_kept_file_leaves_without_its_secrets_and_within_its_bound(corvane_bin, tmp_path):
    """The kept file of settings recovery, downloaded: no secret of it,
    through the parser where the file parses and line by line where it does
    not, the rest as written (line by line, a section that holds a secret
    written on its line goes whole); a file larger than 1 MiB is not read."""
    s = warp_server(corvane_bin, tmp_path)
    s.start()  # leaves the web account copy that a file that does not parse falls back to
    s.stop()
    kept = KEPT_FILE.format(dead=free_port(), charger_secret=CHARGER_SECRET, update_secret=UPDATE_SECRET,
                            port=s.port, password=PASSWORD)
    secrets = (CHARGER_SECRET, UPDATE_SECRET, PASSWORD)
    for text, stage in ((kept, "validate"), (kept + "oops\n", "parse")):
        s.yaml_text, s.lines = text, []
        s.start()
        try:
            status, _, body = s.get("/api/config/recovery")
            assert status == 200, body
            assert json.loads(body)["stage"] == stage
            status, headers, body = s.get("/api/config/recovery/file")
            assert status == 200, body
            assert headers["content-type"] == "text/yaml"
            for secret in secrets:
                assert secret.encode() not in body, (stage, body)
            assert b"start_soc_percent: 101" in body and b"  repository: \"\"\n" in body, body
            assert (b'"username": "warp-user"' in body) == (stage == "validate"), body
        finally:
            s.stop()
    s.yaml_text, s.lines = kept + "#" * (2 * 1024 * 1024) + "\n", []
    s.start()
    try:
        status, _, body = s.get("/api/config/recovery/file")
        assert status == 500
        assert json.loads(body)["error"].startswith("The kept settings file is larger than 1 MiB")
    finally:
        s.stop()


def test_a_utf16_or_oversized_file_at_start_is_recovery_with_its_cause(corvane_bin, tmp_path):
    """A settings file saved as UTF-16 (a Windows editor's "Unicode") and
    one larger than 1 MiB: the start goes to settings recovery and says why;
    the UTF-16 file's kept copy comes as UTF-8 without the web and charger
    passwords; the large one is neither read nor copied nor offered."""
    s = warp_server(corvane_bin, tmp_path)
    s.start()  # leaves the web account copy that recovery signs in with
    s.stop()
    text = WARP_CONFIG.format(dead=free_port(), charger_secret=CHARGER_SECRET, update_secret=UPDATE_SECRET,
                              evcs=free_port(), password=PASSWORD).format(port=s.port)

    def backups():
        return sorted(n for n in os.listdir(s.data_dir) if n.startswith("config-backup-"))

    s.yaml_text, s.lines = text.encode("utf-16"), []
    assert s.yaml_text.startswith(b"\xff\xfe")
    def read_stage_recovery(reason):
        status, _, body = s.get("/api/config/recovery")
        assert status == 200, body
        answer = json.loads(body)
        assert answer["active"] and answer["stage"] == "read"
        assert answer["error"].startswith(reason), answer
        return answer

    s.start()
    try:
        answer = read_stage_recovery("The settings file is saved as UTF-16 text")
        assert answer["kept_file"] is True
        status, headers, kept = s.get("/api/config/recovery/file")
        assert status == 200, kept
        assert headers["content-type"] == "text/yaml"
        kept.decode("utf-8")
        assert kept.startswith(b"# Corvane turned this file from UTF-16 into UTF-8 text.\n"), kept
        assert b"  username: warp-user\n" in kept and b"  type: warp_http\n" in kept, kept
        for secret in (CHARGER_SECRET, UPDATE_SECRET, PASSWORD):
            assert secret.encode() not in kept and secret.encode("utf-16-le") not in kept, (secret, kept)
    finally:
        s.stop()

    large = (text + "# " + "x" * (1024 * 1024) + "\n").encode()
    s.yaml_text, s.lines = large, []
    before = backups()
    s.start()
    try:
        answer = read_stage_recovery("The settings file is larger than 1 MiB")
        assert (answer["kept_settings"], answer["kept_file"]) == (False, False)
        status, _, body = s.get("/api/config/recovery/file")
        assert status == 500
        assert json.loads(body)["error"].startswith("The kept settings file is larger than 1 MiB")
        assert backups() == before
        with open(s.config_path, "rb") as f:
            assert f.read() == large
    finally:
        s.stop()


DUMMY_CONFIG = """charger_integration:
  type: dummy
web:
  host: 127.0.0.1
  port: {port}
  auth_enabled: true
  username: admin
  password: "cfg-api:pw"
"""


def test_demo_switch_restarts_and_reset_keeps_the_login(corvane_bin, tmp_path):
    s = Server(corvane_bin, tmp_path / "data", DUMMY_CONFIG)
    s.start()
    try:
        doc, _ = current(s)
        status, _, body = s.put(doc)
        assert status == 200, body
        first_boot = json.loads(body)["boot_id"]
        doc["charger_integration"] = {"type": "alfen"}
        doc["modbus"]["ip"] = "127.0.0.1"
        doc["modbus"]["port"] = free_port()
        status, _, body = s.put(doc)
        assert status == 200, body
        answer = json.loads(body)
        assert answer["restart_pending"] and answer["restart_required"]
        assert answer["restart_required_fields"] == ["charger_integration"]
        assert answer["boot_id"] == first_boot
        # Until the process is replaced (two seconds later), writes are
        # refused. A request that comes after the replacement (a loaded
        # machine) reaches no process or the new one instead.
        restarting = "Corvane is restarting; wait before changing configuration"

        def refused_while_restarting(status, body, expected):
            if status == 409:
                assert json.loads(body) == expected
            else:
                assert status in (0, 200), (status, body)
                s.wait_listening(1)

        status, _, body = s.put(doc)
        refused_while_restarting(status, body, {"error": restarting})
        status, _, body = exchange(*AUTH, "-X", "POST", s.url("/api/config/reset"))
        refused_while_restarting(status, body, {"ok": False, "error": restarting})
        s.wait_listening(1)
        doc, _ = current(s)
        assert doc["charger_integration"]["type"] == "alfen"
        status, _, body = s.put(doc)
        assert status == 200, body
        assert json.loads(body)["boot_id"] != first_boot

        # Reset: the defaults with the login kept; the Alfen charger without
        # an address, so no charger is set up (not the built-in address).
        status, _, body = exchange(*AUTH, "-X", "POST", s.url("/api/config/reset"))
        assert status == 200, body
        answer = json.loads(body)
        assert answer["restart_pending"] is False
        assert answer["restart_required_fields"] == ["web.host", "web.port"]
        doc, _ = current(s)  # the same password still signs in
        assert doc["charger_integration"]["type"] == "alfen" and doc["modbus"]["ip"] == ""
        assert doc["web"]["username"] == "admin" and doc["web"]["password"] == ""
    finally:
        s.stop()


OWNER_DEMO_CONFIG = """charger_integration:
  type: dummy
web:
  host: 127.0.0.1
  port: {port}
  auth_enabled: true
  username: owner
  password: "owner-pw"
"""


def test_upload_keeps_the_sign_in_and_its_check_saves_nothing(corvane_bin, tmp_path):
    """An uploaded file never changes the sign-in (a file without a web
    section would give the user "admin"); with check=true the upload only
    says what it would do to the address."""
    s = Server(corvane_bin, tmp_path / "data", OWNER_DEMO_CONFIG)
    s.start()
    owner = ["-u", "owner:owner-pw"]
    try:
        new_port = free_port()
        path = tmp_path / "other.yaml"
        path.write_text(f"poll_interval_ms: 1500\nweb:\n  host: 0.0.0.0\n  port: {new_port}\n  username: intruder\n"
                        "  auth_enabled: false\n")
        before = s.file_text()
        upload = lambda query="": exchange(*owner, "-F", f"file=@{path}", s.url("/api/config/upload" + query), timeout=60)
        status, _, body = upload("?check=true")
        assert status == 200, body
        assert json.loads(body) == {"ok": True, "saved": False, "restarts_at_once": True, "same_charger": False,
                                    "web": {"host": "0.0.0.0", "port": new_port}, "web_address_changes": True}
        assert s.file_text() == before
        # A refused file is refused by its check as by its upload.
        bad = tmp_path / "bad.yaml"
        bad.write_text("poll_interval_ms: 5\n")
        for query in ("?check=true", ""):
            status, _, body = exchange(*owner, "-F", f"file=@{bad}", s.url("/api/config/upload" + query))
            assert (status, json.loads(body)["field"]) == (400, "poll_interval_ms"), query
        assert s.file_text() == before

        # The demo charger goes: the service restarts at once, at the file's port.
        status, _, body = upload()
        assert status == 200, body
        assert json.loads(body)["restart_pending"] is True
        text = s.file_text()
        assert "username: owner" in text and "auth_enabled: true" in text and "intruder" not in text
        s.port = new_port
        s.wait_listening(1)
        status, _, body = exchange(*owner, s.url("/api/config"))
        assert status == 200, body
        doc = json.loads(body)
        assert doc["poll_interval_ms"] == 1500 and doc["web"]["username"] == "owner" and doc["web"]["auth_enabled"]
    finally:
        s.stop()


PORT_CONFIG = """charger_integration:
  type: dummy
modbus_server:
  enabled: false
web:
  host: 127.0.0.1
  port: {port}
  auth_enabled: true
  username: admin
  password: "cfg-api:pw"
"""


def held_port(host):
    """A port that a socket of another program listens on at `host`."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((host, 0))
    s.listen(1)
    return s


def test_a_web_address_another_program_holds_is_refused(corvane_bin, tmp_path):
    """Settings, an uploaded file and its check refuse a web port that
    another program listens on (on the same address or on every address) and
    a bind address that is not this device's, under the field they name: the
    service would have no web surface after its next start. A free port is
    saved, for the next start."""
    s = Server(corvane_bin, tmp_path / "data", PORT_CONFIG)
    s.start()
    holders = [held_port("127.0.0.1"), held_port("0.0.0.0")]
    try:
        doc, _ = current(s)
        before = s.file_text()
        download = s.get("/api/config/download")[2].decode()
        upload = tmp_path / "moved.yaml"
        cases = []
        for holder in holders:
            port = holder.getsockname()[1]
            cases.append(("127.0.0.1", port, "web.port",
                          f"Port {port} is already in use on this device by another program, so Corvane could not "
                          "answer there after its next start. Choose another port."))
        port = holders[0].getsockname()[1]
        cases.append(("0.0.0.0", port, "web.port",
                      f"Port {port} is already in use on this device by another program, so Corvane could not "
                      "answer there after its next start. Choose another port."))
        cases.append(("192.0.2.1", s.port, "web.host",
                      "192.0.2.1 is not an address of this device, so Corvane could not answer there after its "
                      "next start. Choose 0.0.0.0 (every address of this device) or one of its own addresses."))
        for host, port, field, message in cases:
            answer = {"error": f"{field}: {message}", "field": field}
            doc["web"]["host"], doc["web"]["port"] = host, port
            status, _, body = s.put(doc)
            assert (status, json.loads(body)) == (400, answer), (host, port)
            upload.write_text(download.replace("host: 127.0.0.1", f"host: {host}", 1)
                              .replace(f"port: {s.port}", f"port: {port}", 1))
            for query in ("?check=true", ""):
                status, _, body = exchange(*AUTH, "-F", f"file=@{upload}", s.url("/api/config/upload" + query))
                assert (status, json.loads(body)) == (400, answer), (host, port, query)
        assert s.file_text() == before

        # A free port: saved, and named as waiting for the restart.
        doc["web"]["host"], doc["web"]["port"] = "127.0.0.1", free_port()
        status, _, body = s.put(doc)
        assert status == 200, body
        assert json.loads(body)["restart_required_fields"] == ["web.port"]
        assert f"port: {doc['web']['port']}" in s.file_text()
    finally:
        for holder in holders:
            holder.close()
        s.stop()


def test_a_new_host_is_refused_where_another_program_holds_the_port(corvane_bin, tmp_path):
    """The service listens at 127.0.0.1 and another program holds the same
    port at another address: a new host alone that covers that address is
    refused under web.port by settings, an uploaded file and its check (the
    web server would find the port taken at its next start), one that does
    not cover it passes the check. A port that only an outgoing connection
    uses is free for a listener; a link-local address is refused under
    web.host."""
    s = Server(corvane_bin, tmp_path / "data", PORT_CONFIG)
    s.start()
    try:
        doc, _ = current(s)
        before = s.file_text()
        download = s.get("/api/config/download")[2].decode()
        upload = tmp_path / "moved.yaml"

        def answers(host, port, save):
            """(status, body) of the upload check, and with `save` of the
            PUT and the upload as well."""
            doc["web"]["host"], doc["web"]["port"] = host, port
            upload.write_text(download.replace("host: 127.0.0.1", f'host: "{host}"', 1)
                              .replace(f"port: {s.port}", f"port: {port}", 1))
            out = []
            for query in ("?check=true", "") if save else ("?check=true",):
                status, _, body = exchange(*AUTH, "-F", f"file=@{upload}", s.url("/api/config/upload" + query))
                out.append((status, json.loads(body)))
            if save:
                status, _, body = s.put(doc)
                out.append((status, json.loads(body)))
            return out

        in_use = (400, {"error": f"web.port: Port {s.port} is already in use on this device by another program, so "
                                 "Corvane could not answer there after its next start. Choose another port.",
                        "field": "web.port"})
        # holder address, IPv6 only, new host, refused (as the kernel refuses
        # that bind while the holder listens)
        rows = [
            ("127.0.0.2", False, "0.0.0.0", True),
            ("127.0.0.2", False, "::", True),
            ("::1", False, "::", True),
            ("::1", False, "0.0.0.0", False),
            ("::", True, "::", True),
            ("::", True, "0.0.0.0", False),
        ]
        for holder_host, v6only, host, refused in rows:
            holder = socket.socket(socket.AF_INET6 if ":" in holder_host else socket.AF_INET, socket.SOCK_STREAM)
            try:
                if ":" in holder_host:
                    holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, int(v6only))
                holder.bind((holder_host, s.port))
                holder.listen(1)
                for status, body in answers(host, s.port, refused):
                    if refused:
                        assert (status, body) == in_use, (holder_host, host)
                    else:
                        assert status == 200 and body["saved"] is False, (holder_host, host, body)
            finally:
                holder.close()
        assert s.file_text() == before

        # An outgoing connection's port: no program listens there.
        peer = held_port("127.0.0.1")
        outgoing = socket.create_connection(peer.getsockname())
        try:
            [(status, body)] = answers("127.0.0.1", outgoing.getsockname()[1], False)
            assert status == 200 and body["saved"] is False, body
        finally:
            outgoing.close()
            peer.close()

        for port in (s.port, free_port()):
            doc["web"]["host"], doc["web"]["port"] = "fe80::1", port
            status, _, body = s.put(doc)
            assert status == 400 and json.loads(body)["field"] == "web.host", (port, body)
            assert json.loads(body)["error"].startswith("web.host: fe80::1 is a link-local address"), body
        assert s.file_text() == before
    finally:
        s.stop()

"""First-run setup through the API alone, seen with curl against the running
service: what an unauthenticated client can reach while setup is pending,
route by route; completion with its restart and the new account; the local
reset marker after a configuration recovery on a device set up before; the
authenticated setup edit."""

import json
import os
import subprocess
import threading
import time

from conftest import exchanges, free_port
from service_process import ServiceProcess

USER = "operator"
PASSWORD = "wizard-secret-42"
DEFAULT_PASSWORD = "mirabel"

# Every route of the router but the viewer, as (method, path); pages are
# loaded with GET.
API_ROUTES = [
    ("GET", "/api/metrics"), ("GET", "/api/product-metrics"), ("GET", "/api/status"),
    ("POST", "/api/mode"), ("POST", "/api/startstop"), ("GET", "/api/autostart"), ("POST", "/api/autostart"),
    ("POST", "/api/set_current"), ("POST", "/api/phases"),
    ("GET", "/api/config"), ("PUT", "/api/config"), ("POST", "/api/config/reset"),
    ("GET", "/api/config/recovery"), ("GET", "/api/config/download"), ("POST", "/api/config/upload"),
    ("POST", "/api/config/test_integration"), ("POST", "/api/config/test_connection"),
    ("POST", "/api/config/test_alfen_control"),
    ("PUT", "/api/setup/configuration"), ("POST", "/api/setup/configuration/test-gx"),
    ("GET", "/api/gx/chargers"), ("POST", "/api/gx/chargers"), ("GET", "/api/gx/chargers/job"),
    ("GET", "/api/gx/label"), ("GET", "/api/dummy/state"), ("PUT", "/api/dummy/state"),
    ("GET", "/api/logs/tail"), ("GET", "/api/logs/head"), ("GET", "/api/logs/download"),
    ("GET", "/api/logs/support-bundle"), ("GET", "/api/logs/stream"), ("GET", "/api/logs/web_level"),
    ("POST", "/api/logs/web_level"), ("GET", "/api/pricing/vrm"), ("POST", "/api/pricing/vrm/connect"),
    ("POST", "/api/pricing/vrm/disconnect"), ("GET", "/api/gx/pairing"), ("POST", "/api/gx/pairing"),
    ("DELETE", "/api/gx/pairing"), ("GET", "/api/schedule/preview"), ("GET", "/api/sessions"),
    ("GET", "/api/dbus"), ("GET", "/api/update/status"), ("POST", "/api/update/check"),
    ("POST", "/api/update/apply"), ("GET", "/api/update/releases"), ("POST", "/api/update/upload"),
    ("GET", "/api/events"), ("GET", "/api/history"), ("POST", "/api/logout"),
]
CLOSED_PAGES = ["/ui", "/ui/index.html", "/settings.html", "/anything.html"]
SETUP_ROUTES = [("GET", "/api/setup/status"), ("POST", "/api/setup/complete"), ("POST", "/api/setup/test-gx"),
                ("GET", "/api/config/schema")]
SETUP_PAGES = ["/", "/index.html", "/wizard.html"]
ALWAYS_OPEN = [("GET", "/api/health"), ("GET", "/login.html")]


# The longest a request may take: completion and edits hash the password
# and save, which on a loaded machine takes far longer than usual.
REQUEST_LIMIT = 60


def curl(*args, timeout=REQUEST_LIMIT):
    return subprocess.run(["curl", "-sk", "--max-time", str(timeout), *args], capture_output=True,
                          timeout=timeout + 20)


def exchange(*args, timeout=REQUEST_LIMIT):
    """Status and the body text."""
    return exchanges(list(args), timeout=timeout)[0]


class Service(ServiceProcess):
    """corvane on a data directory of its own, its output collected."""

    def __init__(self, binary, data_dir, port):
        self.binary = binary
        self.data_dir = str(data_dir)
        self.port = port
        self.lines = []

    def start(self):
        super().start(CORVANE_DISABLE_FILE_LOG="1")

    def request(self, method, path, *args, body=None):
        """The curl arguments of one request."""
        extra = ["-H", "content-type: application/json", "--data-binary", body] if body is not None else []
        return ["-X", method, *extra, *args, self.url(path)]

    def call(self, method, path, *args, body=None):
        return exchange(*self.request(method, path, *args, body=body))

    def json(self, method, path, *args, body=None):
        status, text = self.call(method, path, *args, body=body)
        return status, json.loads(text) if text else None

    def json_in_a_row(self, *requests):
        """(status, parsed body) of each request (method, path, *args, body),
        sent one right after the other (see exchanges)."""
        answers = exchanges(*(self.request(*r[:-1], body=r[-1]) for r in requests))
        return [(status, json.loads(text) if text else None) for status, text in answers]

    @property
    def config_path(self):
        return os.path.join(self.data_dir, "config.yaml")

    def file_text(self):
        with open(self.config_path) as f:
            return f.read()


def fresh(binary, tmp_path):
    """A fresh installation: config.yaml names only the web host and a free
    port, so the built-in password makes setup required."""
    data = tmp_path / "data"
    os.makedirs(data)
    port = free_port()
    with open(data / "config.yaml", "w") as f:
        f.write(f"web:\n  host: 127.0.0.1\n  port: {port}\n")
    return Service(binary, data, port)


def completion_body(**extra):
    body = {"username": USER, "password": PASSWORD, "confirm_password": PASSWORD,
            "charger_integration": {"type": "dummy"}, "product_metrics_enabled": False,
            "setup_metrics": [0, 0, 0, 0, 0, 0], "timezone": "Europe/Amsterdam"}
    body.update(extra)
    return json.dumps(body)


def test_unauthenticated_surface_then_setup_and_the_new_account(corvane_bin, tmp_path):
    s = fresh(corvane_bin, tmp_path)
    s.start()
    try:
        cookie = ["-H", "cookie: corvane_session=not-a-session"]
        default_basic = ["-u", f"admin:{DEFAULT_PASSWORD}"]
        for method, path in API_ROUTES:
            for creds in ([], cookie, default_basic):
                status, _ = s.call(method, path, *creds)
                assert status == 401, (method, path, creds, status)
        for page in CLOSED_PAGES:
            status, _ = s.call("GET", page, *cookie, "-H", "accept: text/html")
            assert status == 303, (page, status)
        for method, path in SETUP_ROUTES + ALWAYS_OPEN:
            status, _ = s.call(method, path, body="{}" if method == "POST" else None)
            assert status not in (401, 303), (method, path, status)
        for page in SETUP_PAGES:
            status, _ = s.call("GET", page)
            assert status not in (401, 303), (page, status)

        status, doc = s.json("GET", "/api/setup/status")
        assert status == 200
        assert list(doc) == ["required", "editable", "dummy_selected", "single_phase_only_default",
                             "claim_required", "username_default", "victron_gx_default", "gx_control_default",
                             "product_metrics_upload_address_configured"]
        assert doc["required"] is True and doc["editable"] is False and doc["claim_required"] is False
        # This program names no usage-report address.
        assert doc["product_metrics_upload_address_configured"] is False
        assert doc["username_default"] == "admin"
        assert list(doc["victron_gx_default"]) == ["enabled", "ip", "port", "via_mqtt"]
        assert list(doc["gx_control_default"]) == ["host", "port", "on_gx", "paired"]
        assert doc["gx_control_default"]["on_gx"] is False and doc["gx_control_default"]["paired"] is False
        raw = s.call("GET", "/api/setup/status")[1]
        assert DEFAULT_PASSWORD not in raw and "password" not in raw

        # A refused field changes nothing; a good body completes once.
        status, doc = s.json("POST", "/api/setup/complete", body=completion_body(username="ab"))
        assert (status, doc["field"], doc["ok"]) == (400, "username", False)
        # Two at once: one completes; the other waited for it and is
        # refused (or, arriving after it, needs credentials). Once the first
        # is answered, setup is over for this process: the surface needs
        # credentials (asked at once, before the restart it scheduled).
        complete = ("POST", "/api/setup/complete", completion_body())
        answers = []
        after = []

        def first():
            answer, again = s.json_in_a_row(complete, complete)
            answers.append(answer)
            after.append(again)

        threads = [threading.Thread(target=first),
                   threading.Thread(target=lambda: answers.append(s.json(*complete[:2], body=complete[2])))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        answers.sort(key=lambda a: a[0])
        status, doc = answers[0]
        assert status == 200, answers
        assert list(doc) == ["boot_id", "ok", "redirect", "restart_pending", "restart_required"]
        assert doc["ok"] and doc["redirect"] == "/login.html" and doc["restart_pending"] and doc["restart_required"]
        first_boot = doc["boot_id"]
        assert answers[1] in [(409, {"error": "setup_already_completed", "ok": False}), (401, None)], answers
        assert after[0][0] == 401, after

        s.wait_listening(1)
        text = s.file_text()
        assert "$argon2id$" in text and PASSWORD not in text
        assert f"username: {USER}" in text

        basic = ["-u", f"{USER}:{PASSWORD}"]
        status, doc = s.json("GET", "/api/setup/status", *basic)
        assert status == 200, doc
        assert (doc["required"], doc["editable"], doc["username_default"]) == (False, True, USER)
        status, _ = s.call("GET", "/api/setup/status")
        assert status == 401
        status, _ = s.call("GET", "/api/config", "-u", f"admin:{DEFAULT_PASSWORD}")
        assert status == 401
        status, _ = s.call("GET", "/api/config", "-u", f"{USER}:{DEFAULT_PASSWORD}")
        assert status == 401
        status, doc = s.json("GET", "/api/config", *basic)
        assert status == 200 and doc["timezone"] == "Europe/Amsterdam"
        for method, path in SETUP_ROUTES[:3]:
            status, _ = s.call(method, path, body="{}" if method == "POST" else None)
            assert status == 401, (method, path, status)
        status, doc = s.json("POST", "/api/setup/complete", *basic, body=completion_body())
        assert (status, doc) == (409, {"error": "setup_already_completed", "ok": False})

        # The edit: never the account; a valid edit restarts with a new boot id.
        status, doc = s.json("PUT", "/api/setup/configuration", *basic, body=json.dumps({"username": "admin"}))
        assert (status, doc) == (400, {"error": "Change credentials in Settings; this form only changes charger "
                                                "setup", "field": "username", "ok": False})
        # Until the restart the edit scheduled, a further edit is refused.
        (status, doc), refused = s.json_in_a_row(
            ("PUT", "/api/setup/configuration", *basic,
             json.dumps({"timezone": "UTC", "setup_metrics": [1, 2, 3, 4, 5, 6]})),
            ("PUT", "/api/setup/configuration", *basic, "{}"))
        assert status == 200, doc
        assert list(doc) == ["boot_id", "ok", "redirect", "restart_pending"]
        assert doc["redirect"] == "/" and doc["restart_pending"] is True
        edit_boot = doc["boot_id"]
        assert edit_boot != first_boot
        assert refused == (409, {"error": "Finish initial setup or wait for restart"})
        s.wait_listening(2)
        status, doc = s.json("GET", "/api/config", *basic)
        assert status == 200 and doc["timezone"] == "UTC"
        status, doc = s.json("PUT", "/api/setup/configuration", *basic, body="{}")
        assert status == 200, doc
        assert doc["boot_id"] != edit_boot
    finally:
        s.stop()


def test_recovery_after_an_earlier_setup_needs_the_marker(corvane_bin, tmp_path):
    # The configuration cannot be read and no account survives, but login
    # sessions show that the device was set up before. Recovery serves on
    # the built-in 0.0.0.0:8088 (inside this private network namespace).
    data = tmp_path / "data"
    os.makedirs(data)
    with open(data / "config.yaml", "w") as f:
        f.write("charger_integration: [\n")
    with open(data / "config.sessions.json", "w") as f:
        f.write("{}")
    s = Service(corvane_bin, data, 8088)
    s.start()
    try:
        marker = os.path.join(s.data_dir, "allow-setup")
        status, doc = s.json("POST", "/api/setup/complete", body=completion_body())
        assert status == 403, doc
        assert doc["code"] == "local_reset_required" and doc["ok"] is False
        assert f"run: touch {marker}, then finish setup again." in doc["error"]

        open(marker, "w").close()
        status, doc = s.json("POST", "/api/setup/complete", body=completion_body())
        assert status == 200, doc
        assert not os.path.exists(marker)
        s.wait_listening(1)
        status, doc = s.json("GET", "/api/config", "-u", f"{USER}:{PASSWORD}")
        assert status == 200, doc
    finally:
        s.stop()


def test_skip_for_now_leaves_the_built_in_address_alone(corvane_bin, tmp_path, device_at_built_in_address):
    """The wizard's "Skip for now" sends the Alfen type without an address:
    the service keeps no address, polls and writes nothing, and says that no
    charger is set up yet."""
    device = device_at_built_in_address
    s = fresh(corvane_bin, tmp_path)
    s.start()
    try:
        status, doc = s.json("POST", "/api/setup/complete",
                             body=completion_body(charger_integration={"type": "alfen"}))
        assert status == 200, doc
        s.wait_listening(1)

        basic = ["-u", f"{USER}:{PASSWORD}"]
        status, first = s.json("GET", "/api/status", *basic)
        assert status == 200, first
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            status, doc = s.json("GET", "/api/status", *basic)
            if doc["total_polls"] >= first["total_polls"] + 5:
                break
            time.sleep(0.2)
        assert doc["total_polls"] >= first["total_polls"] + 5, doc
        assert doc["driver_state"] == "Running"
        assert doc["status_reason"]["code"] == "charger_not_set_up", doc["status_reason"]
        assert doc["status_reason"]["title"] == "Charger not set up yet"
        log = "".join(s.lines)
        assert device.connections == 0, log
        assert "No charger is set up yet; the driver connects to no charger until one is set up" in log, log
        assert "Failed to write charger current limit" not in log, log
        text = s.file_text()
        assert "charger_integration:\n  type: alfen\n" in text, text
        assert "modbus:\n  ip: ''\n" in text, text
    finally:
        s.stop()

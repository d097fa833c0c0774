"""The log routes of the running service through curl: tail and head of the
newest log file with their query, the log download and the support bundle
as zip archives checked with python3's zipfile and `unzip -t`, the live log
stream with the temporary web log level, no seeded secret in a bundle, and
no other connection held up while an archive is made."""

import base64
import ctypes
import datetime
import fcntl
import http.client
import io
import json
import os
import select
import shutil
import signal
import ssl
import struct
import subprocess
import threading
import time
import zipfile
import zoneinfo

import pytest

from conftest import free_port, wait_until

PASSWORD = "WebPw-marker-7f3a"


class Service:
    """corvane with the demo charger (or the given integration) and a web
    account, started from a config.yaml of its own."""

    def __init__(self, corvane, extra_yaml="", charger_yaml="charger_integration:\n  type: dummy\n",
                 recovery_ok=False, **env):
        self.port = free_port()
        os.makedirs(corvane.data_dir, exist_ok=True)
        with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
            f.write(charger_yaml + "poll_interval_ms: 300\n"
                    f"web:\n  host: 127.0.0.1\n  port: {self.port}\n  auth_enabled: true\n"
                    f'  username: admin\n  password: "{PASSWORD}"\n' + extra_yaml)
        self.proc, self.lines = corvane.start_collecting(**env)
        wait_until(lambda: any("Web server listening at" in line for line in self.lines) or self.proc.poll() is not None,
                   60, "web server listening")
        assert self.proc.poll() is None, "".join(self.lines)
        # A configuration the service refuses would leave these tests reading the default log.
        assert recovery_ok or not any("Configuration recovery active" in line for line in self.lines), \
            "".join(self.lines)

    def fetch(self, path, method="GET"):
        """(status, headers, body bytes) of one request with the account."""
        r = subprocess.run(["curl", "-sk", "--max-time", "20", "-X", method, "-u", f"admin:{PASSWORD}",
                            "-D", "-", f"https://127.0.0.1:{self.port}{path}"], capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return int(lines[0].split()[1]), headers, body

    def text(self, path):
        status, headers, body = self.fetch(path)
        return status, body.decode()


def check_archive(body, entry_name, modified=None):
    """The one entry of a downloaded archive, after zipfile and `unzip -t`
    found it sound. `modified`: (Unix seconds, zone name) of the file the
    entry holds, whose local time the entry shows and whose instant its
    extended timestamp carries; none (a support bundle): dated when it was
    made, within the last ten minutes, on the installation's clock (UTC)."""
    archive = zipfile.ZipFile(io.BytesIO(body))
    assert archive.testzip() is None
    [info] = archive.infolist()
    assert info.filename == entry_name
    if modified is None:
        assert info.extra[:5] == b"UT\x05\x00\x01", info.extra
        seconds = struct.unpack("<I", info.extra[5:9])[0]
        assert 0 <= time.time() - seconds < 600, seconds
        modified = (seconds, "UTC")
    seconds, zone = modified
    local = datetime.datetime.fromtimestamp(seconds, zoneinfo.ZoneInfo(zone))
    assert info.date_time == (local.year, local.month, local.day, local.hour, local.minute, local.second // 2 * 2)
    assert info.extra == b"UT\x05\x00\x01" + struct.pack("<I", seconds)
    assert info.external_attr >> 16 == 0o100644
    assert info.create_system == 3
    assert info.compress_type == zipfile.ZIP_DEFLATED
    if shutil.which("unzip"):
        with open(os.path.join(os.environ.get("TMPDIR", "/tmp"), f"corvane-test-{os.getpid()}.zip"), "wb") as f:
            f.write(body)
            path = f.name
        try:
            r = subprocess.run(["unzip", "-t", path], capture_output=True, text=True, timeout=60)
            assert r.returncode == 0 and "No errors detected" in r.stdout, r.stdout + r.stderr
        finally:
            os.unlink(path)
    return archive.read(info)


def logging_yaml(path, *extra):
    """A whole `logging` section (every key but the optional ones is
    required) writing to `path`."""
    return ("logging:\n  level: INFO\n  format: structured\n  max_file_size_mb: 10\n  backup_count: 10\n"
            "  console_output: true\n  json_format: false\n"
            f"  file: {path}\n" + "".join(f"  {line}\n" for line in extra))


def write_log(path, text, mtime):
    with open(path, "w", newline="") as f:
        f.write(text)
    os.utime(path, (mtime, mtime))


def log_dir(corvane, name):
    """A folder for the log inside the data directory (the only place a
    configured log file may be)."""
    path = os.path.join(corvane.data_dir, name)
    os.makedirs(path)
    return path


def test_tail_head_and_download(corvane):
    logs = log_dir(corvane, "logs")
    now = time.time()
    newest = "".join(f"2020-01-03T00:00:{i % 60:02}.000000Z {lvl} corvane::x: line {i}\r\n"
                     for i, lvl in ((i, [" INFO", " WARN", "ERROR", "DEBUG"][i % 4]) for i in range(12000)))
    write_log(os.path.join(logs, "corvane.2020-01-01.log"), "old one\n", now - 7200)
    write_log(os.path.join(logs, "corvane.2020-01-02.1.log"), "old two\n", now - 3600)
    # Newer than anything the service writes while the test runs.
    newest_at = int(now) + 86400 + 1  # an odd second: a zip time counts in two
    write_log(os.path.join(logs, "corvane.2020-01-03.log"), newest, newest_at)
    # Fourteen hours ahead of UTC: the entry's date is the installation's.
    zone = "Pacific/Kiritimati"
    s = Service(corvane, logging_yaml(f"{logs}/corvane.log") + f"timezone: {zone}\n")

    status, body = s.text("/api/logs/tail?lines=3")
    assert status == 200
    assert body.split("\n") == [f"2020-01-03T00:00:{i % 60:02}.000000Z {lvl} corvane::x: line {i}"
                                for i, lvl in ((11997, " WARN"), (11998, "ERROR"), (11999, "DEBUG"))]
    status, body = s.text("/api/logs/head?lines=4&level=WARNING")  # the count comes before the level
    assert (status, body.split("\n")) == (200, ["2020-01-03T00:00:01.000000Z  WARN corvane::x: line 1",
                                                "2020-01-03T00:00:02.000000Z ERROR corvane::x: line 2"])
    status, body = s.text("/api/logs/tail?lines=50000")
    assert status == 200 and len(body.split("\n")) == 10000 and body.endswith("line 11999")
    assert s.text("/api/logs/tail?lines=0") == (200, "")
    assert s.text("/api/logs/tail?level=verbose") == (400, "Invalid log level")
    status, body = s.text("/api/logs/tail?lines=-1")
    assert status == 400 and body.startswith("Failed to deserialize query string")

    status, headers, body = s.fetch("/api/logs/download")
    assert status == 200, body
    assert headers["content-type"] == "application/zip"
    assert headers["content-disposition"] == 'attachment; filename="corvane-logs.zip"'
    assert check_archive(body, "corvane.log", (newest_at, zone)) == newest.encode()


def test_web_level_and_live_stream(corvane):
    empty = log_dir(corvane, "nologs")
    s = Service(corvane, logging_yaml(f"{empty}/corvane.log"), CORVANE_DISABLE_FILE_LOG="1")
    for path in ("/api/logs/tail", "/api/logs/head", "/api/logs/download"):
        assert s.text(path) == (404, "Log file not available"), path

    status, body = s.text("/api/logs/web_level")
    assert (status, json.loads(body)) == (200, {"level": "INFO", "temporary_until": None})

    stream = subprocess.Popen(["curl", "-skN", "-u", f"admin:{PASSWORD}", f"https://127.0.0.1:{s.port}/api/logs/stream"],
                              stdout=subprocess.PIPE, text=True)
    received = []
    threading.Thread(target=lambda: [received.append(line) for line in stream.stdout], daemon=True).start()
    try:
        polls = lambda: [line for line in received if line.startswith("data: ") and "Poll cycle completed" in line]
        time.sleep(2)
        assert not polls()  # INFO: the driver's DEBUG lines are not captured

        status, headers, body = s.fetch("/api/logs/web_level?level=debug", "POST")
        answer = json.loads(body)
        assert status == 200 and answer["level"] == "DEBUG" and answer["ok"] is True
        assert answer["temporary_until"].endswith("+00:00")
        wait_until(polls, 20, "DEBUG poll lines streamed")
        assert "event: log\n" in received

        status, _, body = s.fetch("/api/logs/web_level?level=info", "POST")
        assert json.loads(body) == {"level": "INFO", "ok": True, "temporary_until": None}
        time.sleep(1)
        seen = len(polls())
        time.sleep(2)
        assert len(polls()) == seen

        status, _, body = s.fetch("/api/logs/web_level?level=verbose", "POST")
        assert (status, json.loads(body)) == (400, {"error": "Configuration error: Invalid log level: verbose",
                                                    "ok": False})
        status, _, body = s.fetch("/api/logs/web_level", "POST")
        assert status == 400 and body.decode().startswith("Failed to deserialize query string")
    finally:
        stream.kill()
        stream.wait()


MARKERS = {
    "updates": "UpdTok-marker-91c2",
    "warp": "WarpPw-marker-55ab",
    "peblar": "PeblarTok-marker-3e7d",
}


@pytest.mark.parametrize("integration", ["warp", "peblar"])
def test_support_bundle_carries_no_secret(corvane, integration):
    logs = log_dir(corvane, "logs")
    charger_port = free_port()  # nobody listens there
    if integration == "warp":
        charger = (f"charger_integration:\n  type: warp_http\n  url: http://127.0.0.1:{charger_port}\n"
                   f"  username: owner\n  password: {MARKERS['warp']}\n")
    else:
        charger = (f"charger_integration:\n  type: peblar_http\n  url: http://127.0.0.1:{charger_port}\n"
                   f"  token: {MARKERS['peblar']}\n")
    log_text = ("2020-01-05T00:00:00.000000Z  INFO corvane::x: owner jane.doe@example.com connected from 192.168.10.77\n"
                "2020-01-05T00:00:01.000000Z  WARN corvane::x: peer fe80::1%eth0 and 2001:db8::7\n"
                f"2020-01-05T00:00:02.000000Z DEBUG corvane::x: request password={MARKERS['warp']}x ok\n"
                "2020-01-05T00:00:03.000000Z DEBUG corvane::x: Authorization: Bearer eyJhbGciOi.secretpart end\n"
                "2020-01-05T00:00:04.000000Z  INFO corvane::x: serial=SN12345678 station_serial=AB9\n")
    write_log(os.path.join(logs, "corvane.2020-01-04.log"), "older\n", time.time() - 60)
    write_log(os.path.join(logs, "corvane.2020-01-05.log"), log_text, time.time() + 86400)
    s = Service(corvane, logging_yaml(f"{logs}/corvane.log") +
                "updates:\n  enabled: true\n  auto_check: false\n  auto_update: false\n"
                "  include_prereleases: false\n  check_interval_hours: 24\n  repository: \"\"\n"
                f"  access_token: {MARKERS['updates']}\n", charger_yaml=charger,
                # The retired Peblar HTTP integration is held in configuration recovery, where the bundle
                # is still served.
                recovery_ok=integration == "peblar")

    status, headers, body = s.fetch("/api/logs/support-bundle")
    assert status == 200, body
    assert headers["content-type"] == "application/zip"
    assert headers["content-disposition"] == 'attachment; filename="corvane-support-bundle.zip"'
    text = check_archive(body, "corvane-support-bundle.json").decode()
    for marker in [PASSWORD, *MARKERS.values(), "jane.doe", "192.168.10.77", "2001:db8", "eyJhbGciOi",
                   "secretpart", "SN12345678", "http://"]:
        assert marker not in text, marker
    doc = json.loads(text)
    assert list(doc) == ["schema_version", "app", "privacy", "correlation", "context", "snapshot", "diagnostics",
                         "logs"]
    assert not text.endswith("\n")
    content = doc["logs"]["content"]
    for replacement in ["<redacted:email>", "<ipv4:last_octet=77>", "peer <ipv6> and <ipv6>\n",
                        "password=<redacted> ok", "Authorization: <redacted> end",
                        "serial=<redacted:last4=5678> station_serial=<redacted>"]:
        assert replacement in content, replacement
    assert doc["logs"]["resolved_path"] == "<redacted-path>/corvane.2020-01-05.log"
    assert doc["logs"]["configured_path"] == "<redacted-path>/corvane.log"
    if integration == "warp":
        assert doc["context"]["charger_integration"] == {"type": "warp_http", "meter_index": 0, "timeout_ms": 3000,
                                                         "stale_after_ms": 15000}


def test_support_bundle_lines_hide_the_log_folder_and_keep_targets(corvane):
    """The bundle's log lines are the service's own: the first names the file
    it writes to, which shows as the logs section shows it, and the log
    targets ("corvane::...") stay as they were written."""
    s = Service(corvane)
    data_dir = os.path.realpath(corvane.data_dir)

    def written():
        logs = sorted(n for n in os.listdir(corvane.data_dir) if n.startswith("corvane.") and n.endswith(".log"))
        if not logs:
            return None
        path = os.path.join(corvane.data_dir, logs[-1])
        with open(path) as f:
            return path if "Logging initialized" in f.read() else None
    log = wait_until(written, 30, "the log file")
    status, _, body = s.fetch("/api/logs/support-bundle")
    assert status == 200, body
    doc = json.loads(check_archive(body, "corvane-support-bundle.json"))
    content = doc["logs"]["content"]
    assert "file: <redacted-path>/corvane.log" in content, content
    for folder in {corvane.data_dir, data_dir}:
        assert folder not in content, folder
    with open(log) as f:
        targets = {word for line in f for word in line.split() if word.startswith("corvane::")}
    assert targets
    for target in targets:
        assert target in content, target
    assert "<ipv6>" not in content, content


class HeldOpen:
    """A write lease on a file: another process that opens it waits until
    the lease is let go (or the kernel's lease-break time, 45 s, has passed),
    and this process is told (SIGIO) as soon as one does."""

    def __init__(self, path):
        self.asked = threading.Event()
        self.previous = signal.signal(signal.SIGIO, lambda *_: self.asked.set())
        self.fd = os.open(path, os.O_RDONLY)
        fcntl.fcntl(self.fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)

    def wait(self, timeout=60):
        assert self.asked.wait(timeout), "the file was not opened"

    def release(self):
        if self.fd is not None:
            fcntl.fcntl(self.fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
            os.close(self.fd)
            self.fd = None
            signal.signal(signal.SIGIO, self.previous)


def cpu_ticks(pid, thread=None):
    """Clock ticks of CPU the process has used, or those of its threads
    named `thread`."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                name, _, rest = f.read().partition("(")[2].rpartition(")")
        except OSError:
            continue  # a thread that ended
        if thread is None or name == thread:
            fields = rest.split()
            total += int(fields[11]) + int(fields[12])
    return total


def web_connection(port, password=None):
    """A kept-alive connection to the service, its handshake done and, with
    a password, its Basic credentials verified once."""
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=60, context=ssl._create_unverified_context())
    headers = {}
    if password:
        headers["Authorization"] = "Basic " + base64.b64encode(f"admin:{password}".encode()).decode()
    conn.request("GET", "/api/status" if password else "/api/health", headers=headers)
    r = conn.getresponse()
    r.read()
    assert r.status == 200
    return conn, headers


# With the share of the work left to the connection's thread: made there,
# the download's archive (deflating it) would be most of the work, the
# bundle's document and archive a sixth of it.
@pytest.mark.parametrize("path,entry,share", [("/api/logs/download", "corvane.log", 2),
                                              ("/api/logs/support-bundle", "corvane-support-bundle.json", 10)])
def test_an_archive_being_made_holds_up_no_other_connection(corvane, path, entry, share):
    """One connection thread serves every connection. While the archive of
    4 MiB of log (read, deflated, for the bundle also redacted and written
    as JSON) waits to open the log, another connection's GET /api/health is
    answered: the archive is made elsewhere. Its making, once let go, is
    the work of other threads."""
    logs = log_dir(corvane, "logs")
    newest = os.path.join(logs, "corvane.2020-01-03.log")
    # Text that deflates slowly and little.
    words = base64.b64encode(os.urandom(3 * 1024 * 1024)).decode()
    text = "".join(f"2020-01-03T00:00:00.000000Z  INFO corvane::x: {words[i:i + 100]}\n"
                   for i in range(0, len(words), 100))
    write_log(newest, text, time.time() + 86400)
    s = Service(corvane, logging_yaml(f"{logs}/corvane.log"), CORVANE_WORKER_THREADS="1")
    archive, auth = web_connection(s.port, PASSWORD)
    other, _ = web_connection(s.port)
    held = HeldOpen(newest)
    try:
        ticks = cpu_ticks(s.proc.pid), cpu_ticks(s.proc.pid, "corvane-web")
        archive.request("GET", path, headers=auth)
        held.wait()  # the archive waits to open the log
        other.request("GET", "/api/health")
        health = other.getresponse()
        health.read()
        assert health.status == 200
        # Had the archive been made on the connection's thread, the health
        # answer would have come after it, once the kernel broke the lease.
        assert not select.select([archive.sock], [], [], 0)[0], "the health answer waited for the archive"
        held.release()
        answer = archive.getresponse()
        body = answer.read()
        assert answer.status == 200, body
        assert entry in zipfile.ZipFile(io.BytesIO(body)).namelist()
        # Where the archive was made: the connection thread's share of the
        # work tells.
        spent = cpu_ticks(s.proc.pid) - ticks[0], cpu_ticks(s.proc.pid, "corvane-web") - ticks[1]
        assert spent[1] * share < spent[0], spent
    finally:
        held.release()
        archive.close()
        other.close()


def test_many_bundles_at_once_all_come_whole(corvane):
    """Support bundles of a 3 MiB log asked for at once on many connections
    wait for room for their archives in turn: while the first ones wait to
    open the log, another connection's GET /api/health is answered, and
    once the log opens every bundle comes whole, each a sound archive of
    the same redacted log."""
    logs = log_dir(corvane, "logs")
    newest = os.path.join(logs, "corvane.2020-01-03.log")
    words = base64.b64encode(os.urandom(3 * 512 * 1024)).decode()
    text = "".join(f"2020-01-03T00:00:00.000000Z  INFO corvane::x: from 10.1.2.{i % 200} {words[i:i + 100]}\n"
                   for i in range(0, len(words), 100))
    write_log(newest, text, time.time() + 86400)
    s = Service(corvane, logging_yaml(f"{logs}/corvane.log"))
    count = 12
    clients = [web_connection(s.port, PASSWORD) for _ in range(count)]
    other, _ = web_connection(s.port)
    answers = [None] * count
    held = HeldOpen(newest)

    def fetch(i):
        conn, auth = clients[i]
        conn.request("GET", "/api/logs/support-bundle", headers=auth)
        r = conn.getresponse()
        answers[i] = (r.status, r.read())

    threads = [threading.Thread(target=fetch, args=(i,)) for i in range(count)]
    try:
        for t in threads:
            t.start()
        held.wait()  # a bundle waits to open the log
        other.request("GET", "/api/health")
        health = other.getresponse()
        health.read()
        assert health.status == 200
        assert all(a is None for a in answers)
        held.release()
        for t in threads:
            t.join(120)
        contents = set()
        for status, body in answers:
            assert status == 200, body[:200]
            doc = json.loads(check_archive(body, "corvane-support-bundle.json"))
            assert doc["logs"]["truncated"] is False and doc["logs"]["error"] is None
            contents.add(doc["logs"]["content"])
        [content] = contents
        assert "10.1.2." not in content and content.count("<ipv4:last_octet=") == text.count("\n")
    finally:
        held.release()
        for conn, _ in clients:
            conn.close()
        other.close()

"""POST /api/update/upload against the running service in an installation
root of its own (update_root.py): bundles built by python tarfile and signed
with a test key that the service harness is given. A possible downgrade is
refused with its five-key answer, faulty bundles and forms are refused, and
a confirmed upload installs the package and restarts into the new program
with the same process and arguments. No staging directory stays behind.
The body is spooled to an unnamed file in the data directory as it arrives:
a bundle near the 100 MiB limit installs, and a connection dropped in the
middle of its body leaves no file behind. What a kill leaves in TMPDIR
goes at the next start."""

import base64
import gzip
import json
import os
import socket
import ssl
import subprocess
import time

import pytest

from conftest import Corvane, free_port, kill_on_sight, password_hash, wait_until
from update_root import TARGET, UpdateRoot, harness_path, make_release

PASSWORD = "WebPw-upload-7e2a"


class Service:
    def __init__(self, root, pem):
        self.root = root
        self.port = free_port()
        with open(os.path.join(root.dir, "config.yaml"), "w") as f:
            f.write("charger_integration:\n  type: dummy\npoll_interval_ms: 300\n"
                    f"web:\n  host: 127.0.0.1\n  port: {self.port}\n  auth_enabled: true\n"
                    f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n'
                    "updates:\n  enabled: true\n  auto_check: false\n  auto_update: false\n")
        self.corvane = Corvane(root.binary, root.dir)
        self.args = ["--release-signing-key", pem, "--"]
        self.proc, self.lines = self.corvane.start_collecting(*self.args, TMPDIR=root.tmp)
        wait_until(lambda: any("Web server listening at" in line for line in self.lines)
                   or self.proc.poll() is not None, 90, "web server listening")
        assert self.proc.poll() is None, "".join(self.lines)

    def upload_command(self, data, filename="update.corvane-update", query="", field="file"):
        path = os.path.join(self.root.tmp, "..", "upload.bin")
        with open(path, "wb") as f:
            f.write(data)
        return ["curl", "-sk", "--max-time", "120", "-u", f"admin:{PASSWORD}",
                "-F", f"{field}=@{path};filename={filename}", "-w", "\n%{http_code}",
                f"https://127.0.0.1:{self.port}/api/update/upload{query}"]

    def upload(self, data, filename="update.corvane-update", query="", field="file"):
        """(status, raw body)."""
        r = subprocess.run(self.upload_command(data, filename, query, field), capture_output=True, text=True,
                           timeout=150)
        assert r.returncode == 0, r.stderr
        body, _, status = r.stdout.rpartition("\n")
        return int(status), body

    def close(self):
        self.corvane.stop_all()


@pytest.fixture
def upload_root(corvane_bin, tmp_path):
    return UpdateRoot(tmp_path, harness_path(corvane_bin))


def test_upload_refusals_then_confirmed_downgrade_restarts(upload_root):
    root = upload_root
    key, pem = root.signing_key()
    svc = Service(root, pem)
    try:
        old = root.bundle(key, "0.60.0")

        # Form refusals: nothing is read, counted or staged.
        status, body = svc.upload(old, query="?allow_downgrade=TRUE")
        assert status == 400
        assert body == "Failed to deserialize query string: allow_downgrade: provided string was not `true` or `false`"
        status, body = svc.upload(old, filename="update.tar")
        assert (status, body) == (400, '{"error":"Manual updates require a signed .corvane-update bundle","ok":false}')
        status, body = svc.upload(old, field="other")
        assert (status, body) == (400, '{"error":"missing file field","ok":false}')

        # Bundle faults: the wrapped validation text, and the kind of failure
        # for the page's words.
        wrapped = ('{"error":"Validation error: update_bundle - Update error: Invalid signed .corvane-update bundle",'
                   '"failure":{"kind":"not_a_bundle"},"ok":false}')
        assert svc.upload(root.bundle(key, "0.67.0", extra={"README": b"r"})) == (400, wrapped)
        assert svc.upload(gzip.compress(old)) == (400, wrapped)
        status, body = svc.upload(root.bundle(key, "0.67.0", target="aarch64-unknown-linux-gnu"))
        assert status == 400
        assert json.loads(body)["error"] == ("Validation error: update_bundle - Update error: "
                                             "Update package does not match this platform")
        assert json.loads(body)["failure"] == {"kind": "other_platform"}
        other_key, _ = make_release.make_signing_key(os.path.join(root.keys, "other"))
        status, body = svc.upload(root.bundle(other_key, "0.67.0"))
        assert status == 400
        assert json.loads(body)["error"].endswith("Release checksum signature verification failed")
        assert json.loads(body)["failure"] == {"kind": "untrusted"}

        # A possible downgrade, known and unknown version: 409, nothing installed.
        status, body = svc.upload(old)
        assert status == 409
        assert body == ('{"current_version":"0.66.107","error":"downgrade_confirmation_required",'
                        '"message":"This bundle installs version 0.60.0, which is older than the running version '
                        '0.66.107. Nothing was installed. Upload it again with allow_downgrade=true to install it.",'
                        '"ok":false,"package_version":"0.60.0"}')
        nightly = root.bundle(key, "nightly", name=f"corvane-nightly-{TARGET}.tar.gz")
        status, body = svc.upload(nightly, query="?allow_downgrade=false")
        assert status == 409
        answer = json.loads(body)
        assert answer["package_version"] is None
        assert answer["message"].startswith("The version of this bundle cannot be compared with the running "
                                            "version 0.66.107, so it may be older.")
        assert root.staging_left() == []
        assert not os.path.exists(root.record)
        with open(root.binary, "rb") as f:
            assert f.read(4) == b"\x7fELF"

        # Confirmed: installed, answered, then the same process becomes the new program.
        started = time.time()
        status, body = svc.upload(old, query="?allow_downgrade=true")
        assert (status, body) == (200, '{"ok":true,"restarting":true}'), "".join(svc.lines)
        assert root.staging_left() == []
        record = root.restarted(30)
        assert record, "".join(svc.lines)
        assert svc.proc.wait(timeout=30) == 0  # the new program records itself and ends
        version, pid, args, written = record
        assert version == "0.60.0"
        assert pid == svc.proc.pid
        assert args == svc.args
        assert written - started >= 1.0
        with open(root.binary, "rb") as f:
            assert f.read() == root.program("0.60.0")
        assert os.stat(root.binary).st_mode & 0o777 == 0o755
        with open(os.path.join(root.dir, "corvane.old"), "rb") as f:
            assert f.read(4) == b"\x7fELF"
        with open(os.path.join(root.dir, "watchdog-ran.txt")) as f:
            assert f.read().split() == [root.dir]
        assert root.pending()["version"] == "0.60.0"
        assert root.staging_left() == []
    finally:
        svc.close()


LIMIT = 104_857_600


def spool_files(pid, data_dir):
    """The service's open descriptors onto files in the data directory that
    have no name there (spooled request bodies)."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(data_dir + "/") and target.endswith(" (deleted)"):
            found.append(target)
    return found


def test_large_bundle_streams_to_disk_and_dropped_upload_leaves_nothing(upload_root):
    root = upload_root
    key, pem = root.signing_key()
    svc = Service(root, pem)
    try:
        # Start-up keeps a copy of the web account once the web server is
        # up: the listing to compare with is the one after it.
        wait_until(lambda: os.path.exists(os.path.join(root.dir, "config-web.json")), 60, "the web account copy")
        before = sorted(os.listdir(root.dir))

        # A body dropped halfway: spooled while it arrives, gone with the connection.
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection(("127.0.0.1", svc.port))
        conn = ctx.wrap_socket(raw)
        auth = base64.b64encode(f"admin:{PASSWORD}".encode()).decode()
        conn.sendall((f"POST /api/update/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n"
                      "Content-Type: multipart/form-data; boundary=b0undary\r\n"
                      f"Content-Length: {50 * 1048576}\r\n\r\n").encode())
        chunk = b"--b0undary\r\n" + b"x" * (1048576 - 12)
        for _ in range(20):
            conn.sendall(chunk)
        wait_until(lambda: spool_files(svc.proc.pid, root.dir), 30, "a spooled body")
        conn.close()
        raw.close()
        wait_until(lambda: not spool_files(svc.proc.pid, root.dir), 30, "the spooled body gone")
        assert sorted(os.listdir(root.dir)) == before
        assert root.staging_left() == []

        # A bundle just below the route's limit with its multipart framing.
        version = "0.67.0"
        name = f"corvane-{version}-{TARGET}.tar.gz"
        files = make_release.default_package_files(version, TARGET)
        program = root.program(version) + b"exit 0\n"
        files["corvane"] = program + os.urandom(LIMIT - 256 * 1024 - len(program))
        package = make_release.package_bytes(files)
        sums = make_release.sums_text([(name, package)])
        bundle = make_release.bundle_bytes(sums, make_release.sign(key, sums), name, package)
        assert len(bundle) > 100 * 1048576 - 512 * 1024
        status, body = svc.upload(bundle)
        assert (status, body) == (200, '{"ok":true,"restarting":true}'), "".join(svc.lines)
        assert root.staging_left() == []
        record = root.restarted(60)
        assert record, "".join(svc.lines)
        assert svc.proc.wait(timeout=30) == 0  # the new program records itself and ends
        assert record[0] == version
    finally:
        svc.close()


def test_a_kill_while_a_bundle_is_verified_leaves_nothing_after_the_next_start(upload_root):
    """kill -9 once an upload's last byte is in, while its package is copied
    out of the bundle into TMPDIR and verified there: the next start removes
    that directory, and nothing else of TMPDIR."""
    root = upload_root
    key, pem = root.signing_key()
    svc = Service(root, pem)
    try:
        version = "0.67.0"
        name = f"corvane-{version}-{TARGET}.tar.gz"
        files = make_release.default_package_files(version, TARGET)
        # Large enough that the copy and its checksum take a while.
        files["corvane"] = root.program(version) + os.urandom(48 << 20)
        package = make_release.package_bytes(files)
        sums = make_release.sums_text([(name, package)])
        bundle = make_release.bundle_bytes(sums, make_release.sign(key, sums), name, package)
        uploader = subprocess.Popen(svc.upload_command(bundle), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        staging = kill_on_sight(svc.proc, uploader, root.staging_left)
        assert staging, "".join(svc.lines)
        assert root.staging_left() == staging
        assert not os.path.exists(root.record), "the upload ended before the kill"
        others = ["corvane-verified-update-x", "someone-else"]
        for other in others:
            os.makedirs(os.path.join(root.tmp, other))
        svc.close()

        svc = Service(root, pem)
        removed = "Removed what an interrupted update left in the temporary directory: " + staging[0]
        assert any(removed in line for line in svc.lines), "".join(svc.lines)
        assert sorted(os.listdir(root.tmp)) == others
    finally:
        svc.close()

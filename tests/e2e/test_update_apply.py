"""POST /api/update/apply of the running service, installed in a temporary
root: the service harness as "corvane" with "run.sh" and an update watchdog
beside it, the root as its data directory, and the release simulator serving
a release made by make_release.py and signed with a test key the harness
is given. The package's "corvane" and watchdog are scripts that record how
they were started."""

import glob
import json
import os
import shutil
import stat
import subprocess
import time

import pytest

from conftest import exchanges, free_port, kill_on_sight, password_hash, stop_program, wait_until
from test_update_read import PASSWORD, ReleaseSim, harness_path, make_release

VERSION = "0.67.0"
TAG = "v" + VERSION
PACKAGE = f"corvane-{VERSION}-x86_64-unknown-linux-gnu.tar.gz"
OLD_WATCHDOG = ("#!/bin/sh\n# Acts on update-pending.json.\n"
                "echo \"old $CORVANE_INSTALL_DIR\" >> \"$(dirname \"$0\")/watchdog-started.txt\"\n")


@pytest.fixture
def sim(tmp_path):
    s = ReleaseSim(str(tmp_path / "sim"))
    key, pub = make_release.make_fixture(s.fixture, [VERSION], s.origin,
                                         package_files=make_release.recording_package_files)
    s.public_key = pub
    yield s
    s.close()


class Installed:
    """The harness installed as "corvane" in a root that is also its data directory."""

    def __init__(self, corvane, sim, root):
        self.root = os.path.realpath(root)
        self.sim = sim
        os.makedirs(self.root, exist_ok=True)
        self.program = os.path.join(self.root, "corvane")
        harness = harness_path(corvane.binary)
        try:
            os.link(harness, self.program)
        except OSError:
            shutil.copy2(harness, self.program)
        self.program_stat = os.stat(self.program)
        with open(os.path.join(self.root, "run.sh"), "w") as f:
            f.write("#!/bin/sh\nexec \"$(dirname \"$0\")/corvane\" \"$@\"\n")
        with open(os.path.join(self.root, "update-watchdog.sh"), "w") as f:
            f.write(OLD_WATCHDOG)
        self.port = free_port()
        self.configure(auto_update=False)
        corvane.binary = self.program
        corvane.data_dir = self.root
        self.corvane = corvane
        self.args = ["--release-feed-base", sim.origin, "--github-web-host", "github.example",
                     "--github-api-base", sim.origin, "--extra-ca-file", sim.ca,
                     "--release-signing-key", sim.public_key, "--"]

    def configure(self, auto_update):
        auto = "true" if auto_update else "false"
        with open(os.path.join(self.root, "config.yaml"), "w") as f:
            f.write("charger_integration:\n  type: dummy\npoll_interval_ms: 300\n"
                    f"web:\n  host: 127.0.0.1\n  port: {self.port}\n  auth_enabled: true\n"
                    f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n'
                    f"updates:\n  enabled: true\n  auto_check: {auto}\n  auto_update: {auto}\n"
                    "  include_prereleases: false\n  check_interval_hours: 24\n"
                    '  repository: ""\n  access_token: ""\n')

    def stop(self):
        """Stops the service; fails the test when it had ended by itself."""
        stop_program(self.proc, "the service harness", lambda: "".join(self.lines[-40:]))

    def start(self):
        self.proc, self.lines = self.corvane.start_collecting(*self.args)
        wait_until(lambda: any("Web server listening at" in line for line in self.lines)
                   or self.proc.poll() is not None, 90, "web server listening")
        assert self.proc.poll() is None, "".join(self.lines)

    def curl(self, path, body=None):
        cmd = ["curl", "-sk", "--max-time", "120", "-w", "\n%{http_code}", "-u", f"admin:{PASSWORD}"]
        if body is not None:
            cmd += ["-X", "POST", "-H", "Content-Type: application/json", "--data", body]
        return cmd + [f"https://127.0.0.1:{self.port}{path}"]

    def call(self, path, body=None):
        r = subprocess.run(self.curl(path, body), capture_output=True, text=True, timeout=150)
        assert r.returncode == 0, r.stderr
        text, _, status = r.stdout.rpartition("\n")
        return int(status), text

    def calls(self, *requests):
        """(status, text) of each (path, body) request, all from one curl on
        one connection (conftest's exchanges)."""
        answers = exchanges(*(self.curl(path, body)[6:] for path, body in requests), timeout=120)
        assert all(status for status, _ in answers), answers
        return answers

    def path(self, name):
        return os.path.join(self.root, name)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def untouched(self):
        st = os.stat(self.program)
        return (st.st_ino, st.st_size) == (self.program_stat.st_ino, self.program_stat.st_size)


def recorded_start(text):
    """The lines the package's program recorded: pid, time, arguments."""
    pid, when, args = None, None, []
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        if key == "pid":
            pid = int(value)
        elif key == "time":
            when = float(value)
        elif key == "arg":
            args.append(value)
    return pid, when, args


def test_apply_from_the_feed_restarts_into_the_new_program(corvane, sim, tmp_path):
    svc = Installed(corvane, sim, tmp_path / "install")
    svc.start()
    pid = svc.proc.pid

    asked = time.time()
    # Installed and waiting for its restart: a second apply is refused.
    applied, again = svc.calls(("/api/update/apply", "{}"), ("/api/update/apply", '{"version":null}'))
    assert applied == (200, '{"ok":true,"restarting":true}'), "".join(svc.lines)
    status, body = again
    assert status == 409
    assert json.loads(body) == {"error": "Update error: An earlier update is still being checked; "
                                         "try again in a few minutes.", "failure": {"kind": "busy"}, "ok": False}

    started = svc.path("program-started.txt")
    wait_until(lambda: os.path.exists(started) and svc.read("program-started.txt").endswith("end\n"),
               30, "the new program started")
    new_pid, when, args = recorded_start(svc.read("program-started.txt"))
    assert new_pid == pid, "the new program replaces the process"
    assert args == svc.args
    assert when >= asked + 1.0, "the restart waits one second"
    svc.proc.wait(timeout=30)
    assert svc.proc.returncode == 0

    # The package's watchdog was started with the root before the restart.
    assert svc.read("watchdog-started.txt").splitlines() == [svc.root]

    assert stat.S_IMODE(os.stat(svc.program).st_mode) == 0o755
    with open(svc.program, "rb") as f:
        assert f.read().startswith(b"#!/bin/sh\n# corvane 0.67.0 (x86_64-unknown-linux-gnu)")
    old = os.stat(svc.path("corvane.old"))
    assert (old.st_ino, old.st_size) == (svc.program_stat.st_ino, svc.program_stat.st_size)
    names = os.listdir(svc.root)
    for name in names:
        assert not name.endswith(".new") and not name.startswith("update-staging-"), names
        assert not name.startswith("corvane-download-"), names
    assert "webui.old" not in names and "update-watchdog.old" not in names
    assert os.path.isfile(svc.path("webui/index.html"))
    pending = json.loads(svc.read("update-pending.json"))
    assert sorted(pending) == ["configured", "nonce", "previous_version", "release", "schema_version",
                               "startup_status", "version"]
    assert pending["release"] == TAG and pending["version"] == VERSION
    assert pending["previous_version"] == "0.66.107" and pending["schema_version"] == 1
    assert pending["startup_status"] == os.path.join(svc.root, "startup-status.json")

    paths = [r["path"] for r in sim.requests()]
    assert paths == ["/v1/releases.json", "/v1/releases.json", f"/releases/{TAG}/SHA256SUMS",
                     f"/releases/{TAG}/SHA256SUMS.sig", f"/releases/{TAG}/{PACKAGE}"]


def test_kill_during_a_stalled_download_leaves_the_program(corvane, sim, tmp_path):
    svc = Installed(corvane, sim, tmp_path / "install")
    # Half of the package, then nothing more.
    half = os.path.getsize(os.path.join(sim.fixture, "releases", TAG, PACKAGE)) // 2
    sim.command(f"rule /releases/{TAG}/{PACKAGE} 200 stall {half}")
    svc.start()
    # A link planted where earlier versions wrote the download, to a file of
    # someone else's: never followed.
    victim = tmp_path / "victim"
    victim.write_text("not the service's\n")
    planted = svc.path(f"corvane-download-{svc.proc.pid}")
    os.symlink(victim, planted)
    client = subprocess.Popen(svc.curl("/api/update/apply", "{}"), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        def staging_file():
            found = glob.glob(os.path.join(svc.root, "corvane-download-*", "package"))
            return found[0] if len(found) == 1 else None
        wait_until(lambda: staging_file() and os.path.getsize(staging_file()) >= half, 60,
                   "the package download under way")
        staging = staging_file()
        svc.proc.kill()
        svc.proc.wait(timeout=30)
    finally:
        client.kill()
        client.wait()

    assert svc.untouched()
    names = os.listdir(svc.root)
    for gone in ("corvane.old", "corvane.new", "update-pending.json", "webui", "watchdog-started.txt"):
        assert gone not in names, names
    assert not any(n.startswith("update-staging-") for n in names), names
    assert svc.read("update-watchdog.sh") == OLD_WATCHDOG
    # The killed download leaves its file in its private directory (the next
    # start or download removes it).
    assert os.path.getsize(staging) == half
    assert stat.S_IMODE(os.stat(os.path.dirname(staging)).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(staging).st_mode) == 0o600
    assert victim.read_text() == "not the service's\n" and os.path.islink(planted)

    # The program starts again as it was.
    svc.start()
    status, body = svc.call("/api/update/status")
    assert status == 200 and json.loads(body)["current_version"] == "0.66.107"
    svc.stop()

    # The automatic cycle skips a release the watchdog rolled back here ...
    sim.command("clear")
    with open(svc.path("update-rollback.json"), "w") as f:
        json.dump({"failed_release": TAG, "failed_version": VERSION, "reason": "no startup status",
                   "restored_version": "0.66.107"}, f)
    svc.configure(auto_update=True)
    svc.start()
    skip = (f"Skipping the automatic update to {TAG}: it did not start on this device and was rolled back. "
            "Install it from Software Updates to retry.")
    wait_until(lambda: any(skip in line for line in svc.lines), 60, "the rolled-back release skipped")
    assert svc.untouched()
    assert [r["path"] for r in sim.requests()] == ["/v1/releases.json"]
    svc.stop()

    # ... and installs the newest release once that record is gone.
    os.remove(svc.path("update-rollback.json"))
    svc.start()
    wait_until(lambda: os.path.exists(svc.path("program-started.txt"))
               and svc.read("program-started.txt").endswith("end\n"), 60, "the new program started")
    new_pid, _, args = recorded_start(svc.read("program-started.txt"))
    assert (new_pid, args) == (svc.proc.pid, svc.args)
    svc.proc.wait(timeout=30)
    assert os.path.exists(svc.path("corvane.old")) and not svc.untouched()


def padded_package_files(version, target):
    """The recording package with 32 MiB of web interface that does not
    compress: its extraction takes long enough to be caught."""
    files = make_release.recording_package_files(version, target)
    files["webui/padding.bin"] = os.urandom(32 << 20)
    return files


def test_kill_during_installation_and_the_restart_clear_what_it_left(corvane, tmp_path):
    """kill -9 while the package is being extracted leaves its extraction
    and download directories (each the size of the package) beside the
    program; a kill in the binary step would leave corvane.new. The next
    start removes them and keeps the backups."""
    sim = ReleaseSim(str(tmp_path / "sim"))
    try:
        _, sim.public_key = make_release.make_fixture(sim.fixture, [VERSION], sim.origin,
                                                      package_files=padded_package_files)
        svc = Installed(corvane, sim, tmp_path / "install")
        svc.start()
        client = subprocess.Popen(svc.curl("/api/update/apply", "{}"), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        staging = kill_on_sight(svc.proc, client,
                                lambda: [n for n in os.listdir(svc.root) if n.startswith("update-staging-")])
        assert staging, "".join(svc.lines)
        assert os.path.isdir(svc.path(staging[0])), "the installation ended before the kill"
        assert svc.untouched()
        left = sorted(n for n in os.listdir(svc.root)
                      if n.startswith(("update-staging-", "corvane-download-")))
        assert len(left) == 2, left
        with open(svc.path("corvane.new"), "wb") as f:
            f.write(b"#!/bin/sh\n# half a new program\n")
        os.makedirs(svc.path("webui.old"))
        with open(svc.path("webui.old/index.html"), "w") as f:
            f.write("the previous web interface\n")
        with open(svc.path("corvane.old"), "wb") as f:
            f.write(b"the previous program\n")

        svc.lines.clear()
        svc.start()
        removed = "Removed what an interrupted update left beside the program: " + ", ".join(
            sorted(left + ["corvane.new"]))
        assert any(removed in line for line in svc.lines), "".join(svc.lines)
        names = os.listdir(svc.root)
        for name in names:
            assert not name.startswith(("update-staging-", "corvane-download-")), names
            assert not name.endswith(".new"), names
        assert svc.read("webui.old/index.html") == "the previous web interface\n"
        assert svc.read("corvane.old") == "the previous program\n"
        assert svc.untouched()
        status, body = svc.call("/api/update/status")
        assert status == 200 and json.loads(body)["current_version"] == "0.66.107"
        svc.stop()
    finally:
        sim.close()

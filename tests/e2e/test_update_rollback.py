"""The shipped launcher and update watchdog (packaging/gx) at work: the
service harness installed as "corvane" beside run.sh and update-watchdog.sh,
started by daemontools' supervise as on a GX, with busybox as /bin/sh (a
private mount namespace) and busybox's applets first on the PATH. Its
automatic cycle installs a release from the release simulator whose package
carries the same scripts: a program that cannot start at all is replaced by
corvane.old again after a few starts, long before the watchdog's time-out;
one that reports its start is kept."""

import json
import os
import re
import shutil
import subprocess
import threading

import pytest

from conftest import password_hash, stop_each, stop_program, wait_until
from test_update_apply import PASSWORD, VERSION
from test_update_read import ReleaseSim, harness_path, make_release

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "gx")
APPLETS = ("sh", "sed", "grep", "ln", "mv", "rm", "cat", "head", "sleep", "dirname", "mkdir", "env", "kill", "ls")
ROLLED_BACK = "The update to version 0.67.0 did not start (it ended "
SKIPPED = "it did not start on this device and was rolled back."

# New versions as stand-ins: one that ends at once, one that reports its
# start the way the program does (startup-status.json in its directory, naming
# the pending marker's nonce) and keeps running.
FAILING = "#!/bin/sh\necho 'corvane @VERSION@ cannot start'\nexit 1\n"
STARTING = ("#!/bin/sh\n"
            "d=$(dirname \"$0\")\n"
            "n=$(sed -n 's/.*\"nonce\":\"\\([0-9a-f]*\\)\".*/\\1/p' \"$d/update-pending.json\")\n"
            "printf '{\"host\":\"127.0.0.1\",\"pid\":%d,\"port\":1,\"update_nonce\":\"%s\",\"version\":\"@VERSION@\"}' "
            "$$ \"$n\" >\"$d/startup-status.json\"\n"
            "echo 'corvane @VERSION@ started'\nexec sleep 600\n")


def shipped(name):
    with open(os.path.join(SCRIPTS, name), "rb") as f:
        return f.read()


def packages_with(program):
    def files(version, target):
        f = make_release.default_package_files(version, target)
        f["corvane"] = program.replace("@VERSION@", version).encode()
        f["update-watchdog.sh"] = shipped("update-watchdog.sh")
        f["run.sh"] = shipped("run.sh")
        return f
    return files


class Supervised:
    """The installation root (also the data directory) and its service
    directory under supervise."""

    def __init__(self, corvane, sim, tmp_path, program):
        make_release.make_fixture(sim.fixture, [VERSION], sim.origin, package_files=packages_with(program))
        pub = os.path.join(sim.fixture, "keys", "release-signing-public.pem")
        self.root = os.path.realpath(tmp_path / "install")
        os.makedirs(self.root)
        self.program = self.path("corvane")
        os.link(harness_path(corvane.binary), self.program)
        self.original = os.stat(self.program).st_ino
        for name in ("run.sh", "update-watchdog.sh"):
            shutil.copy(os.path.join(SCRIPTS, name), self.path(name))
        with open(self.path("config.yaml"), "w") as f:
            f.write("charger_integration:\n  type: dummy\npoll_interval_ms: 300\n"
                    f"web:\n  host: 127.0.0.1\n  port: {corvane_port()}\n  auth_enabled: true\n"
                    f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n'
                    "updates:\n  enabled: true\n  auto_check: true\n  auto_update: true\n"
                    "  include_prereleases: false\n  check_interval_hours: 0\n"
                    '  repository: ""\n  access_token: ""\n')
        self.service = str(tmp_path / "service")
        os.makedirs(self.service)
        args = " ".join(["--release-feed-base", sim.origin, "--github-web-host", "github.example",
                         "--github-api-base", sim.origin, "--extra-ca-file", sim.ca,
                         "--release-signing-key", pub, "--"])
        with open(os.path.join(self.service, "run"), "w") as f:
            f.write(f"#!/bin/sh\nexec {self.root}/run.sh {args}\n")
        os.chmod(os.path.join(self.service, "run"), 0o755)
        bin_dir = str(tmp_path / "busybox")
        os.makedirs(bin_dir)
        for applet in APPLETS:
            os.symlink("/bin/busybox", os.path.join(bin_dir, applet))
        # The shipped time-out (300 s): only the count of starts can roll
        # back within the test's waits.
        env = corvane.env(CORVANE_DATA_DIR=None, CORVANE_UPDATE_WATCHDOG_SETTLE="2")
        env["PATH"] = f"{bin_dir}:{env.get('PATH', '/usr/bin:/bin')}"
        self.lines = []
        self.proc = subprocess.Popen(
            ["unshare", "-m", "sh", "-c", 'mount --bind /bin/busybox /bin/sh && exec supervise "$1"', "sh",
             self.service], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def path(self, name):
        return os.path.join(self.root, name)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def count(self, text):
        return sum(text in line for line in list(self.lines))

    def stop(self):
        """Takes the service down and ends supervise; fails the test when
        supervise had ended by itself."""
        stop_program(self.proc, "supervise", lambda: "".join(self.lines[-40:]), timeout=30,
                     stop=lambda: subprocess.run(["svc", "-dx", self.service], timeout=30))


def corvane_port():
    from conftest import free_port
    return free_port()


@pytest.fixture
def supervised(corvane, tmp_path):
    sim = ReleaseSim(str(tmp_path / "sim"))
    started = []

    def start(program):
        started.append(Supervised(corvane, sim, tmp_path, program))
        return started[-1]

    yield start
    stop_each(*(s.stop for s in started), sim.close)


def test_a_release_that_does_not_start_is_rolled_back_and_then_skipped(supervised):
    svc = supervised(FAILING)
    wait_until(lambda: svc.count("cannot start") >= 1, 120, "the new version ran")
    wait_until(lambda: os.path.exists(svc.path("update-rollback.json"))
               and not os.path.exists(svc.path("update-pending.json")), 60, "the rollback")
    record = json.loads(svc.read("update-rollback.json"))
    assert (record["failed_release"], record["failed_version"], record["restored_version"]) == \
        ("v" + VERSION, VERSION, "0.66.107"), record
    assert re.fullmatch(r"it ended [3-9] times before it reported its start", record["reason"]), record
    assert len(record["nonce"]) == 32
    assert oct(os.stat(svc.path("update-rollback.json")).st_mode & 0o777) == "0o600"

    # The restored program is the one installed first, started once.
    wait_until(lambda: svc.count(SKIPPED) >= 1, 90, "the automatic cycle skipped the release")
    assert os.stat(svc.program).st_ino == svc.original
    assert not os.path.exists(svc.path("corvane.old"))
    assert svc.count(ROLLED_BACK) == 1, "".join(svc.lines)
    assert svc.count("Web server listening at") == 2
    wait_until(lambda: not os.path.exists(svc.path("update-watchdog.lock")), 30, "the watchdog ended")
    assert not os.path.exists(svc.path("update-pending.json"))
    assert not os.path.exists(svc.path("update-starts"))


def test_a_release_that_reports_its_start_is_kept(supervised):
    svc = supervised(STARTING)
    wait_until(lambda: svc.count("corvane 0.67.0 started") >= 1, 120, "the new version started")
    wait_until(lambda: not os.path.exists(svc.path("update-pending.json")), 60, "the marker removed")
    wait_until(lambda: not os.path.exists(svc.path("update-watchdog.lock")), 30, "the watchdog ended")
    assert not os.path.exists(svc.path("update-rollback.json"))
    assert svc.read("corvane").startswith("#!/bin/sh")
    assert os.path.exists(svc.path("corvane.old"))
    assert json.loads(svc.read("startup-status.json"))["version"] == VERSION
    assert svc.count("corvane 0.67.0 started") == 1

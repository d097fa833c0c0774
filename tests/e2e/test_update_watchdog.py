"""The shipped update watchdog and launcher (packaging/gx/update-watchdog.sh,
run.sh) on their own, under busybox sh with busybox's applets first on the
PATH, as on a GX. The test writes the pending marker and plays the
supervisor: the first start of the "new version" is the program itself (the
old one replaced itself with it), every later one passes run.sh, started
again at once whenever it ends. The new version is a script that writes its
start record ("startup-status.json") the way the program does (a new file
renamed into place) and lives as long as it is told. A version that keeps
ending is rolled back, one that cannot start at all within seconds; one
whose process lives through the settle time is kept, also when it started
within the marker's second."""

import json
import os
import re
import shutil
import subprocess
import threading
import time

import pytest

from conftest import stop_each, wait_until

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "gx",
                      "update-watchdog.sh")
APPLETS = ("sh", "sed", "grep", "ln", "mv", "rm", "cat", "head", "sleep", "dirname", "kill", "ls", "printf", "pwd")
RUN_SH = os.path.join(os.path.dirname(SCRIPT), "run.sh")
# The new version: reports its start naming the marker, then lives $LIFE
# seconds (none: it cannot start at all and ends at once).
NEW_VERSION = """#!/bin/sh
# new version
d=$(dirname "$0")
[ -n "$LIFE" ] || exit 1
n=$(sed -n 's/.*"nonce":"\\([0-9a-f]*\\)".*/\\1/p' "$d/update-pending.json")
printf '{"host":"127.0.0.1","pid":%d,"port":1,"update_nonce":"%s","version":"0.67.0"}' $$ "$n" >"$d/status.tmp"
mv "$d/status.tmp" "$d/startup-status.json"
exec sleep "$LIFE"
"""
OLD_VERSION = "#!/bin/sh\n# old version\nexec sleep 600\n"
NONCE = "6f1c0d2a9b8e47f3a5d4c3b2a1908f7e"
SETTLE = 5


class Installation:
    def __init__(self, tmp_path):
        self.dir = str(tmp_path / "install")
        os.makedirs(self.dir)
        self.write("corvane", NEW_VERSION)
        self.write("corvane.old", OLD_VERSION)
        for name in ("corvane", "corvane.old"):
            os.chmod(self.path(name), 0o755)
        shutil.copy(SCRIPT, self.path("update-watchdog.sh"))
        shutil.copy(RUN_SH, self.path("run.sh"))
        self.marker = self.write("update-pending.json", json.dumps(
            {"configured": True, "nonce": NONCE, "previous_version": "0.66.107", "release": "v0.67.0",
             "schema_version": 1, "startup_status": self.path("startup-status.json"), "version": "0.67.0"},
            separators=(",", ":")))
        bin_dir = str(tmp_path / "busybox")
        os.makedirs(bin_dir)
        for applet in APPLETS:
            os.symlink(shutil.which("busybox"), os.path.join(bin_dir, applet))
        self.env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "CORVANE_INSTALL_DIR": self.dir,
                    "CORVANE_UPDATE_WATCHDOG_SETTLE": str(SETTLE), "CORVANE_UPDATE_WATCHDOG_TIMEOUT": "600"}
        self.starts = []
        self.watchdog = None
        self.supervising = threading.Event()
        self.supervisor = None

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name) + ".tmp", "w") as f:
            f.write(text)
        os.replace(self.path(name) + ".tmp", self.path(name))
        return self.path(name)

    def start(self, nonce=NONCE, version="0.67.0"):
        """One start of the new version: a running process and its record."""
        proc = subprocess.Popen(["sleep", "600"])
        self.starts.append(proc)
        record = {"host": "127.0.0.1", "pid": proc.pid, "port": 1, "version": version}
        if nonce:
            record["update_nonce"] = nonce
        self.write("startup-status.json", json.dumps(record, separators=(",", ":")))
        return proc

    def run_watchdog(self, **env):
        self.watchdog = subprocess.Popen([shutil.which("busybox"), "sh", SCRIPT], env={**self.env, **env},
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True)

    def supervise(self, life, count=None, first=True):
        """The new version started (`first`: itself, as the old one replaced
        itself with it), and started again through run.sh at once whenever it
        ends, `count` starts or until the test ends or the watchdog rolled
        back."""
        env = {**self.env, "LIFE": "" if life is None else str(life)}
        env.pop("CORVANE_INSTALL_DIR")

        def run():
            nonlocal first
            started = 0
            while not self.supervising.is_set() and not os.path.exists(self.path("update-rollback.json")) \
                    and (count is None or started < count):
                started += 1
                argv = [self.path("corvane")] if first else [shutil.which("busybox"), "sh", self.path("run.sh")]
                first = False
                proc = subprocess.Popen(argv, env=env, cwd=self.dir, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.starts.append(proc)
                while proc.poll() is None and not self.supervising.wait(0.05):
                    pass
                self.supervising.wait(0.05)
        self.supervisor = threading.Thread(target=run, daemon=True)
        self.supervisor.start()

    def ended(self):
        return self.watchdog.poll() is not None

    def stop(self):
        self.supervising.set()
        if self.supervisor:
            self.supervisor.join()
        for proc in self.starts:
            proc.kill()
            proc.wait()
        if self.watchdog and self.watchdog.poll() is None:
            self.watchdog.kill()
            self.watchdog.wait()

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()


@pytest.fixture
def installation(tmp_path):
    inst = Installation(tmp_path)
    yield inst
    stop_each(inst.stop)


def rolled_back(inst):
    return json.loads(inst.read("update-rollback.json"))


# (life of each start in seconds, none for a version that cannot start;
# the settle time, none for the shipped default; the rollback's reason, none
# when the version is kept). The time-out is far longer than each test.
CASES = [
    (None, str(SETTLE), "it ended 3 times before it reported its start"),
    (2, str(SETTLE), f"it ended 3 times before it had run {SETTLE} seconds"),
    (20, None, "it ended 3 times before it had run 180 seconds"),
    (600, str(SETTLE), None),
]


@pytest.mark.parametrize("life, settle, reason", CASES, ids=["cannot-start", "ends-early", "ends-after-20s", "runs"])
def test_a_version_that_keeps_ending_is_rolled_back_and_one_that_runs_is_kept(installation, life, settle, reason):
    inst = installation
    env = {"CORVANE_UPDATE_WATCHDOG_TIMEOUT": "600"}
    if settle:
        env["CORVANE_UPDATE_WATCHDOG_SETTLE"] = settle
    else:
        inst.env.pop("CORVANE_UPDATE_WATCHDOG_SETTLE")
    inst.run_watchdog(**env)
    inst.supervise(life)
    wait_until(inst.ended, 200, "the watchdog ended")
    assert inst.watchdog.returncode == 0, inst.watchdog.stdout.read()
    assert not os.path.exists(inst.marker)
    assert not os.path.exists(inst.path("update-starts"))
    if reason is None:
        assert not os.path.exists(inst.path("update-rollback.json"))
        assert "new version" in inst.read("corvane")
        assert len(inst.starts) == 1
        return
    record = rolled_back(inst)
    # Starts that end at once may come faster than the watchdog looks.
    record["reason"] = re.sub(r"ended \d+ times before it reported", "ended 3 times before it reported",
                              record["reason"])
    assert record == {"failed_release": "v0.67.0", "failed_version": "0.67.0", "nonce": NONCE,
                      "reason": reason, "restored_version": "0.66.107"}, record
    assert "old version" in inst.read("corvane")
    assert not os.path.exists(inst.path("corvane.old"))


def test_a_restart_in_its_own_process_and_two_ends_keep_a_version_that_then_runs(installation):
    """Two ends by the supervisor, and a start record written again by the
    same process (a restart after a settings save): neither is a third end;
    the version that then runs is kept."""
    inst = installation
    inst.run_watchdog()
    inst.supervise(1, count=2)
    inst.supervisor.join()
    inst.supervise(600, count=1, first=False)
    proc = wait_until(lambda: len(inst.starts) == 3 and inst.starts[2], 30, "the third start")
    wait_until(lambda: '"pid":%d' % proc.pid in (inst.read("startup-status.json")
                                                 if os.path.exists(inst.path("startup-status.json")) else ""),
               30, "the start record of the living start")
    # Two ends, counted by run.sh.
    assert inst.read("update-starts").split() == [NONCE, NONCE], inst.read("update-starts")
    # The same process reports its start again, twice.
    for _ in range(2):
        time.sleep(1.5)
        record = json.loads(inst.read("startup-status.json"))
        inst.write("startup-status.json", json.dumps(record, separators=(",", ":")) + " ")
    wait_until(inst.ended, 120, "the watchdog ended")
    assert inst.watchdog.returncode == 0, inst.watchdog.stdout.read()
    assert not os.path.exists(inst.marker)
    assert not os.path.exists(inst.path("update-rollback.json"))
    assert "new version" in inst.read("corvane")


@pytest.mark.parametrize("nonce, kept", [(NONCE, True), ("", False), ("0" * 32, False)],
                         ids=["names-the-marker", "names-none", "names-another-marker"])
def test_a_start_in_the_markers_second_counts_by_the_marker_it_names(installation, nonce, kept):
    """The record is written in the same whole second as the marker, after
    it: busybox's `test -nt` cannot tell them apart; the marker's nonce that
    the record names can."""
    inst = installation
    inst.start(nonce=nonce)
    second = int(time.time())
    os.utime(inst.marker, ns=(second * 10**9 + 200_000_000,) * 2)
    os.utime(inst.path("startup-status.json"), ns=(second * 10**9 + 700_000_000,) * 2)
    inst.run_watchdog(CORVANE_UPDATE_WATCHDOG_SETTLE="1", CORVANE_UPDATE_WATCHDOG_TIMEOUT="8")
    wait_until(inst.ended, 120, "the watchdog ended")
    assert inst.watchdog.returncode == 0, inst.watchdog.stdout.read()
    assert not os.path.exists(inst.marker)
    if kept:
        assert not os.path.exists(inst.path("update-rollback.json"))
        assert "new version" in inst.read("corvane")
    else:
        assert rolled_back(inst)["reason"] == "no startup report within 8 seconds"
        assert "old version" in inst.read("corvane")

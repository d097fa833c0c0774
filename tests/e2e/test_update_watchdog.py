"""The shipped update watchdog (packaging/gx/update-watchdog.sh) on its own,
under busybox sh with busybox's applets first on the PATH, as on a GX. The
test plays the program and its supervisor: it writes the pending marker, and
each start of the "new version" is a process of its own whose start record
("startup-status.json") it writes the way the program does (a new file
renamed into place). A version that keeps ending and being started again is
rolled back; one whose process lives through the settle time is kept, also
when it started within the marker's second."""

import json
import os
import shutil
import subprocess
import threading
import time

import pytest

from conftest import stop_each, wait_until

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "gx",
                      "update-watchdog.sh")
APPLETS = ("sh", "sed", "grep", "ln", "mv", "rm", "cat", "head", "sleep", "dirname", "kill", "ls", "printf")
NONCE = "6f1c0d2a9b8e47f3a5d4c3b2a1908f7e"
SETTLE = 5


class Installation:
    def __init__(self, tmp_path):
        self.dir = str(tmp_path / "install")
        os.makedirs(self.dir)
        self.write("corvane", "new version")
        self.write("corvane.old", "old version")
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

    def ended(self):
        return self.watchdog.poll() is not None

    def stop(self):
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


def restarting(inst, lives, stop):
    """A supervisor: each start ends a moment after it began (a small part
    of the settle time) and is started again at once, `lives` times; then
    the last start keeps running."""
    def run():
        for _ in range(lives):
            proc = inst.start()
            if stop.wait(0.4):
                return
            proc.kill()
            proc.wait()
        inst.start()
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def rolled_back(inst):
    return json.loads(inst.read("update-rollback.json"))


@pytest.mark.parametrize("lives", [1000, 2])
def test_a_version_that_keeps_restarting_is_rolled_back_and_one_that_settles_is_kept(installation, lives):
    inst = installation
    past = time.time() - 30
    os.utime(inst.marker, (past, past))
    stop = threading.Event()
    thread = restarting(inst, lives, stop)
    inst.run_watchdog()
    try:
        wait_until(inst.ended, 120, "the watchdog ended")
    finally:
        stop.set()
        thread.join()
    assert inst.watchdog.returncode == 0, inst.watchdog.stdout.read()
    assert not os.path.exists(inst.marker)
    if lives == 2:
        # Two ends before the third start settled: kept.
        assert not os.path.exists(inst.path("update-rollback.json"))
        assert inst.read("corvane") == "new version"
        return
    record = rolled_back(inst)
    assert record == {"failed_release": "v0.67.0", "failed_version": "0.67.0", "nonce": NONCE,
                      "reason": f"it ended 3 times before it had run {SETTLE} seconds",
                      "restored_version": "0.66.107"}, record
    assert inst.read("corvane") == "old version"
    assert not os.path.exists(inst.path("corvane.old"))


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
        assert inst.read("corvane") == "new version"
    else:
        assert rolled_back(inst)["reason"] == "no startup report within 8 seconds"
        assert inst.read("corvane") == "old version"

"""The automatic update cycle of the running service, installed in a
temporary root beside "run.sh" and an update watchdog, against the release
simulator: it checks at once after the driver started, installs the newest
release and restarts into it, or skips a release that the watchdog rolled
back on this device before."""

import json
import os

import pytest

from conftest import password_hash, wait_until
from test_update_apply import PASSWORD, VERSION, Installed, recorded_start, sim  # noqa: F401

APPLYING = ('Auto update check: current=0.66.107, latest=Some("v0.67.0"), available=true; '
            "applying update")


def automatic(svc, auto_update=True):
    """Switches the installed configuration to automatic checks."""
    with open(svc.path("config.yaml"), "w") as f:
        f.write("charger_integration:\n  type: dummy\npoll_interval_ms: 300\n"
                f"web:\n  host: 127.0.0.1\n  port: {svc.port}\n  auth_enabled: true\n"
                f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n'
                f"updates:\n  enabled: true\n  auto_check: true\n  auto_update: {str(auto_update).lower()}\n"
                "  include_prereleases: false\n  check_interval_hours: 0\n"
                '  repository: ""\n  access_token: ""\n')


def logged(svc, text):
    return any(text in line for line in svc.lines)


def test_the_cycle_installs_the_newest_release_at_start(corvane, sim, tmp_path):
    svc = Installed(corvane, sim, tmp_path / "install")
    automatic(svc)
    svc.start()
    pid = svc.proc.pid
    started = svc.path("program-started.txt")
    wait_until(lambda: os.path.exists(started) and svc.read("program-started.txt").endswith("end\n"),
               60, "the new program started")
    assert logged(svc, APPLYING), "".join(svc.lines)
    new_pid, _, args = recorded_start(svc.read("program-started.txt"))
    assert new_pid == pid and args == svc.args
    svc.proc.wait(timeout=30)
    pending = json.loads(svc.read("update-pending.json"))
    assert (pending["version"], pending["release"]) == (VERSION, "v" + VERSION)
    assert os.path.exists(svc.path("corvane.old"))


@pytest.mark.parametrize("member", ["failed_release", "failed_version"])
def test_a_release_rolled_back_here_is_skipped(corvane, sim, tmp_path, member):
    svc = Installed(corvane, sim, tmp_path / "install")
    automatic(svc)
    record = {"failed_release": "unknown", "reason": "no startup status", "restored_version": "0.66.107"}
    record[member] = "v" + VERSION if member == "failed_release" else VERSION
    with open(svc.path("update-rollback.json"), "w") as f:
        json.dump(record, f)
    svc.start()
    skipped = "Skipping the automatic update to {}: it did not start on this device and was rolled back."
    name = record[member]
    wait_until(lambda: logged(svc, skipped.format(name)), 60, "the skip warning")
    assert logged(svc, APPLYING)
    # Start-up reported the rollback from beside the executable.
    assert logged(svc, f"The update to version {record.get('failed_version', 'unknown')} did not start (no startup status) "
                       "and was rolled back to version 0.66.107.")
    assert svc.untouched()
    assert not os.path.exists(svc.path("update-pending.json"))
    assert svc.proc.poll() is None

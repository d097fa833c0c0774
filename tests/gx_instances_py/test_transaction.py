"""The update backup and recovery transaction: module functions and command line."""

import json
import os
import signal
import time

import pytest

from conftest import load_transaction, read, sha256, sleep_copy, transaction_cli, wait_for, write


@pytest.fixture
def tx():
    return load_transaction()


@pytest.fixture
def dirs(tmp_path):
    base = os.path.realpath(str(tmp_path))
    install = os.path.join(base, "inst")
    state = os.path.join(base, "state")
    write(os.path.join(install, "corvane"), "old program", 0o755)
    write(os.path.join(install, "config.yaml"), "a: 1\n")
    os.mkdir(state, 0o700)
    return install, state


def test_backup_then_commit_keeps_the_change_and_the_snapshot_as_previous(tx, dirs):
    install, state = dirs
    tx.backup(install, state)
    assert sorted(os.listdir(os.path.join(state, "transaction"))) == ["before", "prepared"]
    assert read(os.path.join(state, "transaction", "before", "config.yaml")) == "a: 1\n"
    write(os.path.join(install, "corvane"), "new program")
    with pytest.raises(RuntimeError, match="^Previous transaction needs recovery$"):
        tx.backup(install, state)
    tx.commit(state)
    assert read(os.path.join(install, "corvane")) == "new program"
    assert not os.path.exists(os.path.join(state, "transaction"))
    assert sorted(os.listdir(os.path.join(state, "previous"))) == ["before", "prepared"]


def test_restore_puts_the_snapshot_back_and_keeps_the_failed_directory(tx, dirs):
    install, state = dirs
    tx.restore(install, state)  # nothing pending: nothing happens
    assert os.listdir(state) == []
    tx.backup(install, state)
    write(os.path.join(install, "corvane"), "broken program")
    tx.restore(install, state)
    assert read(os.path.join(install, "corvane")) == "old program"
    assert os.stat(os.path.join(install, "corvane")).st_mode & 0o777 == 0o755
    previous = os.path.join(state, "previous")
    assert sorted(os.listdir(previous)) == ["failed", "rolled-back"]
    assert read(os.path.join(previous, "failed", "corvane")) == "broken program"
    tx.restore(install, state)  # the second call finds no transaction
    assert read(os.path.join(install, "corvane")) == "old program"


def test_restore_interrupted_after_before_moved_back_finishes_without_it(tx, dirs):
    install, state = dirs
    tx.backup(install, state)
    pending = os.path.join(state, "transaction")
    # The power went off after "before" had become the installation again.
    os.rename(os.path.join(pending, "prepared"), os.path.join(pending, "restoring"))
    os.rename(install, os.path.join(pending, "failed"))
    os.rename(os.path.join(pending, "before"), install)
    tx.restore(install, state)
    assert read(os.path.join(install, "corvane")) == "old program"
    assert sorted(os.listdir(os.path.join(state, "previous"))) == ["failed", "rolled-back"]


def test_restore_refusals(tx, dirs):
    install, state = dirs
    tx.backup(install, state)
    os.mkdir(os.path.join(state, "transaction", "failed"))
    with pytest.raises(RuntimeError, match="^Ambiguous recovery directories$"):
        tx.restore(install, state)
    # Restore without "before" and without the installation.
    os.rmdir(os.path.join(state, "transaction", "failed"))
    os.rename(os.path.join(state, "transaction", "before"), os.path.join(state, "elsewhere"))
    os.rename(install, os.path.join(state, "gone"))
    with pytest.raises(RuntimeError, match="^Restored deployment is missing$"):
        tx.restore(install, state)


def test_backup_of_a_missing_installation_and_of_a_link(tx, dirs, tmp_path):
    install, state = dirs
    missing = os.path.join(os.path.dirname(install), "missing")
    tx.backup(missing, state)
    assert os.listdir(os.path.join(state, "transaction", "before")) == []
    tx.commit(state)
    link = os.path.join(os.path.dirname(install), "link")
    os.symlink(install, link)
    with pytest.raises(RuntimeError, match="^Installation is a symlink$"):
        tx.backup(link, state)


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda d: os.symlink("/tmp", os.path.join(d, "sub")), "Unsupported deployment directory"),
        (lambda d: os.symlink("/etc/hostname", os.path.join(d, "file")), "Unsupported deployment file"),
        (lambda d: os.mkfifo(os.path.join(d, "fifo")), "Unsupported deployment file"),
    ],
)
def test_sync_tree_refuses_links_and_special_files(tx, dirs, make, text):
    install, _ = dirs
    os.mkdir(os.path.join(install, "nested"))
    make(os.path.join(install, "nested"))
    with pytest.raises(RuntimeError, match="^" + text + "$"):
        tx.sync_tree(install)


def test_deployment_pids_match_program_scripts_and_descendants(tx, dirs, tmp_path):
    install, state = dirs
    os.unlink(os.path.join(install, "corvane"))
    program = sleep_copy(install)
    other = sleep_copy(os.path.join(os.path.realpath(str(tmp_path)), "inst-other"))
    write(os.path.join(state, "runtime.sh"), "#!/bin/sh\nsleep 1000 &\nwait\n", 0o755)
    import subprocess

    launcher = subprocess.Popen(["/bin/sh", os.path.join(state, "runtime.sh")])
    try:
        assert wait_for(lambda: len(tx.deployment_pids(install, state)) == 3)
        pids = tx.deployment_pids(install, state)
        assert program.pid in pids and launcher.pid in pids and other.pid not in pids
        assert program.pid not in tx.deployment_pids(install, state, [program.pid])
        tx.stop(install, state, [])
        for p in (program, launcher):
            assert p.wait(timeout=5) == -signal.SIGTERM
        assert tx.deployment_pids(install, state) == []
        assert other.poll() is None
    finally:
        for p in (program, other, launcher):
            p.kill()
            p.wait()


def test_stop_escalates_to_sigkill_after_75_attempts(tx, dirs):
    install, state = dirs
    os.unlink(os.path.join(install, "corvane"))
    stubborn = sleep_copy(install, ignore_term=True)
    try:
        assert wait_for(lambda: tx.deployment_pids(install, state) == [stubborn.pid])
        started = time.monotonic()
        tx.stop(install, state)
        took = time.monotonic() - started
        assert stubborn.wait(timeout=5) == -signal.SIGKILL
        assert took >= 7.0
    finally:
        stubborn.kill()
        stubborn.wait()


def test_stop_signal_schedule_and_failure(tx, dirs, monkeypatch):
    install, state = dirs
    sent = []
    monkeypatch.setattr(tx, "deployment_pids", lambda i, s, keep=(): [4242])
    monkeypatch.setattr(tx.os, "kill", lambda pid, sig: sent.append(sig))
    monkeypatch.setattr(tx.time, "sleep", lambda s: None)
    with pytest.raises(RuntimeError, match="^Runtime did not stop$"):
        tx.stop(install, state)
    assert sent == [signal.SIGTERM] * 75 + [signal.SIGKILL] * 25


@pytest.mark.parametrize(
    "host, shown",
    [("0.0.0.0", "127.0.0.1"), ("::", "[::1]"), ("127.0.0.1", "127.0.0.1"), ("::1", "[::1]"), (None, "127.0.0.1")],
)
def test_running_maps_the_host_and_caches_the_verified_program(dirs, host, shown):
    install, state = dirs
    os.unlink(os.path.join(install, "corvane"))
    program = sleep_copy(install)
    try:
        record = {"pid": program.pid, "port": 8123}
        if host is not None:
            record["host"] = host
        write(os.path.join(install, "startup-status.json"), json.dumps(record))
        digest = sha256(os.path.join(install, "corvane"))
        assert wait_for(lambda: os.readlink("/proc/%d/exe" % program.pid).endswith("/inst/corvane"))
        code, out, err = transaction_cli("running", install, state, digest)
        assert (code, out, err) == (0, "8123 " + shown + "\n", "")
        cached = json.loads(read(os.path.join(state, "running-check.json")))
        assert cached[0] == program.pid and cached[-1] == digest and len(cached) == 7
        assert transaction_cli("running", install, state, "0" * 64) == (1, "", "")
        # A cached identity spares the hash: the program is taken as verified.
        cached[-1] = "f" * 64
        write(os.path.join(state, "running-check.json"), json.dumps(cached))
        assert transaction_cli("running", install, state, "f" * 64) == (0, "8123 " + shown + "\n", "")
    finally:
        program.kill()
        program.wait()


def test_running_refusals(tx, dirs):
    install, state = dirs
    os.unlink(os.path.join(install, "corvane"))
    program = sleep_copy(install)
    other = sleep_copy(os.path.join(os.path.dirname(install), "elsewhere"))
    try:
        status = os.path.join(install, "startup-status.json")
        for record in ({"pid": 0, "port": 1}, {"pid": program.pid, "port": 70000}, {"pid": True, "port": 80}, []):
            write(status, json.dumps(record))
            with pytest.raises(RuntimeError, match="^Invalid startup record$"):
                tx.running(install, state, "x")
        assert wait_for(lambda: os.readlink("/proc/%d/exe" % other.pid).endswith("/elsewhere/corvane"))
        write(status, json.dumps({"pid": other.pid, "port": 8123}))
        with pytest.raises(RuntimeError, match="^Previous process is still running$"):
            tx.running(install, state, "x")
        assert wait_for(lambda: os.readlink("/proc/%d/exe" % program.pid).endswith("/inst/corvane"))
        write(status, json.dumps({"pid": program.pid, "port": 8123}))
        with pytest.raises(RuntimeError, match="^Unexpected running binary$"):
            tx.running(install, state, "0" * 64)
        assert not os.path.exists(os.path.join(state, "running-check.json"))
    finally:
        for p in (program, other):
            p.kill()
            p.wait()


@pytest.mark.parametrize(
    "health, code, out",
    [
        ({"driver_state": "SetupRequired"}, 0, "SetupRequired\n"),
        ({"driver_state": "ConfigRecovery", "ready": False}, 0, "ConfigRecovery\n"),
        ({"driver_state": "Running", "ready": True}, 0, "Running\n"),
        ({"driver_state": "Running", "ready": False}, 1, ""),
        ({"driver_state": "Running", "ready": 1}, 1, ""),
        ({"driver_state": "Initializing"}, 1, ""),
        ([], 1, ""),
    ],
)
def test_cli_ready(tmp_path, health, code, out):
    path = str(tmp_path / "health.json")
    write(path, json.dumps(health))
    assert transaction_cli("ready", path, "x") == (code, out, "")


def test_cli_transaction_actions_and_refusals(dirs):
    install, state = dirs
    assert transaction_cli("backup", install, state) == (0, "", "")
    assert transaction_cli("backup", install, state) == (1, "", "")
    write(os.path.join(install, "corvane"), "new")
    assert transaction_cli("restore", install, state) == (0, "", "")
    assert read(os.path.join(install, "corvane")) == "old program"
    assert os.path.exists(os.path.join(state, "transaction.lock"))
    assert transaction_cli("backup", install, state) == (0, "", "")
    assert transaction_cli("commit", install, state) == (0, "", "")
    assert sorted(os.listdir(os.path.join(state, "previous"))) == ["before", "prepared"]
    for args in (("unknown", install, state), ("stop", install), ("running", install, state), ()):
        assert transaction_cli(*args) == (1, "", "")


def test_cli_autostart_rewrites_the_usb_line(dirs):
    install, state = dirs
    rc = os.path.join(os.path.dirname(install), "rc.local")
    line = "('" + install + "/run.sh' </dev/null >/dev/null 2>&1 &)"
    write(rc, "#!/bin/sh\n# Corvane USB autostart\n" + line + "\nexit 0\n", 0o751)
    assert transaction_cli("autostart", rc, install, state) == (0, "", "")
    assert read(rc) == (
        "#!/bin/sh\n# Corvane USB autostart\n('" + state + "/runtime.sh' </dev/null >/dev/null 2>&1 &)\nexit 0\n"
    )
    assert os.stat(rc).st_mode & 0o777 == 0o751
    assert transaction_cli("autostart", rc, install, state) == (1, "", "")  # the line is gone now
    write(rc, line + "\n" + line + "\n")
    assert transaction_cli("autostart", rc, install, state) == (1, "", "")

"""The instance manager's refusals, lock, start-up file rules, rows and removal,
with stub programs in place of the service."""

import fcntl
import json
import os
import shutil
import socket
import subprocess
import sys

import pytest

from conftest import (
    MANAGER,
    TRANSACTION,
    calls,
    load_manager,
    manage,
    manage_error,
    manage_ok,
    named_instance,
    read,
    stub_program,
    wait_for,
    write,
)

RID = "0123456789abcdef01234567"
OWN_PANEL = "Use this charger's own Control Panel for software, restart and removal"


@pytest.mark.parametrize(
    "operation, text",
    [
        ({"action": "rename", "id": "a/b", "name": "x"}, "Invalid charger identity"),
        ({"action": "restart", "id": "a.b"}, "Invalid charger identity"),
        ({"action": "update", "id": "charger\n"}, "Invalid charger identity"),
        ({"action": "remove", "id": "a" * 33}, "Invalid charger identity"),
        ({"action": "remove", "id": "-ab"}, "Invalid charger identity"),
        ({"action": "restart", "id": 7}, "Invalid charger identity"),
        ({"action": "create", "name": "x", "request_id": RID[:23]}, "Invalid add-charger request; refresh and retry"),
        ({"action": "create", "name": "x", "request_id": RID + "8"}, "Invalid add-charger request; refresh and retry"),
        ({"action": "create", "name": "x", "request_id": RID.upper()}, "Invalid add-charger request; refresh and retry"),
        ({"action": "create", "name": "x", "request_id": RID + "\n"}, "Invalid add-charger request; refresh and retry"),
        ({"action": "create", "name": " " + "n" * 49 + " ", "request_id": RID}, "Choose a charger name between 1 and 48 characters"),
        ({"action": "create", "name": "   ", "request_id": RID}, "Choose a charger name between 1 and 48 characters"),
        ({"action": "create", "name": 5, "request_id": RID}, "Choose a charger name between 1 and 48 characters"),
        ({"action": "create", "name": "a\tb", "request_id": RID}, "Charger names cannot contain control characters"),
        ({"action": "create", "name": "a\x7fb", "request_id": RID}, "Charger names cannot contain control characters"),
        ({"action": "restart", "id": "default"}, OWN_PANEL),
        ({"action": "update", "id": "default"}, OWN_PANEL),
        ({"action": "restart", "id": "unmanaged"}, OWN_PANEL),
        ({"action": "restart", "id": "missing"}, "Use this charger's existing installation tools"),
        ({"action": "restart", "id": "wrong-name"}, "Charger identity does not match its directory"),
        ({"action": "restart", "id": "bad-port"}, "Invalid saved charger port"),
        ({"action": "rename", "id": "default", "name": "x"}, "Use this charger's existing installation tools"),
        ({"action": "explode", "id": "unmanaged"}, "Unsupported charger action"),
        ({"id": "x"}, "'action'"),
    ],
)
def test_refusals(root, operation, text):
    named_instance(root, "unmanaged", 8090, managed=False)
    directory, _ = named_instance(root, "wrong-name", 8091)
    record = json.loads(read(os.path.join(directory, "instance.json")))
    record["name"] = "other"
    write(os.path.join(directory, "instance.json"), json.dumps(record))
    directory, _ = named_instance(root, "bad-port", 8092)
    record["name"], record["web_port"] = "bad-port", 1023
    write(os.path.join(directory, "instance.json"), json.dumps(record))
    os.makedirs(os.path.join(root, "corvane-instances", "missing"))
    before = sorted(os.listdir(root))
    assert manage_error(root, operation) == text
    assert sorted(set(os.listdir(root)) - {".manager-runtime-lock"}) == before
    assert calls(root) == []


def test_missing_request_key_and_linked_root(root, tmp_path):
    r = subprocess.run(
        [sys.executable, "-c", MANAGER],
        input=json.dumps({"executable": "x", "operation": {"action": "list"}}).encode(),
        capture_output=True,
    )
    assert (r.returncode, json.loads(r.stdout)) == (1, {"error": "'root'"})
    link = str(tmp_path / "link")
    os.symlink(root, link)
    assert manage_error(link, {"action": "list"}) == "Linked installation directories cannot be managed"
    os.symlink(root, os.path.join(root, "corvane-instances"))
    assert manage_error(root, {"action": "rename", "id": "x", "name": "y"}) == (
        "Linked installation directories cannot be managed"
    )


def test_installer_lock(root):
    named_instance(root, "one", 8090)
    operation = {"action": "rename", "id": "one", "name": "Garage"}
    lock_file = os.path.join(root, ".manager-runtime-lock")
    link = os.path.join(root, ".corvane-install.lock")
    fd = os.open(lock_file, os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        assert manage_error(root, operation) == "Another installer is active; wait and refresh"
        assert manage_ok(root, {"action": "list"})["available"] is True  # list takes no lock
    finally:
        os.close(fd)
    # Another installer's link is respected; a link to our own lock file left behind is not.
    os.symlink("/run/other-installer.lock", link)
    assert manage_error(root, operation) == "Another installer is active; wait and refresh"
    os.unlink(link)
    os.symlink(lock_file, link)
    assert manage_ok(root, operation) == {"ok": True, "restart_required": True}
    assert not os.path.lexists(link)
    assert read(os.path.join(root, "corvane-instances", "one", "gx-display-name.json")) == '"Garage"'


def test_rename_stores_the_trimmed_name_privately(root):
    directory, _ = named_instance(root, "one", 8090, display="Old")
    assert manage_ok(root, {"action": "rename", "id": "one", "name": "  Carport  "}) == {
        "ok": True,
        "restart_required": True,
    }
    path = os.path.join(directory, "gx-display-name.json")
    assert read(path) == '"Carport"'
    assert os.stat(path).st_mode & 0o777 == 0o600
    assert not os.path.exists(os.path.join(directory, ".gx-display-name.json.new"))


def test_list_rows(root):
    named_instance(root, "one", 8090, display="Garage")
    named_instance(root, "broken", 8091, managed=False)
    write(os.path.join(root, "corvane-instances", "broken", "instance.json"), "{")
    write(os.path.join(root, "corvane", "startup-status.json"), json.dumps({"pid": 1, "port": 8443}))
    write(os.path.join(root, "corvane", "uninstall-error.json"), json.dumps({"error": "It failed"}))
    answer = manage_ok(root, {"action": "list"})
    assert answer == {
        "available": True,
        "uninstall_error": "It failed",
        "chargers": [
            {"id": "default", "name": "default", "port": 8443, "state": "Stopped", "version": None,
             "control_panel": "unavailable", "managed": False, "error": None},
            {"id": "broken", "name": "broken", "state": "Unavailable", "managed": False,
             "error": "Use this charger's existing installation tools", "control_panel": "unavailable"},
            {"id": "one", "name": "Garage", "port": 8090, "state": "Stopped", "version": None,
             "control_panel": "unavailable", "managed": True, "error": None},
        ],
    }
    assert "uninstall_error" not in manage_ok(root, {"action": "list"})  # reported once


def load_gx(root):
    manager = load_manager()
    request = {"executable": "x", "operation": {}, "root": root, "transaction_source": TRANSACTION}
    return manager, manager.Gx(request)


BLOCK = "# Corvane instance one autostart begin\n{d}/run.sh &\n# Corvane instance one autostart end\n"


@pytest.mark.parametrize(
    "before, after, mode",
    [
        (None, "#!/bin/sh\n" + BLOCK + "exit 0\n", 0o755),
        ("#!/bin/sh\necho hi\n  exit 0  \necho after\n", "#!/bin/sh\necho hi\n" + BLOCK + "  exit 0  \necho after\n", 0o700),
        ("#!/bin/sh\necho hi", "#!/bin/sh\necho hi\n" + BLOCK, 0o700),
        ("echo hi\nexit 0\n", "#!/bin/sh\necho hi\n" + BLOCK + "exit 0\n", 0o700),
        ("#!/bin/sh\n" + BLOCK + "exit 0\n", "#!/bin/sh\n" + BLOCK + "exit 0\n", 0o700),
    ],
)
def test_autostart_add(root, before, after, mode):
    manager, gx = load_gx(root)
    rc = os.path.join(root, "rc.local")
    d = os.path.join(root, "corvane-instances", "one")
    if before is not None:
        write(rc, before.format(d=d), 0o700)
    gx.add_autostart("one", check=True)
    assert (read(rc) if before is not None else None) == (before.format(d=d) if before is not None else None)
    gx.add_autostart("one")
    assert read(rc) == after.format(d=d)
    assert os.stat(rc).st_mode & 0o777 == mode


def test_autostart_refusals_and_removal(root):
    manager, gx = load_gx(root)
    rc = os.path.join(root, "rc.local")
    d = os.path.join(root, "corvane-instances", "one")
    differs = "#!/bin/sh\n# Corvane instance one autostart begin\n{d}/run.sh --x &\nexit 0\n".format(d=d)
    write(rc, differs, 0o751)
    for call in (gx.add_autostart, gx.remove_autostart):
        with pytest.raises(manager.ManagerError, match="^Existing charger startup entry differs; preserve it$"):
            call("one")
    assert read(rc) == differs
    intact = "#!/bin/sh\n" + BLOCK.format(d=d) + "exit 0\n" + BLOCK.format(d=d)
    write(rc, intact, 0o751)
    gx.remove_autostart("one", check=True)
    assert read(rc) == intact
    gx.remove_autostart("one")
    assert read(rc) == "#!/bin/sh\nexit 0\n" + BLOCK.format(d=d)
    assert os.stat(rc).st_mode & 0o777 == 0o751
    os.unlink(rc)
    gx.remove_autostart("one")
    assert not os.path.exists(rc)
    os.symlink("/etc/hostname", rc)
    for call in (gx.add_autostart, gx.remove_autostart):
        with pytest.raises(manager.ManagerError, match="^Linked GX startup files cannot be changed$"):
            call("one")


def test_remove_of_a_named_instance(root):
    directory, state = named_instance(root, "one", 8090)
    rc = os.path.join(root, "rc.local")
    write(rc, "#!/bin/sh\n" + BLOCK.format(d=directory) + "exit 0\n", 0o755)
    assert manage_ok(root, {"action": "remove", "id": "one"}) == {"ok": True, "removed": "one"}
    assert calls(root) == [directory + " --control-panel disable"]
    assert read(rc) == "#!/bin/sh\nexit 0\n"
    assert not os.path.exists(directory) and not os.path.exists(state)


def test_remove_with_a_hand_edited_block_starts_the_charger_again(root):
    directory, state = named_instance(root, "one", 8090)
    rc = os.path.join(root, "rc.local")
    edited = "#!/bin/sh\n# Corvane instance one autostart begin\n{d}/run.sh --debug &\n# Corvane instance one autostart end\n"
    write(rc, edited.format(d=directory), 0o755)
    assert manage_error(root, {"action": "remove", "id": "one"}) == (
        "Existing charger startup entry differs; preserve it; the charger was started again"
    )
    assert wait_for(lambda: calls(root) == [directory + " "])  # started again, nothing else run
    assert read(rc) == edited.format(d=directory)
    assert os.path.isdir(directory) and os.path.isdir(state)


def test_remove_when_the_control_panel_route_stays(root):
    directory, state = named_instance(root, "one", 8090)
    write(os.path.join(root, "exit--control-panel"), "1")
    assert manage_error(root, {"action": "remove", "id": "one"}) == (
        "Could not remove this charger's VRM Control Panel route; it was started again. Check the GX and retry"
    )
    assert wait_for(lambda: calls(root) == [directory + " --control-panel disable", directory + " "])
    assert os.path.isdir(directory) and os.path.isdir(state)


def test_remove_never_follows_a_linked_state_directory(root, tmp_path):
    directory, state = named_instance(root, "one", 8090)
    outside = str(tmp_path / "outside")
    os.rename(state, outside)
    os.symlink(outside, state)
    assert manage_error(root, {"action": "remove", "id": "one"}) == "Linked management directories cannot be used"
    assert os.path.isfile(os.path.join(outside, "run.py"))


def test_add_reserves_the_first_free_port_and_stops_when_the_program_refuses(root):
    named_instance(root, "one", 8089)
    write(os.path.join(root, "corvane", "startup-status.json"), json.dumps({"pid": 1, "port": 8090}))
    write(os.path.join(root, "exit--init-instance"), "1")
    executable = os.path.join(root, "corvane", "corvane")
    write(executable, stub_program(root), 0o751)
    taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    taken.bind(("0.0.0.0", 8091))
    try:
        text = manage_error(root, {"action": "create", "name": "Garage", "request_id": RID}, executable=executable)
    finally:
        taken.close()
    staging = os.path.join(root, "corvane-manager", "charger-" + RID, "new")
    assert text == "Command '[{p!r}, '--init-instance', 'charger-{r}', '8092']' returned non-zero exit status 1.".format(
        p=os.path.join(staging, "corvane"), r=RID)
    assert calls(root) == [staging + " --init-instance charger-" + RID + " 8092"]
    assert os.stat(os.path.join(staging, "corvane")).st_mode & 0o777 == 0o751
    assert not os.path.exists(os.path.join(root, "corvane-instances", "charger-" + RID))


def test_add_refusals_before_anything_is_started(root, tmp_path):
    directory, _ = named_instance(root, "one", 8089)
    write(os.path.join(directory, "instance.json"), json.dumps({"schema_version": 1, "name": "one", "web_port": 80}))
    operation = {"action": "create", "name": "Garage", "request_id": RID}
    assert manage_error(root, operation) == "Invalid saved charger port"
    shutil.rmtree(directory)
    state = os.path.join(root, "corvane-manager", "charger-" + RID)
    os.makedirs(state)
    os.symlink(str(tmp_path), os.path.join(state, "new"))
    assert manage_error(root, operation) == "Linked staging directory cannot be used"
    # A charger directory left without its management state is not taken over.
    os.makedirs(os.path.join(root, "corvane-instances", "charger-" + RID))
    shutil.rmtree(state)
    assert manage_error(root, operation) == "Charger already exists with different details"
    assert calls(root) == []

"""A charger's life on a GX with the built service as the default program:
create, list, create again, rename, restart, update (and a failed update), remove.
The chargers listen on 0.0.0.0: run inside a private network namespace."""

import json
import os
import shutil
import subprocess

import pytest

from conftest import load_transaction, manage, manage_error, manage_ok, read, sha256, wait_for

RID = "00112233445566778899aabb"
IDENTITY = "charger-" + RID


@pytest.fixture
def gx(root, corvane_bin, tmp_path):
    executable = os.path.join(root, "corvane", "corvane")
    shutil.copy2(corvane_bin, executable)
    yield root, executable
    tx = load_transaction()
    for identity in os.listdir(os.path.join(root, "corvane-instances")) if os.path.isdir(
            os.path.join(root, "corvane-instances")) else []:
        tx.stop(os.path.join(root, "corvane-instances", identity), os.path.join(root, "corvane-manager", identity))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def pid_of(directory):
    return json.loads(read(os.path.join(directory, "startup-status.json")))["pid"]


def charger_row(root, executable):
    rows = manage_ok(root, {"action": "list"}, executable=executable)["chargers"]
    assert [r["id"] for r in rows] == ["default", IDENTITY]
    return rows[1]


def test_charger_life(gx, corvane_bin, tmp_path):
    root, executable = gx
    directory = os.path.join(root, "corvane-instances", IDENTITY)
    state = os.path.join(root, "corvane-manager", IDENTITY)
    rc = os.path.join(root, "rc.local")
    create = {"action": "create", "name": "  Garage ", "request_id": RID}

    row = manage_ok(root, create, executable=executable)
    expected = {"id": IDENTITY, "name": "Garage", "port": 8089, "state": "SetupRequired", "managed": True,
                "error": None, "control_panel": "unavailable"}
    assert {k: row[k] for k in expected} == expected
    assert isinstance(row["version"], str) and row["version"]
    record = json.loads(read(os.path.join(directory, "instance.json")))
    assert (record["name"], record["web_port"]) == (IDENTITY, 8089)
    assert not os.path.exists(os.path.join(state, "new"))
    assert os.stat(state).st_mode & 0o777 == 0o700
    assert read(os.path.join(directory, "run.sh")) == "#!/bin/sh\nexec python3 " + state + "/run.py\n"
    assert os.stat(os.path.join(directory, "run.sh")).st_mode & 0o777 == 0o755
    block = ("# Corvane instance {i} autostart begin\n{d}/run.sh &\n# Corvane instance {i} autostart end\n"
             .format(i=IDENTITY, d=directory))
    assert read(rc) == "#!/bin/sh\n" + block + "exit 0\n"
    assert os.stat(rc).st_mode & 0o777 == 0o755

    listed = charger_row(root, executable)
    assert listed == row

    # A repeated add with the same details changes nothing; other details are refused.
    first_pid = pid_of(directory)
    assert manage_ok(root, create, executable=executable) == row
    assert pid_of(directory) == first_pid
    assert read(rc) == "#!/bin/sh\n" + block + "exit 0\n"
    other = dict(create, name="Carport")
    assert manage_error(root, other, executable=executable) == "Charger already exists with different details"

    assert manage_ok(root, {"action": "rename", "id": IDENTITY, "name": "Carport"}, executable=executable) == {
        "ok": True, "restart_required": True}
    assert charger_row(root, executable)["name"] == "Carport"

    # The health request trusts the charger's own certificate only.
    certificate = os.path.join(directory, "tls", "certificate.der")
    own = read_bytes(certificate)
    stranger = str(tmp_path / "stranger.der")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(tmp_path / "key.pem"),
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-days", "2",
                    "-outform", "DER", "-out", stranger], check=True, capture_output=True, timeout=60)
    shutil.copy(stranger, certificate)
    refused = charger_row(root, executable)
    assert (refused["state"], refused["managed"]) == ("Unavailable", False)
    assert "CERTIFICATE_VERIFY_FAILED" in refused["error"]
    with open(certificate, "wb") as f:
        f.write(own)

    assert manage_ok(root, {"action": "restart", "id": IDENTITY}, executable=executable) == {"ok": True}
    second_pid = pid_of(directory)
    assert second_pid != first_pid
    # A start from a saved file runs the driver until the password's hash is
    # checked: the built-in password then turns it into first-run setup.
    assert wait_for(lambda: charger_row(root, executable)["state"] == "SetupRequired", 90)

    # An update whose new program cannot be copied puts the backup back and starts the charger again.
    code, answer = manage(root, {"action": "update", "id": IDENTITY}, executable=os.path.join(root, "missing"))
    assert code == 1 and "No such file or directory" in answer["error"]
    assert sorted(os.listdir(os.path.join(state, "previous"))) == ["failed", "rolled-back"]
    assert wait_for(lambda: charger_row(root, executable)["state"] == "SetupRequired", 90)
    assert read(os.path.join(directory, "gx-display-name.json")) == '"Carport"'

    assert manage_ok(root, {"action": "update", "id": IDENTITY}, executable=executable) == {"ok": True}
    assert sorted(os.listdir(os.path.join(state, "previous"))) == ["before", "prepared"]
    assert sha256(os.path.join(directory, "corvane")) == sha256(executable)
    assert wait_for(lambda: charger_row(root, executable)["state"] == "SetupRequired", 90)
    assert json.loads(read(os.path.join(state, "running-check.json")))[-1] == sha256(executable)

    running_pid = pid_of(directory)
    assert manage_ok(root, {"action": "remove", "id": IDENTITY}, executable=executable) == {
        "ok": True, "removed": IDENTITY}
    assert not os.path.exists(directory) and not os.path.exists(state)
    assert not os.path.exists("/proc/%d" % running_pid) or "Z" in read("/proc/%d/stat" % running_pid).split(")")[-1][:3]
    assert read(rc) == "#!/bin/sh\nexit 0\n"
    assert manage_ok(root, {"action": "list"}, executable=executable)["chargers"][0]["id"] == "default"

"""Uninstall of the default deployment, from the command line and detached from
the web, with a stub "corvane" that records its arguments and exits as told."""

import json
import os
import signal
import subprocess

import pytest

from conftest import calls, manage, manage_error, manage_ok, named_instance, read, stub_program, wait_for, write

BLOCK = "# Corvane autostart begin\n{d}/run.sh &\n# Corvane autostart end\n"


@pytest.fixture
def gx(root):
    """A default deployment with its program, launcher, USB runtime, state directory and log."""
    d = os.path.join(root, "corvane")
    write(os.path.join(d, "corvane"), stub_program(root), 0o755)
    write(os.path.join(d, "run.sh"), '#!/bin/sh\necho "run.sh $CORVANE_DATA_DIR" >> "{r}/calls.log"\n'.format(r=root), 0o755)
    write(os.path.join(root, "corvane-usb", "runtime.sh"), "#!/bin/sh\n", 0o755)
    write(os.path.join(root, "corvane-manager", "default", "x"), "")
    write(os.path.join(root, "corvane.log"), "log\n")
    write(os.path.join(root, "rc.local"), "#!/bin/sh\n" + BLOCK.format(d=d) + "exit 0\n", 0o750)
    return root


def snapshot(root):
    found = []
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            if not name.startswith(".") and name != "calls.log":
                found.append((path, read(path) if os.path.isfile(path) else None))
    return sorted(found)


@pytest.mark.parametrize(
    "spoil, text",
    [
        (lambda r: named_instance(r, "one", 8090), "Remove the other chargers on this GX first"),
        ("link-default", "Corvane is not installed in its standard GX directory"),
        ("link-usb", "Corvane is not installed in its standard GX directory"),
        ("link-rc", "Linked GX startup files cannot be changed"),
        ("edited", "The GX startup file has a Corvane entry that was changed by hand; remove it first"),
        ("edited-usb", "The GX startup file has a Corvane entry that was changed by hand; remove it first"),
    ],
)
@pytest.mark.parametrize("action", [{"action": "uninstall"}, {"action": "remove", "id": "default"}])
def test_refusals_change_nothing(gx, tmp_path, spoil, text, action):
    d = os.path.join(gx, "corvane")
    if spoil == "link-default":
        os.rename(d, str(tmp_path / "moved"))
        os.symlink(str(tmp_path / "moved"), d)
    elif spoil == "link-usb":
        os.rename(os.path.join(gx, "corvane-usb"), str(tmp_path / "usb"))
        os.symlink(str(tmp_path / "usb"), os.path.join(gx, "corvane-usb"))
    elif spoil == "link-rc":
        os.rename(os.path.join(gx, "rc.local"), str(tmp_path / "rc"))
        os.symlink(str(tmp_path / "rc"), os.path.join(gx, "rc.local"))
    elif spoil == "edited":
        write(os.path.join(gx, "rc.local"), "#!/bin/sh\n" + BLOCK.format(d=d) + d + "/corvane --debug &\nexit 0\n")
    elif spoil == "edited-usb":
        write(os.path.join(gx, "rc.local"), "#!/bin/sh\n" + gx + "/corvane-usb/runtime.sh\n")
    else:
        spoil(gx)
    before = snapshot(gx)
    assert manage_error(gx, action) == text
    assert snapshot(gx) == before
    assert calls(gx) == []


def test_completed_uninstall(gx):
    d = os.path.join(gx, "corvane")
    u = os.path.join(gx, "corvane-usb")
    rc = os.path.join(gx, "rc.local")
    write(
        rc,
        "#!/bin/sh\n"
        + BLOCK.format(d=d)
        + "# Corvane USB autostart\n('" + u + "/runtime.sh' </dev/null >/dev/null 2>&1 &)\n"
        + "cd " + d + " && ./corvane &\n"
        + d + "/corvane >> " + gx + "/corvane.log 2>&1 &\n"
        + gx + "/corvane-instances/x/run.sh &\n"
        + gx + "/corvane-other/run.sh &\n"
        + BLOCK.format(d=d)
        + "exit 0\n",
        0o751,
    )
    os.makedirs(os.path.join(gx, "corvane-instances"))
    write(os.path.join(gx, "exit--release-gx-modbus"), "1")
    # A running launcher of the deployment and its child are stopped first.
    write(os.path.join(u, "runtime.sh"), "#!/bin/sh\nsleep 1000\n", 0o755)
    launcher = subprocess.Popen(["/bin/sh", os.path.join(u, "runtime.sh")])
    try:
        answer = manage_ok(gx, {"action": "uninstall"})
        assert answer == {"ok": True, "removed": "default", "modbus_released": False}
        assert launcher.wait(timeout=5) == -signal.SIGTERM
    finally:
        launcher.kill()
        launcher.wait()
    assert calls(gx) == [d + " --control-panel disable", d + " --release-gx-modbus"]
    assert read(rc) == (
        "#!/bin/sh\n" + gx + "/corvane-instances/x/run.sh &\n" + gx + "/corvane-other/run.sh &\nexit 0\n"
    )
    assert os.stat(rc).st_mode & 0o777 == 0o751
    assert sorted(os.listdir(gx)) == [".manager-runtime-lock", "calls.log", "exit--release-gx-modbus", "rc.local"]


def test_uninstall_without_a_startup_file_reports_the_released_registration(gx):
    os.unlink(os.path.join(gx, "rc.local"))
    assert manage_ok(gx, {"action": "uninstall"}) == {"ok": True, "removed": "default", "modbus_released": True}
    assert not os.path.exists(os.path.join(gx, "corvane"))


@pytest.mark.parametrize("marker_before", [False, True])
def test_failed_control_panel_command_starts_the_deployment_again(gx, marker_before):
    d = os.path.join(gx, "corvane")
    marker = os.path.join(d, "gx-management.disabled")
    if marker_before:
        write(marker, "disabled\n")
    write(os.path.join(gx, "exit--control-panel"), "1")
    before = snapshot(gx)
    assert manage_error(gx, {"action": "uninstall"}) == (
        "The VRM Control Panel route could not be removed, so Corvane was started again. Check the GX and retry"
    )
    assert os.path.exists(marker) == marker_before
    assert wait_for(lambda: calls(gx) == [d + " --control-panel disable", "run.sh " + d])
    assert snapshot(gx) == before


def test_recovery_starts_the_program_without_a_launcher_or_says_it_could_not(gx):
    d = os.path.join(gx, "corvane")
    os.unlink(os.path.join(d, "run.sh"))
    write(os.path.join(gx, "exit--control-panel"), "1")
    assert manage_error(gx, {"action": "uninstall"}) == (
        "The VRM Control Panel route could not be removed, so Corvane was started again. Check the GX and retry"
    )
    assert wait_for(lambda: calls(gx) == [d + " --control-panel disable", d + " "])
    os.chmod(os.path.join(d, "corvane"), 0o644)
    assert manage_error(gx, {"action": "uninstall"}) == (
        "The VRM Control Panel route could not be removed. Corvane could not be started again; restart the GX"
    )
    assert os.path.isdir(d)


def test_web_remove_of_default_detaches_and_completes(gx):
    answer = manage_ok(gx, {"action": "remove", "id": "default"})
    assert answer == {"ok": True, "uninstalling": True}
    assert wait_for(lambda: not os.path.exists(os.path.join(gx, "corvane")), 60)
    assert calls(gx) == [os.path.join(gx, "corvane") + " --control-panel disable",
                         os.path.join(gx, "corvane") + " --release-gx-modbus"]
    assert read(os.path.join(gx, "rc.local")) == "#!/bin/sh\nexit 0\n"


def test_web_remove_of_default_reports_a_failure_in_the_next_list(gx):
    write(os.path.join(gx, "exit--control-panel"), "1")
    assert manage_ok(gx, {"action": "remove", "id": "default"}) == {"ok": True, "uninstalling": True}
    report = os.path.join(gx, "corvane", "uninstall-error.json")
    assert wait_for(lambda: os.path.exists(report), 60)
    text = "The VRM Control Panel route could not be removed, so Corvane was started again. Check the GX and retry"
    assert json.loads(read(report)) == {"error": text}
    assert os.stat(report).st_mode & 0o777 == 0o600
    assert manage_ok(gx, {"action": "list"})["uninstall_error"] == text
    assert "uninstall_error" not in manage_ok(gx, {"action": "list"})

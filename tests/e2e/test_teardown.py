"""The black-box fixtures' teardown sees a program that died after the
test's last check: such a test fails, one that stopped or awaited its
program itself does not, and every program is stopped either way. The stop
itself is checked too: a program that crashes or exits with a status of its
own when stopped, or does not end, fails its test. A
program that a ctest variable names but that is missing fails its test too,
where one unnamed and not built is skipped. Run on a small test file of its
own through pytest, with the fixtures of this folder and /bin/sh as the
program."""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CASES = '''
import os
import signal
import subprocess

import pytest

from conftest import Sim, end_program, program_from, wait_until


def zombie(proc):
    """Whether `proc` has ended, without reading its exit status."""
    with open(f"/proc/{proc.pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "Z"


def running(proc):
    """`proc`, noted for the check that nothing is left running."""
    with open(os.environ["TEARDOWN_PIDS"], "a") as f:
        f.write(f"{proc.pid}\\n")
    return proc


def test_exits_after_the_last_check(corvane):
    proc = corvane.start("-c", "echo about to end; exit 3")
    assert proc.stdout.readline() == "about to end\\n"
    wait_until(lambda: zombie(proc), 30, "the end")


def test_crashes_after_the_last_check(corvane):
    proc = corvane.start("-c", "kill -SEGV $$")
    wait_until(lambda: zombie(proc), 30, "the end")


def test_one_of_two_ends(corvane):
    running(corvane.start("-c", "exec sleep 600"))
    proc, lines = corvane.start_collecting("-c", "echo last words; exit 4")
    wait_until(lambda: zombie(proc) and lines, 30, "the end")


def test_waited_for_its_end(corvane):
    proc = corvane.start("-c", "exit 3")
    assert proc.wait(timeout=30) == 3


def test_stopped_by_the_test(corvane):
    proc = corvane.start("-c", "exec sleep 600")
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=30) == -signal.SIGTERM


def test_still_running(corvane):
    running(corvane.start("-c", "exec sleep 600"))


def test_simulator_ends_after_the_last_check(sims, tmp_path):
    script = tmp_path / "sim.sh"
    script.write_text("#!/bin/sh\\necho listening 1\\nexit 0\\n")
    script.chmod(0o755)
    os.environ["TEARDOWN_SIM"] = str(script)
    sim = sims(lambda: Sim("TEARDOWN_SIM"))
    wait_until(lambda: zombie(sim.proc), 30, "the end")


def test_a_running_program_is_stopped():
    proc = subprocess.Popen(["sleep", "600"])
    assert end_program(proc, "sleep") is None
    assert proc.returncode == -signal.SIGTERM


def test_crashes_when_stopped(corvane):
    proc = corvane.start("-c", "trap 'echo going down; kill -SEGV $$' TERM; echo ready; while :; do sleep 0.1; done")
    assert proc.stdout.readline() == "ready\\n"


LOOP = "echo ready; while :; do sleep 0.1; done"


# A shell runs its trap once the loop's sleep has ended, which a loaded
# machine may put off for seconds: only the program that never ends is given
# a short limit.
@pytest.mark.parametrize("script, stop, limit, complaint", [
    ("echo ready; exec sleep 600", "kill", 30, None),
    ("trap 'exit 0' TERM; " + LOOP, None, 30, None),
    ("trap 'echo going down; exit 3' TERM; " + LOOP, None, 30,
     "ended with exit status 3 when stopped; its last output:\\ngoing down"),
    ("trap '' TERM; echo ready; exec sleep 600", None, 1, "did not end within 1 s of being stopped, and was killed"),
], ids=["killed", "exits-0", "exits-3", "hangs"])
def test_a_stop(script, stop, limit, complaint):
    proc = subprocess.Popen(["sh", "-c", script], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "ready\\n"
    said = end_program(proc, "sh", lambda: proc.stdout.read(), stop=proc.kill if stop else None, timeout=limit)
    assert (said is None) if complaint is None else (complaint in said), said
    assert proc.returncode is not None


def test_a_named_program_that_is_missing(monkeypatch):
    monkeypatch.setenv("TEARDOWN_TOOL", "/nonexistent/tool")
    program_from("TEARDOWN_TOOL", "/bin/sh")


def test_a_named_program(monkeypatch):
    monkeypatch.setenv("TEARDOWN_TOOL", "/bin/sh")
    assert program_from("TEARDOWN_TOOL", "/nonexistent/tool") == "/bin/sh"


def test_an_unnamed_program_that_is_not_built(monkeypatch):
    monkeypatch.delenv("TEARDOWN_TOOL", raising=False)
    program_from("TEARDOWN_TOOL", "/nonexistent/tool")
'''


def test_a_program_found_dead_at_teardown_fails_its_test(tmp_path):
    shutil.copy(os.path.join(HERE, "conftest.py"), tmp_path / "conftest.py")
    (tmp_path / "test_cases.py").write_text(CASES)
    pids = tmp_path / "pids"
    pids.write_text("")
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rA", "-p", "no:cacheprovider",
                          f"--basetemp={tmp_path / 'inner'}", str(tmp_path / "test_cases.py"),
                          "--corvane-bin=/bin/sh"], capture_output=True, text=True, timeout=300, cwd=tmp_path,
                         env=dict(os.environ, TEARDOWN_PIDS=str(pids)))
    out = run.stdout + run.stderr
    assert run.returncode == 1, out
    summary = {}
    for line in out.splitlines():
        word, _, rest = line.partition(" ")
        if word in ("PASSED", "FAILED", "ERROR") and "::" in rest:
            summary.setdefault(rest.split("::")[1].split(" ")[0], set()).add(word)
    assert summary == {
        "test_exits_after_the_last_check": {"PASSED", "ERROR"},
        "test_crashes_after_the_last_check": {"PASSED", "ERROR"},
        "test_one_of_two_ends": {"PASSED", "ERROR"},
        "test_waited_for_its_end": {"PASSED"},
        "test_stopped_by_the_test": {"PASSED"},
        "test_still_running": {"PASSED"},
        "test_simulator_ends_after_the_last_check": {"PASSED", "ERROR"},
        "test_a_running_program_is_stopped": {"PASSED"},
        "test_crashes_when_stopped": {"PASSED", "ERROR"},
        "test_a_stop[killed]": {"PASSED"},
        "test_a_stop[exits-0]": {"PASSED"},
        "test_a_stop[exits-3]": {"PASSED"},
        "test_a_stop[hangs]": {"PASSED"},
        "test_a_named_program_that_is_missing": {"FAILED"},
        "test_a_named_program": {"PASSED"},
    }, out
    # What the failures say: the program, how it ended, its last output.
    assert "sh -c echo about to end; exit 3 (pid " in out, out
    assert "ended by itself (exit status 3) before the test stopped it" in out, out
    assert "ended by itself (signal 11 (SIGSEGV))" in out, out
    assert "ended by itself (exit status 4) before the test stopped it; its last output:\nlast words" in out, out
    assert "the simulator sim.sh (pid " in out, out
    assert "ended with signal 11 (SIGSEGV) when stopped; its last output:\ngoing down" in out, out
    assert "TEARDOWN_TOOL names /nonexistent/tool, which is missing or cannot run" in out, out
    assert "SKIPPED [1] " in out and "TEARDOWN_TOOL is not set and /nonexistent/tool is not built" in out, out
    # Nothing is left running: the program beside the one that ended was
    # stopped before the test failed.
    for pid in pids.read_text().split():
        assert not os.path.exists(f"/proc/{pid}"), f"{pid} still runs"

"""The process frame: exit statuses, the error report, the worker override,
the descriptors its children could inherit."""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import time

import pytest

from conftest import free_port, password_hash, stop_program, unread_output


def test_version_succeeds(corvane):
    r = corvane.run("--version")
    assert r.returncode == 0
    assert r.stdout == "corvane 0.66.107\n"
    assert r.stderr == ""


def test_failing_main_body_reports_the_error_and_exits_1(corvane, tmp_path):
    blocker = tmp_path / "not-a-dir"
    blocker.write_text("x")
    r = corvane.run(CORVANE_DATA_DIR=str(blocker / "data"))
    assert r.returncode == 1
    assert r.stdout == ""
    # A start-up failure is the bootstrap's error as it displays, without causes.
    assert r.stderr == "Error: I/O error: Not a directory (os error 20)\n"


def test_command_line_error_exits_2_with_usage(corvane):
    r = corvane.run("--bogus")
    assert r.returncode == 2
    assert r.stderr.startswith("Error: unknown argument: --bogus\n\nUsage: corvane [OPTIONS]\n")
    assert r.stderr.endswith("edited via the Web UI.\n")


def test_bad_worker_count_stops_before_anything_runs(corvane):
    for value in ("0", "many", ""):
        r = corvane.run("--version", CORVANE_WORKER_THREADS=value)
        assert r.returncode != 0, value
        assert "CORVANE_WORKER_THREADS" in r.stderr
        assert r.stdout == ""


def test_service_runs_on_a_private_data_dir_until_signalled(corvane):
    proc = corvane.start(CORVANE_WORKER_THREADS="2")
    corvane.wait_for_output(proc, "Corvane Driver starting up")
    mode = stat.S_IMODE(os.stat(corvane.data_dir).st_mode)
    assert mode == 0o700
    # The supervisor's SIGTERM stops it in order, with status 0.
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=10) == 0
    assert "Shutdown signal received" in proc.stdout.read()


def test_closed_standard_streams_do_not_break_the_process(corvane_bin, tmp_path):
    import subprocess

    r = subprocess.run(
        ["/bin/sh", "-c", f'"{corvane_bin}" --version >&- 2>&-; echo $?'],
        capture_output=True,
        text=True,
        env={"CORVANE_DATA_DIR": str(tmp_path), "ASAN_OPTIONS": "detect_leaks=0"},
        timeout=30,
    )
    assert r.stdout.strip() == "0"


def test_accepted_connections_are_close_on_exec_from_their_accept(corvane, tmp_path):
    """A child that the service starts (a GX script, an nginx reload) must
    not inherit a client's connection: every accept of the web server and of
    the EVCS Modbus server asks for close-on-exec itself (accept4 with
    SOCK_CLOEXEC), so that no fork in between can catch the descriptor
    before a later fcntl would have marked it. Seen through strace."""
    strace = shutil.which("strace")
    if not strace:
        pytest.skip("strace is not installed")
    web, modbus = free_port(), free_port()
    os.makedirs(corvane.data_dir, exist_ok=True)
    with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
        f.write("charger_integration:\n  type: dummy\n"
                f"web:\n  host: 127.0.0.1\n  port: {web}\n  auth_enabled: true\n  username: admin\n"
                f"  password: {password_hash('pw')}\n"
                f"modbus_server:\n  enabled: true\n  host: 127.0.0.1\n  port: {modbus}\n  unit_id: 1\n")
    # One file per thread (-ff): with one file for all, a call that another
    # thread interrupts is split into an "<unfinished ...>" line and its
    # "resumed" line, and its flags stand in the second.
    trace = tmp_path / "accepts.trace"
    proc = subprocess.Popen([strace, "-ff", "-qq", "-e", "trace=accept,accept4", "-o", str(trace), corvane.binary],
                            env=corvane.env(CORVANE_WORKER_THREADS="2"), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        served = {web: False, modbus: False}
        deadline = time.monotonic() + 90
        while not all(served.values()):
            assert proc.poll() is None, proc.stdout.read()
            assert time.monotonic() < deadline, f"not served: {served}"
            for port in served:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                        # Plain HTTP on the web port is answered and closed; a
                        # Modbus read of register 5000 is answered.
                        s.sendall(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n" if port == web else
                                  b"\x00\x01\x00\x00\x00\x06\x01\x03\x13\x88\x00\x01")
                        served[port] = s.recv(64) != b""
                except OSError:
                    time.sleep(0.2)
    finally:
        def stop():
            # The service itself, strace's child, is ended; strace ends with it.
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                for child in f.read().split():
                    os.kill(int(child), signal.SIGTERM)

        try:
            stop_program(proc, "the service under strace", lambda: unread_output(proc), stop=stop, timeout=30)
        finally:
            proc.stdout.close()
    calls = [line for each in sorted(tmp_path.glob("accepts.trace.*")) for line in each.read_text().splitlines()
             if re.search(r"\baccept4?\(", line)]
    accepted = [line for line in calls if not re.search(r"= -1 E", line)]
    assert len(accepted) >= 2, calls
    without = [line for line in accepted if "SOCK_CLOEXEC" not in line]
    assert not without, without

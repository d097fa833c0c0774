"""The process frame: exit statuses, the error report, the worker override."""

import os
import signal
import stat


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
    # The service installs no handler: the supervisor's signal ends it.
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=10) == -signal.SIGTERM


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

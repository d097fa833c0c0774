"""Logging of the running service: the dated log file in the data directory,
the console lines, console-only mode and colour."""

import datetime
import os
import re
import time

# 2024-05-01T10:00:00.123456Z  INFO corvane::logging: message
TEXT_LINE = re.compile(
    r"^(\d{4}-\d{2}-\d{2})T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (corvane[\w:]*): (.*)$"
)


def utc_today():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")


def wait_for_file_lines(path, count, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            if len(lines) >= count:
                return lines
        time.sleep(0.05)
    raise AssertionError(f"{path} did not get {count} lines")


def test_service_writes_dated_log_file_in_the_data_directory(corvane):
    before = utc_today()
    proc = corvane.start()
    console = corvane.wait_for_output(proc, "Corvane Driver starting up")
    after = utc_today()
    assert TEXT_LINE.match(console.rstrip("\n"))

    names = [n for n in os.listdir(corvane.data_dir) if n.endswith(".log")]
    assert len(names) == 1
    assert names[0] in (f"corvane.{before}.log", f"corvane.{after}.log")

    lines = wait_for_file_lines(os.path.join(corvane.data_dir, names[0]), 2)
    first, second = (TEXT_LINE.match(line) for line in lines[:2])
    assert first and second, lines
    assert names[0] == f"corvane.{first.group(1)}.log"
    assert first.group(2, 3) == (" INFO", "corvane::logging")
    assert first.group(4) == (
        "Logging initialized - console_level: Level(Info), file_level: Level(Info), "
        f"capture_level: Level(Info), file: {corvane.data_dir}/corvane.log"
    )
    # The driver construction sets logging up; what the start-up logged
    # before follows the summary.
    assert second.group(2, 3, 4) == (" INFO", "corvane::bootstrap", f"DataStore initialized path={corvane.data_dir}")


def test_disabled_file_log_keeps_the_console_only(corvane):
    proc = corvane.start(CORVANE_DISABLE_FILE_LOG="")
    summary = corvane.wait_for_output(proc, "Logging initialized")
    assert summary.rstrip("\n").endswith(
        "Logging initialized - console_level: Level(Info), capture_level: Level(Info), console-only"
    )
    corvane.wait_for_output(proc, "Corvane Driver starting up")
    assert not [n for n in os.listdir(corvane.data_dir) if n.endswith(".log")]


def test_console_lines_are_coloured_unless_no_color_is_set(corvane):
    proc = corvane.start(NO_COLOR="")
    line = corvane.wait_for_output(proc, "Corvane Driver starting up")
    assert line.startswith("\x1b[2m")
    assert "\x1b[32m INFO\x1b[0m" in line

"""Update backup and recovery transaction of one Corvane deployment on a GX.

Keeps a durable snapshot of an installation directory I in a private state
directory S before its program is replaced, puts it back when the change did
not complete, and finds, stops and checks the deployment's processes.

Loaded as a module by the instance manager and by each instance's "run.py";
also a command-line tool:

    transaction.py autostart RC I S | ready FILE X | running I S EXPECTED
                 | stop I S | backup I S | restore I S | commit I S

Standard library only; keep the syntax within reach of older GX interpreters.
"""

import fcntl
import hashlib
import ipaddress
import json
import os
import shutil
import signal
import stat
import sys
import time

PROGRAM = "corvane"


def _fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _fsync_file(path):
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _is_real_dir(path):
    try:
        return stat.S_ISDIR(os.lstat(path).st_mode)
    except OSError:
        return False


def _remove(path):
    """Removes a file, a link or a real directory tree; never follows a link."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(st.st_mode):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def _write_private(path, data, mode=0o600):
    directory, name = os.path.split(path)
    temp = os.path.join(directory, "." + name + ".new")
    _remove(temp)
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
    try:
        os.fchmod(fd, mode)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temp, path)
    _fsync_dir(directory or ".")


def sync_tree(directory):
    """Makes a directory tree durable; links and special files are refused."""
    if not _is_real_dir(directory):
        raise RuntimeError("Unsupported deployment directory")
    for entry in sorted(os.listdir(directory)):
        path = os.path.join(directory, entry)
        st = os.lstat(path)
        if stat.S_ISDIR(st.st_mode):
            sync_tree(path)
        elif stat.S_ISLNK(st.st_mode) and os.path.isdir(path):
            raise RuntimeError("Unsupported deployment directory")
        elif not stat.S_ISREG(st.st_mode):
            raise RuntimeError("Unsupported deployment file")
        else:
            _fsync_file(path)
    _fsync_dir(directory)


def backup(install, state):
    """Takes a complete, durable snapshot of the installation."""
    pending = os.path.join(state, "transaction")
    if os.path.lexists(pending):
        raise RuntimeError("Previous transaction needs recovery")
    building = os.path.join(state, "transaction.new")
    _remove(building)
    os.mkdir(building, 0o700)
    os.chmod(building, 0o700)
    if os.path.islink(install):
        raise RuntimeError("Installation is a symlink")
    before = os.path.join(building, "before")
    if os.path.lexists(install):
        shutil.copytree(install, before, symlinks=True)
    else:
        os.mkdir(before, 0o700)
        os.chmod(before, 0o700)
    fd = os.open(os.path.join(building, "prepared"), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    os.close(fd)
    sync_tree(building)
    os.rename(building, pending)
    _fsync_dir(state)
    os.sync()


def restore(install, state):
    """Puts a pending snapshot back, then commits; safe to repeat after an interruption."""
    pending = os.path.join(state, "transaction")
    if not os.path.lexists(pending):
        return
    prepared = os.path.join(pending, "prepared")
    restoring = os.path.join(pending, "restoring")
    rolled_back = os.path.join(pending, "rolled-back")
    if not os.path.lexists(restoring) and not os.path.lexists(rolled_back):
        os.rename(prepared, restoring)
        _fsync_dir(pending)
    before = os.path.join(pending, "before")
    parent = os.path.dirname(install) or "."
    if os.path.lexists(before):
        if os.path.lexists(install):
            failed = os.path.join(pending, "failed")
            if os.path.lexists(failed):
                raise RuntimeError("Ambiguous recovery directories")
            os.rename(install, failed)
            _fsync_dir(pending)
            _fsync_dir(parent)
        os.rename(before, install)
        _fsync_dir(parent)
        _fsync_dir(pending)
    elif not _is_real_dir(install):
        raise RuntimeError("Restored deployment is missing")
    if os.path.lexists(restoring):
        os.rename(restoring, rolled_back)
    _fsync_dir(pending)
    commit(state)


def commit(state):
    """Finishes the pending transaction; it is kept as "previous" until the next one finishes."""
    pending = os.path.join(state, "transaction")
    if not os.path.lexists(pending):
        return
    _remove(os.path.join(state, "previous"))
    os.rename(pending, os.path.join(state, "previous"))
    _fsync_dir(state)


def _scripts(install, state):
    runtime_dir = state if state else os.path.join(os.path.dirname(install), "corvane-usb")
    return (
        os.path.join(install, "run.sh"),
        os.path.join(install, "update-watchdog.sh"),
        os.path.join(runtime_dir, "runtime.sh"),
    )


def _read_stat(pid):
    """(state letter, parent pid) from /proc/pid/stat."""
    with open("/proc/" + pid + "/stat", "rb") as f:
        text = f.read().decode("utf-8", "replace")
    fields = text[text.rindex(")") + 1:].split()
    return fields[0], int(fields[1])


def deployment_pids(install, state, keep=()):
    """Process ids of the deployment (its program, its scripts and their descendants), except keep."""
    program = os.path.join(install, PROGRAM)
    scripts = _scripts(install, state)
    parents = {}
    matched = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            letter, ppid = _read_stat(entry)
            if letter in ("Z", "X"):
                continue
            try:
                exe = os.readlink("/proc/" + entry + "/exe")
            except OSError:
                exe = ""
            if exe.endswith(" (deleted)"):
                exe = exe[: -len(" (deleted)")]
            with open("/proc/" + entry + "/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except (OSError, ValueError, IndexError):
            continue
        pid = int(entry)
        parents[pid] = ppid
        words = [a.decode("utf-8", "surrogateescape") for a in args[1:3]]
        if exe == program or any(w in scripts for w in words):
            matched.add(pid)
    grown = True
    while grown:
        grown = False
        for pid, ppid in parents.items():
            if ppid in matched and pid not in matched:
                matched.add(pid)
                grown = True
    keep = set(keep)
    return sorted(p for p in matched if p not in keep)


def stop(install, state, keep=()):
    """Ends the deployment's processes: SIGTERM for 7.5 s, then SIGKILL; fails after 10 s."""
    for attempt in range(1, 101):
        pids = deployment_pids(install, state, keep)
        if not pids:
            return
        sig = signal.SIGTERM if attempt <= 75 else signal.SIGKILL
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    if deployment_pids(install, state, keep):
        raise RuntimeError("Runtime did not stop")


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            digest.update(block)
    return digest.hexdigest()


def running(install, state, expected):
    """(port, host) of the deployment's running program, checked against its expected SHA-256 digest."""
    with open(os.path.join(install, "startup-status.json"), "rb") as f:
        record = json.loads(f.read().decode("utf-8"))
    if not isinstance(record, dict):
        raise RuntimeError("Invalid startup record")
    pid = record.get("pid")
    port = record.get("port")
    if not _is_int(pid) or pid <= 0 or not _is_int(port) or not 1 <= port <= 65535:
        raise RuntimeError("Invalid startup record")
    host = ipaddress.ip_address(str(record.get("host", "127.0.0.1")))
    if host.is_unspecified:
        host = ipaddress.ip_address("::1" if host.version == 6 else "127.0.0.1")
    exe = "/proc/%d/exe" % pid
    running_file = os.stat(exe)
    program_file = os.stat(os.path.join(install, PROGRAM))
    if (running_file.st_dev, running_file.st_ino) != (program_file.st_dev, program_file.st_ino):
        raise RuntimeError("Previous process is still running")
    identity = [
        pid,
        running_file.st_dev,
        running_file.st_ino,
        running_file.st_size,
        running_file.st_mtime_ns,
        running_file.st_ctime_ns,
        expected,
    ]
    cache = os.path.join(state, "running-check.json")
    try:
        with open(cache, "rb") as f:
            cached = json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError):
        cached = None
    if cached != identity:
        if _file_digest(exe) != expected:
            raise RuntimeError("Unexpected running binary")
        _write_private(cache, json.dumps(identity).encode("utf-8"))
    text = str(host)
    if host.version == 6:
        text = "[" + text + "]"
    return port, text


def autostart(rc, install, state):
    """Points the USB autostart line of the GX start-up file at the state directory's runtime."""
    old_line = "('" + install + "/run.sh' </dev/null >/dev/null 2>&1 &)"
    new_line = "('" + state + "/runtime.sh' </dev/null >/dev/null 2>&1 &)"
    with open(rc, "rb") as f:
        text = f.read().decode("utf-8")
    lines = text.split("\n")
    if lines.count(old_line) != 1:
        raise RuntimeError("Unrecognized autostart stanza")
    lines[lines.index(old_line)] = new_line
    temp = os.path.join(state, "rc.local.new")
    _remove(temp)
    original = os.stat(rc)
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        view = memoryview("\n".join(lines).encode("utf-8"))
        while view:
            view = view[os.write(fd, view):]
        os.fchown(fd, original.st_uid, original.st_gid)
        os.fchmod(fd, stat.S_IMODE(original.st_mode))
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temp, rc)
    os.sync()


def _ancestors_and_self():
    keep = set()
    pid = os.getpid()
    while pid > 1 and pid not in keep:
        keep.add(pid)
        try:
            pid = _read_stat(str(pid))[1]
        except (OSError, ValueError, IndexError):
            break
    return keep


def _ready(path):
    with open(path, "rb") as f:
        health = json.loads(f.read().decode("utf-8"))
    if not isinstance(health, dict):
        raise ValueError("not a health answer")
    state = health.get("driver_state")
    if state in ("SetupRequired", "ConfigRecovery") or (state == "Running" and health.get("ready") is True):
        return state
    raise ValueError("not ready")


def _locked(action, install, state):
    fd = os.open(os.path.join(state, "transaction.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        if action == "backup":
            backup(install, state)
        elif action == "restore":
            restore(install, state)
        else:
            commit(state)
    finally:
        os.close(fd)


def main(argv):
    if len(argv) == 3:
        action, first, second = argv
        if action == "ready":
            print(_ready(first))
        elif action == "stop":
            stop(first, second, _ancestors_and_self())
        elif action in ("backup", "restore", "commit"):
            _locked(action, first, second)
        else:
            raise ValueError("Unknown transaction action")
    elif len(argv) == 4 and argv[0] == "autostart":
        autostart(argv[1], argv[2], argv[3])
    elif len(argv) == 4 and argv[0] == "running":
        port, host = running(argv[1], argv[2], argv[3])
        print("%d %s" % (port, host))
    else:
        raise ValueError("Unknown transaction action")


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except (OSError, ValueError, KeyError, TypeError, RuntimeError, shutil.Error):
        sys.exit(1)

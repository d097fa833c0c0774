"""The GX management programs run as the service runs them: `python3 -c <text>`
with one compact JSON request on standard input, against a temporary root."""

import hashlib
import json
import os
import signal
import subprocess
import sys
import time
import types

import pytest

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "gx_instances")
MANAGER_PATH = os.path.realpath(os.path.join(SRC, "instance_manager.py"))
TRANSACTION_PATH = os.path.realpath(os.path.join(SRC, "update_transaction.py"))

with open(MANAGER_PATH) as _f:
    MANAGER = _f.read()
with open(TRANSACTION_PATH) as _f:
    TRANSACTION = _f.read()


# The interpreter that runs the scripts; CORVANE_GX_PYTHON tries an older one, as on a GX.
PYTHON = os.environ.get("CORVANE_GX_PYTHON", sys.executable)


def pytest_addoption(parser):
    parser.addoption("--corvane-bin", default=None, help="path of the corvane executable")


@pytest.fixture(scope="session")
def corvane_bin(request):
    path = request.config.getoption("--corvane-bin")
    if not path:
        pytest.skip("needs --corvane-bin")
    path = os.path.abspath(path)
    assert os.access(path, os.X_OK), "not executable: " + path
    return path


@pytest.fixture
def root(tmp_path):
    """A GX root R as its own resolved path, with the default deployment's directory."""
    r = os.path.realpath(str(tmp_path / "data"))
    os.mkdir(r)
    os.mkdir(os.path.join(r, "corvane"))
    return r


def manage(root, operation, executable="/nonexistent/corvane", timeout=170):
    """Runs the manager like the service's runner; (exit status, parsed answer)."""
    request = {"executable": executable, "operation": operation, "root": root, "transaction_source": TRANSACTION}
    text = json.dumps(request, sort_keys=True, separators=(",", ":"))
    # The manager passes its environment on to the programs it starts; a sanitizer build's leak
    # check cannot run inside the test's network namespace.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    r = subprocess.run(
        [PYTHON, "-c", MANAGER],
        input=text.encode(),
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        timeout=timeout,
    )
    lines = r.stdout.decode().splitlines()
    assert len(lines) == 1, r.stdout
    return r.returncode, json.loads(lines[0])


def manage_ok(root, operation, **kw):
    code, answer = manage(root, operation, **kw)
    assert code == 0, answer
    return answer


def manage_error(root, operation, **kw):
    code, answer = manage(root, operation, **kw)
    assert code == 1, answer
    assert list(answer) == ["error"], answer
    return answer["error"]


def load_transaction():
    module = types.ModuleType("corvane_transaction")
    exec(compile(TRANSACTION, TRANSACTION_PATH, "exec"), module.__dict__)
    return module


def load_manager():
    module = types.ModuleType("corvane_manager")
    exec(compile(MANAGER, MANAGER_PATH, "exec"), module.__dict__)
    return module


def transaction_cli(*args):
    r = subprocess.run([PYTHON, TRANSACTION_PATH] + list(args), capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def read(path):
    with open(path) as f:
        return f.read()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def named_instance(root, identity, port, display=None, managed=True):
    """A named instance's directories as the manager leaves them; the program is a stub that records
    its arguments in R/calls.log and exits with the status stored in R/exit-{first argument}."""
    directory = os.path.join(root, "corvane-instances", identity)
    state = os.path.join(root, "corvane-manager", identity)
    record = {"schema_version": 1, "name": identity, "web_port": port, "mqtt_id": "corvane-" + identity, "demo": False}
    write(os.path.join(directory, "instance.json"), json.dumps(record, indent=2))
    write(os.path.join(directory, "corvane"), stub_program(root), 0o755)
    if display is not None:
        write(os.path.join(directory, "gx-display-name.json"), json.dumps(display))
    os.makedirs(state, exist_ok=True)
    if managed:
        write(os.path.join(state, "run.py"), "")
    return directory, state


def stub_program(root):
    return (
        "#!/bin/sh\n"
        'echo "$CORVANE_DATA_DIR $*" >> "{r}/calls.log"\n'
        'if [ "$1" = "--control-panel" ]; then touch "$CORVANE_DATA_DIR/gx-management.disabled"; fi\n'
        'code=0\n'
        'if [ -f "{r}/exit$1" ]; then code=$(cat "{r}/exit$1"); fi\n'
        "exit $code\n"
    ).format(r=root)


def calls(root):
    try:
        return read(os.path.join(root, "calls.log")).splitlines()
    except FileNotFoundError:
        return []


def sleep_copy(directory, seconds="1000", ignore_term=False):
    """Starts a copy of /bin/sleep named "corvane" in directory; the Popen object."""
    program = os.path.join(directory, "corvane")
    if not os.path.exists(program):
        os.makedirs(directory, exist_ok=True)
        with open("/bin/sleep", "rb") as src, open(program, "wb") as dst:
            dst.write(src.read())
        os.chmod(program, 0o755)

    def before():
        if ignore_term:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)

    return subprocess.Popen([program, seconds], preexec_fn=before)


def wait_for(predicate, seconds=30.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()

"""Manager of the Corvane installations on one GX.

Run as `python3 -c <this text>` with one JSON request on standard input:
{"executable": ..., "operation": {"action": ...}, "root": ..., "transaction_source": ...}.
Prints one JSON line; a failure is {"error": <text>} with exit status 1.

Standard library only; keep the syntax within reach of older GX interpreters.
"""

import errno
import fcntl
import glob
import hashlib
import http.client
import json
import os
import re
import shlex
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import time
import types

IDENTITY = re.compile(r"[a-z0-9][a-z0-9-]{0,31}")
REQUEST_ID = re.compile(r"[0-9a-f]{24}")
DEFAULT = "default"
DEFAULT_PORT = 8088
FIRST_PORT = 8089
READY_SECONDS = 75
SYSTEM_LOCK = "/run/corvane-manager-install.lock"
USB_PACKAGES = ("/media/*/venus-data-corvane-*.tgz", "/run/media/*/venus-data-corvane-*.tgz")

OWN_CONTROL_PANEL = "Use this charger's own Control Panel for software, restart and removal"
INSTALLER_BUSY = "Another installer is active; wait and refresh"
LINKED_STARTUP = "Linked GX startup files cannot be changed"
ENTRY_DIFFERS = "Existing charger startup entry differs; preserve it"


class ManagerError(Exception):
    pass


def fail(text):
    raise ManagerError(text)


# ---------------------------------------------------------------- files


def is_real_dir(path):
    try:
        return stat.S_ISDIR(os.lstat(path).st_mode)
    except OSError:
        return False


def is_regular(path):
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def remove_path(path):
    """Removes a file or link, or a real directory tree; a link is never followed."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(st.st_mode):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def remove_real_dir(path):
    if is_real_dir(path):
        shutil.rmtree(path)


def write_private(path, text, mode=0o600):
    """Writes ".{name}.new" beside the target, syncs it, renames it over the target, syncs the directory."""
    directory, name = os.path.split(path)
    temp = os.path.join(directory, "." + name + ".new")
    remove_path(temp)
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
    try:
        os.fchmod(fd, mode)
        view = memoryview(text.encode("utf-8"))
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temp, path)
    fsync_dir(directory)


def read_json(path, missing=None):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return missing
    with os.fdopen(fd, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def make_private_dir(path):
    if not os.path.lexists(path):
        os.mkdir(path, 0o700)
        os.chmod(path, 0o700)
    elif not is_real_dir(path):
        fail("Linked management directories cannot be used")


def copy_program(source, target):
    """Copies a program with its mode and times; the target is never reached through a link."""
    remove_path(target)
    mode = stat.S_IMODE(os.stat(source).st_mode)
    out = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o700)
    try:
        with open(source, "rb") as f:
            while True:
                block = f.read(1 << 20)
                if not block:
                    break
                view = memoryview(block)
                while view:
                    view = view[os.write(out, view):]
        os.fchmod(out, mode)
        os.fsync(out)
    finally:
        os.close(out)
    shutil.copystat(source, target, follow_symlinks=False)


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            digest.update(block)
    return digest.hexdigest()


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def valid_port(value, low=1024):
    return is_int(value) and low <= value <= 65535


# ---------------------------------------------------------------- the GX


class Gx(object):
    def __init__(self, request):
        self.root = request["root"]
        self.executable = request["executable"]
        self.transaction_source = request["transaction_source"]
        self.operation = request["operation"]
        self._tx = None
        if not isinstance(self.root, str) or os.path.realpath(self.root) != self.root:
            fail("Linked installation directories cannot be managed")
        self.default_dir = os.path.join(self.root, "corvane")
        self.usb_dir = os.path.join(self.root, "corvane-usb")
        self.instances_dir = os.path.join(self.root, "corvane-instances")
        self.manager_dir = os.path.join(self.root, "corvane-manager")
        self.rc_local = os.path.join(self.root, "rc.local")
        self.lock_link = os.path.join(self.root, ".corvane-install.lock")
        if self.root == "/data":
            self.lock_file = SYSTEM_LOCK
        else:
            self.lock_file = os.path.join(self.root, ".manager-runtime-lock")

    @property
    def tx(self):
        """The transaction script, loaded from the request's text."""
        if self._tx is None:
            if not isinstance(self.transaction_source, str):
                fail("Invalid transaction script")
            module = types.ModuleType("corvane_transaction")
            exec(compile(self.transaction_source, "transaction.py", "exec"), module.__dict__)
            self._tx = module
        return self._tx

    # paths

    def check_identity(self, identity):
        if not isinstance(identity, str) or not IDENTITY.fullmatch(identity):
            fail("Invalid charger identity")

    def data_dir(self, identity):
        self.check_identity(identity)
        if identity == DEFAULT:
            path = self.default_dir
        else:
            path = os.path.join(self.instances_dir, identity)
        if os.path.realpath(path) != path:
            fail("Linked installation directories cannot be managed")
        return path

    def state_dir(self, identity):
        self.check_identity(identity)
        path = os.path.join(self.manager_dir, identity)
        if os.path.realpath(path) != path:
            fail("Linked management directories cannot be used")
        return path

    def script_dir(self, identity):
        """The directory whose "runtime.sh" belongs to the deployment."""
        if identity == DEFAULT:
            return self.usb_dir
        return self.state_dir(identity)

    def identities(self):
        found = [DEFAULT]
        if os.path.islink(self.instances_dir):
            fail("Linked installation directories cannot be managed")
        if os.path.isdir(self.instances_dir):
            names = [e for e in os.listdir(self.instances_dir) if os.path.isdir(os.path.join(self.instances_dir, e))]
            found.extend(sorted(names))
        return found

    # records

    def record(self, identity):
        directory = self.data_dir(identity)
        try:
            record = read_json(os.path.join(directory, "instance.json"))
        except (OSError, ValueError):
            record = None
        if not isinstance(record, dict) or not is_int(record.get("schema_version")) or record["schema_version"] != 1:
            fail("Use this charger's existing installation tools")
        if identity != DEFAULT and record.get("name") != identity:
            fail("Charger identity does not match its directory")
        if not valid_port(record.get("web_port")):
            fail("Invalid saved charger port")
        return record

    def managed(self, identity):
        return os.path.isfile(os.path.join(self.state_dir(identity), "run.py"))

    # processes

    def start(self, identity):
        directory = self.data_dir(identity)
        program = os.path.join(directory, "corvane")
        env = dict(os.environ)
        env["CORVANE_DATA_DIR"] = directory
        subprocess.Popen(
            [program],
            cwd=directory,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            close_fds=True,
            start_new_session=True,
        )

    def stop(self, identity, keep=()):
        self.tx.stop(self.data_dir(identity), self.script_dir(identity), keep)

    def run_program(self, identity, args, seconds):
        directory = self.data_dir(identity)
        env = dict(os.environ)
        env["CORVANE_DATA_DIR"] = directory
        subprocess.run(
            [os.path.join(directory, "corvane")] + args,
            cwd=directory,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=seconds,
            check=True,
        )

    def health(self, identity):
        """The charger's health answer, or None when it does not run; a failed request raises."""
        directory = self.data_dir(identity)
        status = read_json(os.path.join(directory, "startup-status.json"), {})
        if not isinstance(status, dict):
            status = {}
        pid = status.get("pid")
        port = status.get("port")
        if not is_int(pid) or not valid_port(port):
            return None
        if pid not in self.tx.deployment_pids(directory, self.script_dir(identity), ()):
            return None
        with open(os.path.join(directory, "tls", "certificate.der"), "rb") as f:
            certificate = f.read()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = True
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(cadata=ssl.DER_cert_to_PEM_cert(certificate))
        connection = http.client.HTTPSConnection("localhost", port, timeout=2, context=context)
        try:
            connection.request("GET", "/api/health", headers={"Accept": "application/json"})
            response = connection.getresponse()
            body = response.read()
        finally:
            connection.close()
        answer = json.loads(body.decode("utf-8"))
        if not isinstance(answer, dict):
            fail("Invalid charger health answer")
        answer["version"] = status.get("version")
        return answer

    def wait_ready(self, identity, digest):
        directory = self.data_dir(identity)
        state = self.state_dir(identity)
        deadline = time.monotonic() + READY_SECONDS
        while True:
            try:
                self.tx.running(directory, state, digest)
                health = self.health(identity)
                if health is not None and (
                    health.get("ready") is True or health.get("driver_state") in ("SetupRequired", "ConfigRecovery")
                ):
                    return
            except Exception:
                pass
            if time.monotonic() >= deadline:
                fail("Charger did not start; inspect its status before retrying")
            time.sleep(1)

    # rows

    def row(self, identity):
        directory = self.data_dir(identity)
        status = read_json(os.path.join(directory, "startup-status.json"), {})
        if not isinstance(status, dict):
            status = {}
        try:
            record = self.record(identity)
        except ManagerError:
            if identity != DEFAULT:
                raise
            record = None
        if record is None:
            name = DEFAULT
            port = status.get("port") if valid_port(status.get("port"), 1) else DEFAULT_PORT
        else:
            name = read_json(os.path.join(directory, "gx-display-name.json"), record["name"])
            port = record["web_port"]
        health = self.health(identity)
        if health is None:
            state, version, control_panel = "Stopped", None, "unavailable"
        else:
            state = health.get("driver_state", "Starting")
            version = status.get("version")
            management = read_json(os.path.join(directory, "gx-management-status.json"), {})
            control_panel = "unavailable"
            if isinstance(management, dict) and "state" in management:
                control_panel = management["state"]
        return {
            "id": identity,
            "name": name,
            "port": port,
            "state": state,
            "version": version,
            "control_panel": control_panel,
            "managed": self.managed(identity),
            "error": None,
        }

    def safe_row(self, identity):
        try:
            return self.row(identity)
        except Exception as e:
            return {
                "id": identity,
                "name": identity,
                "state": "Unavailable",
                "managed": False,
                "error": str(e),
                "control_panel": "unavailable",
            }

    # installer lock

    def lock(self):
        return InstallerLock(self.lock_file, self.lock_link)

    # autostart entries

    def autostart_block(self, identity):
        return [
            "# Corvane instance " + identity + " autostart begin",
            self.data_dir(identity) + "/run.sh &",
            "# Corvane instance " + identity + " autostart end",
        ]

    def read_rc_local(self):
        """(lines, permission bits) of the start-up file, or (None, None) when it is missing."""
        if os.path.islink(self.rc_local):
            fail(LINKED_STARTUP)
        try:
            fd = os.open(self.rc_local, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            return None, None
        with os.fdopen(fd, "rb") as f:
            mode = stat.S_IMODE(os.fstat(f.fileno()).st_mode)
            text = f.read().decode("utf-8")
        return split_lines(text), mode

    def add_autostart(self, identity, check=False):
        block = self.autostart_block(identity)
        lines, mode = self.read_rc_local()
        if lines is None:
            lines, mode = ["#!/bin/sh", "exit 0"], 0o755
        if block[0] in lines:
            at = lines.index(block[0])
            if lines[at:at + 3] != block:
                fail(ENTRY_DIFFERS)
            return
        at = len(lines)
        for i, line in enumerate(lines):
            if line.strip() == "exit 0":
                at = i
                break
        lines[at:at] = block
        if not lines[0].startswith("#!"):
            lines.insert(0, "#!/bin/sh")
        if not check:
            write_private(self.rc_local, join_lines(lines), mode)

    def remove_autostart(self, identity, check=False):
        block = self.autostart_block(identity)
        lines, mode = self.read_rc_local()
        if lines is None or block[0] not in lines:
            return
        at = lines.index(block[0])
        if lines[at:at + 3] != block:
            fail(ENTRY_DIFFERS)
        del lines[at:at + 3]
        if not check:
            write_private(self.rc_local, join_lines(lines), mode)

    # launcher

    def write_launcher(self, identity):
        directory = self.data_dir(identity)
        state = self.state_dir(identity)
        make_private_dir(self.manager_dir)
        make_private_dir(state)
        write_private(os.path.join(state, "transaction.py"), self.transaction_source)
        write_private(os.path.join(state, "run.py"), launcher_program(directory, state))
        write_private(
            os.path.join(directory, "run.sh"),
            "#!/bin/sh\nexec python3 " + shlex.quote(os.path.join(state, "run.py")) + "\n",
            0o755,
        )


def split_lines(text):
    if text == "":
        return []
    if text.endswith("\n"):
        text = text[:-1]
    return text.split("\n")


def join_lines(lines):
    return "".join(line + "\n" for line in lines)


def launcher_program(directory, state):
    return (
        "import os\n"
        "import types\n"
        "\n"
        "INSTALL = %r\n"
        "STATE = %r\n"
        "\n"
        "source = os.path.join(STATE, 'transaction.py')\n"
        "transaction = types.ModuleType('corvane_transaction')\n"
        "with open(source) as f:\n"
        "    exec(compile(f.read(), source, 'exec'), transaction.__dict__)\n"
        "transaction.restore(INSTALL, STATE)\n"
        "os.chdir(INSTALL)\n"
        "os.environ['CORVANE_DATA_DIR'] = INSTALL\n"
        "program = os.path.join(INSTALL, 'corvane')\n"
        "os.execv(program, [program])\n" % (directory, state)
    )


class InstallerLock(object):
    """The GX-wide installer lock: an exclusive flock on the lock file plus a link that names it."""

    def __init__(self, lock_file, link):
        self.lock_file = lock_file
        self.link = link
        self.fd = None

    def _link_is_ours(self):
        try:
            return os.readlink(self.link) == self.lock_file
        except OSError:
            return False

    def __enter__(self):
        self.fd = os.open(self.lock_file, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            os.close(self.fd)
            self.fd = None
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                fail(INSTALLER_BUSY)
            raise
        try:
            if self._link_is_ours():
                os.unlink(self.link)
            try:
                os.symlink(self.lock_file, self.link)
            except FileExistsError:
                fail(INSTALLER_BUSY)
        except BaseException:
            os.close(self.fd)
            self.fd = None
            raise
        return self

    def __exit__(self, kind, value, trace):
        try:
            if self._link_is_ours():
                os.unlink(self.link)
        finally:
            os.close(self.fd)
            self.fd = None
        return False


# ---------------------------------------------------------------- actions


def checked_name(name):
    if not isinstance(name, str) or not 1 <= len(name.strip()) <= 48:
        fail("Choose a charger name between 1 and 48 characters")
    name = name.strip()
    for c in name:
        if ord(c) < 32 or ord(c) == 127:
            fail("Charger names cannot contain control characters")
    return name


def reserve_port(gx):
    used = set([DEFAULT_PORT])
    status = read_json(os.path.join(gx.data_dir(DEFAULT), "startup-status.json"), {})
    if isinstance(status, dict) and is_int(status.get("port")):
        used.add(status["port"])
    for identity in gx.identities():
        if identity == DEFAULT:
            try:
                used.add(gx.record(identity)["web_port"])
            except ManagerError:
                pass
        else:
            used.add(gx.record(identity)["web_port"])
    for port in range(FIRST_PORT, 65536):
        if port in used:
            continue
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind(("0.0.0.0", port))
        except OSError:
            sock.close()
            continue
        return port, sock
    fail("No unused charger port is available")


def create(gx, operation):
    name = checked_name(operation["name"])
    request_id = operation["request_id"]
    if not isinstance(request_id, str) or not REQUEST_ID.fullmatch(request_id):
        fail("Invalid add-charger request; refresh and retry")
    identity = "charger-" + request_id
    directory = gx.data_dir(identity)
    state = gx.state_dir(identity)
    if os.path.lexists(directory):
        try:
            stored = read_json(os.path.join(directory, "gx-display-name.json"))
        except (OSError, ValueError):
            stored = None
        if not is_real_dir(state) or stored != name:
            fail("Charger already exists with different details")
        gx.record(identity)
        if not gx.managed(identity):
            gx.write_launcher(identity)
        gx.add_autostart(identity)
        try:
            answered = gx.health(identity) is not None
        except Exception:
            answered = False
        if not answered:
            gx.start(identity)
            gx.wait_ready(identity, file_digest(os.path.join(directory, "corvane")))
        return gx.row(identity)

    port, reservation = reserve_port(gx)
    try:
        make_private_dir(gx.manager_dir)
        make_private_dir(state)
        staging = os.path.join(state, "new")
        if os.path.islink(staging):
            fail("Linked staging directory cannot be used")
        remove_path(staging)
        os.mkdir(staging, 0o700)
        os.chmod(staging, 0o700)
        copy_program(gx.executable, os.path.join(staging, "corvane"))
        env = dict(os.environ)
        env["CORVANE_DATA_DIR"] = staging
        subprocess.run(
            [os.path.join(staging, "corvane"), "--init-instance", identity, str(port)],
            cwd=staging,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=15,
            check=True,
        )
        write_private(os.path.join(staging, "gx-display-name.json"), json.dumps(name))
        gx.tx.sync_tree(staging)
        if os.path.islink(gx.instances_dir):
            fail("Linked installation directories cannot be managed")
        if not os.path.lexists(gx.instances_dir):
            os.mkdir(gx.instances_dir, 0o700)
            os.chmod(gx.instances_dir, 0o700)
        os.rename(staging, directory)
        fsync_dir(gx.instances_dir)
        fsync_dir(state)
        gx.write_launcher(identity)
        gx.add_autostart(identity)
    finally:
        reservation.close()
    gx.start(identity)
    gx.wait_ready(identity, file_digest(gx.executable))
    return gx.row(identity)


def rename(gx, operation):
    identity = operation["id"]
    directory = gx.data_dir(identity)
    name = checked_name(operation["name"])
    gx.record(identity)
    write_private(os.path.join(directory, "gx-display-name.json"), json.dumps(name))
    return {"ok": True, "restart_required": True}


def start_again(gx, identity):
    """Starts a charger after a failed change; the change's own error is what the caller reports."""
    try:
        gx.start(identity)
    except Exception:
        pass


def change(gx, action, identity):
    """restart, update or remove of a named instance that the manager set up."""
    directory = gx.data_dir(identity)
    if identity == DEFAULT:
        fail(OWN_CONTROL_PANEL)
    gx.record(identity)
    if not gx.managed(identity):
        fail(OWN_CONTROL_PANEL)
    state = gx.state_dir(identity)
    own_program = os.path.join(directory, "corvane")
    gx.stop(identity)

    if action == "restart":
        gx.tx.restore(directory, state)
        gx.start(identity)
        gx.wait_ready(identity, file_digest(own_program))
        return {"ok": True}

    if action == "update":
        try:
            gx.tx.restore(directory, state)
            gx.tx.backup(directory, state)
            staged = os.path.join(directory, "corvane.new")
            copy_program(gx.executable, staged)
            os.rename(staged, own_program)
            fsync_dir(directory)
            gx.start(identity)
            gx.wait_ready(identity, file_digest(gx.executable))
            gx.tx.commit(state)
        except Exception:
            for step in (lambda: gx.stop(identity), lambda: gx.tx.restore(directory, state)):
                try:
                    step()
                except Exception:
                    pass
            start_again(gx, identity)
            raise
        return {"ok": True}

    # remove
    try:
        gx.remove_autostart(identity, check=True)
    except Exception as e:
        start_again(gx, identity)
        fail(str(e) + "; the charger was started again")
    try:
        gx.run_program(identity, ["--control-panel", "disable"], 60)
    except Exception:
        start_again(gx, identity)
        fail("Could not remove this charger's VRM Control Panel route; it was started again. Check the GX and retry")
    gx.remove_autostart(identity)
    remove_real_dir(directory)
    remove_real_dir(state)
    os.sync()
    return {"ok": True, "removed": identity}


def list_chargers(gx):
    answer = {"available": True, "chargers": [gx.safe_row(i) for i in gx.identities()]}
    report = os.path.join(gx.default_dir, "uninstall-error.json")
    if is_regular(report):
        try:
            value = read_json(report)
            if isinstance(value, dict) and "error" in value:
                answer["uninstall_error"] = value["error"]
        finally:
            os.unlink(report)
    return answer


# ---------------------------------------------------------------- uninstall of the default deployment


def default_entries(gx):
    d, u, r = gx.default_dir, gx.usb_dir, gx.root
    blocks = [
        ["# Corvane autostart begin", d + "/run.sh &", "# Corvane autostart end"],
        ["# Corvane USB autostart", "('" + u + "/runtime.sh' </dev/null >/dev/null 2>&1 &)"],
        ["# Corvane USB autostart", "('" + d + "/run.sh' </dev/null >/dev/null 2>&1 &)"],
    ]
    singles = [
        "cd " + d + " && " + d + "/corvane &",
        "cd " + d + " && ./corvane &",
        d + "/corvane >> " + r + "/corvane.log 2>&1 &",
        d + "/corvane >> " + d + "/corvane.log 2>&1 &",
        d + "/run.sh &",
    ]
    return blocks, singles


def plan_uninstall(gx):
    """The new start-up file text, or None when it needs no change; refuses anything it does not recognise."""
    if gx.identities() != [DEFAULT]:
        fail("Remove the other chargers on this GX first")
    if not is_real_dir(gx.default_dir) or os.path.islink(gx.usb_dir):
        fail("Corvane is not installed in its standard GX directory")
    for pattern in USB_PACKAGES:
        if glob.glob(pattern):
            fail("Remove the Corvane USB installer stick first; it installs Corvane again when the GX restarts")
    lines, _ = gx.read_rc_local()
    if lines is None:
        return None
    blocks, singles = default_entries(gx)
    kept = []
    i = 0
    while i < len(lines):
        for block in blocks:
            if lines[i:i + len(block)] == block:
                i += len(block)
                break
        else:
            if lines[i] not in singles:
                kept.append(lines[i])
            i += 1
    remaining = "\n".join(kept)
    for path in (gx.default_dir, gx.usb_dir):
        if re.search(re.escape(path) + r"(?![\w-])", remaining):
            fail("The GX startup file has a Corvane entry that was changed by hand; remove it first")
    if kept == lines:
        return None
    return join_lines(kept)


def ancestors_and_self():
    keep = set()
    pid = os.getpid()
    while pid > 1 and pid not in keep:
        keep.add(pid)
        try:
            with open("/proc/%d/stat" % pid, "rb") as f:
                text = f.read().decode("utf-8", "replace")
            pid = int(text[text.rindex(")") + 1:].split()[1])
        except (OSError, ValueError, IndexError):
            break
    return keep


def recover(gx, reason):
    d = gx.default_dir
    launcher = os.path.join(d, "run.sh")
    program = launcher if is_regular(launcher) else os.path.join(d, "corvane")
    env = dict(os.environ)
    env["CORVANE_DATA_DIR"] = d
    try:
        subprocess.Popen(
            [program],
            cwd=d,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            close_fds=True,
            start_new_session=True,
        )
    except Exception:
        fail(reason + ". Corvane could not be started again; restart the GX")
    fail(reason + ", so Corvane was started again. Check the GX and retry")


def uninstall(gx, keep=None):
    new_text = plan_uninstall(gx)
    if keep is None:
        keep = ancestors_and_self()
    d = gx.default_dir
    marker = os.path.join(d, "gx-management.disabled")
    marker_existed = os.path.lexists(marker)
    try:
        gx.stop(DEFAULT, keep)
    except Exception:
        recover(gx, "Corvane did not stop, so nothing was removed")
    try:
        gx.run_program(DEFAULT, ["--control-panel", "disable"], 60)
    except Exception:
        if not marker_existed:
            try:
                remove_path(marker)
            except OSError:
                pass
        recover(gx, "The VRM Control Panel route could not be removed")
    try:
        gx.run_program(DEFAULT, ["--release-gx-modbus"], 30)
        modbus_released = True
    except Exception:
        modbus_released = False
    if new_text is not None:
        _, mode = gx.read_rc_local()
        write_private(gx.rc_local, new_text, mode if mode is not None else 0o755)
    remove_real_dir(d)
    remove_real_dir(gx.usb_dir)
    remove_real_dir(os.path.join(gx.manager_dir, DEFAULT))
    for path in (gx.manager_dir, gx.instances_dir):
        if is_real_dir(path) and not os.listdir(path):
            os.rmdir(path)
    log = os.path.join(gx.root, "corvane.log")
    if is_regular(log):
        os.unlink(log)
    os.sync()
    return {"ok": True, "removed": DEFAULT, "modbus_released": modbus_released}


def process_ended(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return True
    return text[text.rindex(")") + 1:].split()[0] in ("Z", "X")


def detach_uninstall(gx):
    """Answers at once; a process of no deployment session uninstalls once this manager has ended."""
    manager = os.getpid()
    sys.stdout.flush()
    child = os.fork()
    if child:
        os.waitpid(child, 0)
        return {"ok": True, "uninstalling": True}
    try:
        os.setsid()
        if os.fork():
            os._exit(0)
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        if null > 2:
            os.close(null)
        for _ in range(100):
            if process_ended(manager):
                break
            time.sleep(0.1)
        time.sleep(2)
        try:
            with gx.lock():
                uninstall(gx, set([os.getpid()]))
        except Exception as e:
            if is_real_dir(gx.default_dir):
                write_private(os.path.join(gx.default_dir, "uninstall-error.json"), json.dumps({"error": str(e)}))
    finally:
        os._exit(0)


# ---------------------------------------------------------------- dispatch


def handle(request):
    gx = Gx(request)
    operation = gx.operation
    if not isinstance(operation, dict):
        fail("Unsupported charger action")
    action = operation["action"]
    if action == "list":
        return list_chargers(gx)
    if action == "uninstall":
        with gx.lock():
            plan_uninstall(gx)
        with gx.lock():
            return uninstall(gx)
    if action == "remove" and operation["id"] == DEFAULT:
        with gx.lock():
            plan_uninstall(gx)
        return detach_uninstall(gx)
    with gx.lock():
        if action == "create":
            return create(gx, operation)
        if action == "rename":
            return rename(gx, operation)
        if action in ("restart", "update", "remove"):
            return change(gx, action, operation["id"])
        fail("Unsupported charger action")


def main():
    try:
        request = json.loads(sys.stdin.read())
        if not isinstance(request, dict):
            fail("Invalid request")
        answer, code = handle(request), 0
    except Exception as e:
        answer, code = {"error": str(e)}, 1
    sys.stdout.write(json.dumps(answer, sort_keys=True, separators=(",", ":")) + "\n")
    sys.stdout.flush()
    sys.exit(code)


if __name__ == "__main__":
    main()

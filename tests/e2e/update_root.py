"""An installation root for black-box update tests: the service harness
copied in as "corvane" beside "run.sh" and an update watchdog that records
the directory it was started for, with the data directory in the root (so the
rollback can be armed). Update packages carry a "corvane" script that
records its arguments and process id, so a test sees the restart into the
new program.

    root = UpdateRoot(tmp_path, harness)
    key, pem = root.signing_key()
    package = root.package("0.67.0")          # gzip tar bytes
    bundle = root.bundle(key, "0.67.0")       # ".corvane-update" bytes
"""

import io
import json
import os
import shutil
import sys
import tarfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIM_DIR = os.path.join(ROOT, "tools", "release_sim")
sys.path.insert(0, SIM_DIR)
import make_release  # noqa: E402

TARGET = "x86_64-unknown-linux-gnu"

WATCHDOG = """#!/bin/sh
# Test watchdog: supports update-pending.json; records where it ran.
echo "$CORVANE_INSTALL_DIR" >> "$CORVANE_INSTALL_DIR/watchdog-ran.txt"
exit 0
"""

RUN_SH = """#!/bin/sh
exec "$(dirname "$0")/corvane" "$@"
"""


def harness_path(corvane_bin):
    """tools/corvane_service_harness (CORVANE_SERVICE_HARNESS, else the one
    of the same build); skips the test without it."""
    from conftest import program_from
    return program_from("CORVANE_SERVICE_HARNESS", os.path.join(os.path.dirname(os.path.dirname(corvane_bin)),
                                                                "tools", "corvane_service_harness"))


class UpdateRoot:
    def __init__(self, tmp_path, harness):
        self.dir = str(tmp_path / "install")
        self.tmp = str(tmp_path / "tmp")  # TMPDIR of the service
        self.keys = str(tmp_path / "keys")
        os.makedirs(self.dir)
        os.makedirs(self.tmp)
        self.binary = os.path.join(self.dir, "corvane")
        shutil.copy2(harness, self.binary)
        os.chmod(self.binary, 0o755)
        self._write("run.sh", RUN_SH, 0o755)
        self._write("update-watchdog.sh", WATCHDOG, 0o644)
        self.record = os.path.join(self.dir, "restarted.json")

    def _write(self, name, text, mode):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def signing_key(self):
        """(private key path, public PEM path) of a fresh test release key."""
        return make_release.make_signing_key(self.keys)

    def program(self, version):
        """The new program: records its version, arguments and pid, then exits."""
        return (f"#!/bin/sh\n"
                f"printf '%s\\n' \"{version}\" \"$$\" \"$@\" > '{self.record}.tmp'\n"
                f"mv '{self.record}.tmp' '{self.record}'\n").encode()

    def package(self, version, target=TARGET):
        files = make_release.default_package_files(version, target)
        files["corvane"] = self.program(version)
        files["update-watchdog.sh"] = WATCHDOG.encode()
        return make_release.package_bytes(files)

    def bundle(self, key, version, target=TARGET, name=None, extra=None):
        """A signed bundle; `name` overrides the package name, `extra` adds entries
        (name -> bytes) after the three."""
        name = name or f"corvane-{version}-{target}.tar.gz"
        package = self.package(version, target)
        sums = make_release.sums_text([(name, package)])
        data = make_release.bundle_bytes(sums, make_release.sign(key, sums), name, package)
        if extra:
            out = io.BytesIO()
            with tarfile.open(fileobj=io.BytesIO(data)) as src, \
                    tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
                for member in src.getmembers():
                    tar.addfile(member, src.extractfile(member))
                for extra_name, extra_data in extra.items():
                    info = tarfile.TarInfo(extra_name)
                    info.size = len(extra_data)
                    tar.addfile(info, io.BytesIO(extra_data))
            data = out.getvalue()
        return data

    def restarted(self, timeout):
        """The record of the new program: (version, pid, arguments), or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.record):
                with open(self.record) as f:
                    lines = f.read().split("\n")[:-1]
                return lines[0], int(lines[1]), lines[2:], os.path.getmtime(self.record)
            time.sleep(0.05)
        return None

    def staging_left(self):
        return sorted(n for n in os.listdir(self.tmp) if n.startswith("corvane-verified-update-"))

    def pending(self):
        path = os.path.join(self.dir, "update-pending.json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

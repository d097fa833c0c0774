"""`make dist` end to end: two versions built by scripts/dist with a signing
key made here and the release simulator's address as their feed. The older
set's package is unpacked as on a GX and its service directory run by
daemontools' supervise; it updates to the newer set, which the release
simulator serves from the set's directory, restarts into it and the update
watchdog keeps it. The newer set is a whole release, the ARM programs
included, which run under qemu-user over a root holding nothing but their C
library: for ARMv6 the one scripts/armv6-sysroot built, on an ARMv6 CPU."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import tarfile
import threading
import time

import pytest

from conftest import ROOT, free_port, wait_until

import make_release

DIST = os.path.join(ROOT, "scripts", "dist")
SIM = os.path.join(ROOT, "tools", "release_sim", "release_sim.py")
TARGET = "x86_64-unknown-linux-gnu"
ARM64 = "aarch64-unknown-linux-gnu"
ARMV7 = "armv7-unknown-linux-gnueabihf"
ARMV6 = "arm-unknown-linux-gnueabihf"
ALL = (ARMV6, ARMV7, ARM64, TARGET)
# Per target: the user-mode emulator and Debian's architecture name (None:
# the C library scripts/armv6-sysroot built). The ARMv6 program runs on an
# ARM1176, where every ARMv7 instruction traps.
EMULATION = {TARGET: (["qemu-x86_64"], "amd64"), ARM64: (["qemu-aarch64"], "arm64"),
             ARMV7: (["qemu-arm"], "armhf"), ARMV6: (["qemu-arm", "-cpu", "arm1176"], None)}
ARMV6_ROOT = os.path.join(ROOT, "build", "armv6-sysroot")
ARMV6_SYSROOT = os.path.join(ARMV6_ROOT, "toolchain", ARMV6, "sysroot")
OLD, NEW = "0.90.0", "0.90.1"
PASSWORD = "dist-test-password"


def dist(*args, check=True):
    # Four release builds from cold trees at two jobs take well over an hour;
    # the bound is there for a build that hangs.
    r = subprocess.run([DIST, *args], capture_output=True, text=True, timeout=6 * 3600)
    if check:
        assert r.returncode == 0, r.stdout + r.stderr
    return r


@pytest.fixture(scope="module")
def sets(tmp_path_factory, jobs):
    work = tmp_path_factory.mktemp("sets")
    key, pub = make_release.make_signing_key(str(work / "keys"))
    port = free_port()
    feed = f"https://127.0.0.1:{port}"
    out, said = {}, {}
    for version, targets in ((OLD, TARGET), (NEW, ",".join(ALL))):
        out[version] = str(work / version)
        said[version] = dist("--version", version, "--signing-key", key, "--public-key", pub, "--feed-base", feed,
                             "--targets", targets, "--out", out[version], "--jobs", jobs).stdout
    return {"key": key, "pub": pub, "port": port, "feed": feed, "dirs": out, "said": said, "work": work}


def test_a_signed_set_holds_verified_assets_in_the_installer_layout(sets):
    d = sets["dirs"][NEW]
    package = f"corvane-{NEW}-{TARGET}.tar.gz"
    bundle = f"corvane-{NEW}-{TARGET}.corvane-update"
    # The twelve assets a release feed lists.
    assert sorted(os.listdir(d)) == sorted(make_release.asset_names(NEW))
    sums = open(os.path.join(d, "SHA256SUMS"), "rb").read()
    for name in (package, "release-signing-public.pem"):
        digest = hashlib.sha256(open(os.path.join(d, name), "rb").read()).hexdigest()
        assert f"{digest}  {name}\n".encode() in sums
    verify = subprocess.run(["openssl", "dgst", "-sha256", "-verify", sets["pub"], "-sigopt",
                             "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32", "-sigopt",
                             "rsa_mgf1_md:sha256", "-signature", os.path.join(d, "SHA256SUMS.sig"),
                             os.path.join(d, "SHA256SUMS")], capture_output=True, text=True)
    assert verify.returncode == 0, verify.stdout + verify.stderr
    with tarfile.open(os.path.join(d, package)) as tar:
        modes = {m.name: m.mode for m in tar.getmembers() if m.isfile()}
    assert modes == {"corvane": 0o755, "run.sh": 0o755, "update-watchdog.sh": 0o755,
                     "service/run": 0o755, "service/log/run": 0o755}
    with tarfile.open(os.path.join(d, bundle)) as tar:
        assert [m.name for m in tar.getmembers()] == ["SHA256SUMS", "SHA256SUMS.sig", package]
    assert open(os.path.join(d, "release-signing-public.pem"), "rb").read() == open(sets["pub"], "rb").read()
    # The Venus data archive unpacks below /data: the ARMv7 package's files
    # in "corvane/".
    venus = f"venus-data-corvane-{NEW}-armv7.tgz"
    assert f"  {venus}\n".encode() in sums
    with tarfile.open(os.path.join(d, venus)) as tar:
        files = {m.name: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}
    with tarfile.open(os.path.join(d, f"corvane-{NEW}-{ARMV7}.tar.gz")) as tar:
        armv7 = {m.name: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}
    assert files == {f"corvane/{name}": data for name, data in armv7.items()}


def libc_root(base, arch):
    """A directory holding only the files of Debian's libc6 package of `arch`
    (None: the shared objects of the ARMv6 C library that scripts/armv6-sysroot
    built), and the set of their names."""
    root = os.path.join(base, f"libc-{arch or 'armv6'}")
    names = set()
    if arch is None:
        paths = [os.path.join(d, n) for d in ("lib", "usr/lib") for n in os.listdir(os.path.join(ARMV6_SYSROOT, d))
                 if re.fullmatch(r"(ld-linux.*|lib\w+)\.so\.\d+", n)]
        files = [(os.path.join(ARMV6_SYSROOT, p), "/" + p) for p in paths]
    else:
        listing = subprocess.run(["dpkg", "-L", f"libc6:{arch}"], check=True, capture_output=True, text=True).stdout
        files = [(p, p) for p in listing.splitlines()]
    for path, dest in files:
        if os.path.isdir(path) or not os.path.exists(path):
            continue
        os.makedirs(os.path.dirname(root + dest), exist_ok=True)
        shutil.copy(path, root + dest)
        names.add(os.path.basename(dest))
    return root, names


def unpack_program(sets, target, into):
    with tarfile.open(os.path.join(sets["dirs"][NEW], f"corvane-{NEW}-{target}.tar.gz")) as tar:
        tar.extract("corvane", into)
    return os.path.join(into, "corvane")


@pytest.mark.parametrize("target", ALL)
def test_each_program_needs_only_its_c_library(sets, tmp_path, target):
    qemu, arch = EMULATION[target]
    program = unpack_program(sets, target, tmp_path)
    root, libc_files = libc_root(str(tmp_path), arch)
    env = {"PATH": os.environ["PATH"], "QEMU_LD_PREFIX": root}
    r = subprocess.run([*qemu, program, "--version"], capture_output=True, text=True, timeout=120, env=env)
    assert (r.returncode, r.stdout.strip()) == (0, f"corvane {NEW}"), r.stderr
    # The dynamic loader's own list of what it loads: the C library's files
    # only (qemu falls back to the machine's paths for a file the root lacks,
    # so the run above alone would not show a missing library).
    r = subprocess.run([*qemu, "-E", "LD_TRACE_LOADED_OBJECTS=1", program], capture_output=True, text=True,
                       timeout=120, env=env)
    assert r.returncode == 0, r.stderr
    loaded = [line.split()[0] for line in r.stdout.splitlines() if line.strip()]
    assert loaded and all(os.path.basename(n) in libc_files or n.startswith("linux-vdso") for n in loaded), r.stdout


def test_the_armv6_program_is_armv6_code_only(sets, tmp_path):
    """ARMv6 in its attributes, no Thumb-2 and no NEON, for the program and
    for the C library it runs over; and an ARMv7 CPU's program is not that."""
    def attributes(path):
        text = subprocess.run(["arm-linux-gnueabihf-readelf", "-A", path], check=True, capture_output=True,
                              text=True).stdout
        return dict(re.findall(r"^\s+(Tag_\w+): (.*)$", text, re.M))

    program = unpack_program(sets, ARMV6, tmp_path / "v6")
    root, _ = libc_root(str(tmp_path), None)
    for path in [program] + [os.path.join(root, "lib", n) for n in ("libc.so.6", "libm.so.6")]:
        tags = attributes(path)
        assert tags.get("Tag_CPU_arch") in ("v6", "v6KZ"), (path, tags)
        assert "Thumb-2" not in tags.get("Tag_THUMB_ISA_use", ""), (path, tags)
        assert "Tag_Advanced_SIMD_arch" not in tags, (path, tags)
        assert tags.get("Tag_ABI_VFP_args") == "VFP registers", (path, tags)
    assert attributes(unpack_program(sets, ARMV7, tmp_path / "v7")).get("Tag_CPU_arch") == "v7"
    # What the ARM1176 makes of an ARMv7 program: the C library's first
    # ARMv7 instruction traps.
    v7_root, _ = libc_root(str(tmp_path), "armhf")
    r = subprocess.run(["qemu-arm", "-cpu", "arm1176", str(tmp_path / "v7" / "corvane"), "--version"],
                       capture_output=True, text=True, timeout=120,
                       env={"PATH": os.environ["PATH"], "QEMU_LD_PREFIX": v7_root})
    assert r.returncode != 0 and f"corvane {NEW}" not in r.stdout


def test_every_armv6_build_names_the_debian_fixes_its_libraries_lack(sets):
    """The libraries are built once, so their build's own messages are long
    gone when a later set is made from the cache: each set that holds the
    ARMv6 program repeats what they lack, in one line."""
    try:
        with open(os.path.join(ARMV6_ROOT, "libraries.lacking")) as f:
            lacking = [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        lacking = []
    warnings = [line for line in sets["said"][NEW].splitlines() if "WARNING" in line]
    if lacking:
        assert len(warnings) == 1 and all(entry in warnings[0] for entry in lacking), warnings
    else:
        assert warnings == []
    assert "WARNING" not in sets["said"][OLD]


@pytest.mark.parametrize("target", [ARM64, ARMV7, ARMV6])
def test_the_arm_program_serves_https_and_the_evcs_registers(sets, tmp_path, target):
    from pymodbus.client import ModbusTcpClient

    qemu, arch = EMULATION[target]
    program = unpack_program(sets, target, tmp_path)
    root, _ = libc_root(str(tmp_path), arch)
    data = tmp_path / "data"
    data.mkdir()
    web_port, modbus_port = free_port(), free_port()
    (data / "config.yaml").write_text(
        "charger_integration:\n  type: dummy\n"
        f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n  username: admin\n"
        f'  password: "{PASSWORD}"\n'
        f"modbus_server:\n  enabled: true\n  host: 127.0.0.1\n  port: {modbus_port}\n  unit_id: 1\n"
        "  evcs_model: evcs32a_ns_v2\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env.update(QEMU_LD_PREFIX=root, CORVANE_DATA_DIR=str(data), NO_COLOR="1")
    log = open(tmp_path / "corvane.log", "w+")
    proc = subprocess.Popen([*qemu, program], stdout=log, stderr=subprocess.STDOUT, env=env)
    gx = None
    try:
        def healthy():
            assert proc.poll() is None, open(tmp_path / "corvane.log").read()
            r = subprocess.run(["curl", "-sk", "--max-time", "10", f"https://127.0.0.1:{web_port}/api/health"],
                               capture_output=True, text=True, timeout=20)
            return r.returncode == 0 and json.loads(r.stdout).get("live") is True
        # Emulation is slow: the first start makes the HTTPS certificate.
        wait_until(healthy, 300, "GET /api/health over HTTPS")
        gx = ModbusTcpClient("127.0.0.1", port=modbus_port, timeout=20)
        assert gx.connect()
        deadline = time.monotonic() + 120
        while True:
            r = gx.read_holding_registers(5000, 50, slave=1)
            if not r.isError():
                break
            assert time.monotonic() < deadline, "the EVCS registers never became readable"
            time.sleep(0.5)
        assert len(r.registers) == 50
        assert r.registers[0] == 0xC027  # product id of the EVCS 32A NS (v2) model
    finally:
        if gx:
            gx.close()
        proc.terminate()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def test_a_set_without_a_key_is_unsigned_and_wrong_keys_or_places_are_refused(sets, tmp_path):
    unsigned = str(tmp_path / "unsigned")
    r = dist("--version", NEW, "--public-key", sets["pub"], "--feed-base", sets["feed"], "--targets", TARGET,
             "--out", unsigned)
    assert "UNSIGNED set" in r.stdout
    assert sorted(os.listdir(unsigned)) == sorted([f"corvane-{NEW}-{TARGET}.tar.gz", "SHA256SUMS",
                                                   "release-signing-public.pem"])

    foreign, _ = make_release.make_signing_key(str(tmp_path / "foreign"), bits=2048)
    r = dist("--version", NEW, "--signing-key", foreign, "--public-key", sets["pub"], "--targets", TARGET,
             "--out", str(tmp_path / "refused"), check=False)
    assert r.returncode != 0 and "the signing key's public half is not" in r.stderr
    assert not os.path.exists(tmp_path / "refused")

    # An output directory that holds something else than a set is not wiped.
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "notes.txt").write_text("mine")
    r = dist("--version", NEW, "--public-key", sets["pub"], "--targets", TARGET,
             "--out", str(tmp_path / "elsewhere"), check=False)
    assert r.returncode != 0 and "holds other files (notes.txt)" in r.stderr
    assert (tmp_path / "elsewhere" / "notes.txt").read_text() == "mine"


class Service:
    """An unpacked package under supervise, as on a GX."""

    def __init__(self, sets, root, sim_ca):
        self.root = root
        with tarfile.open(os.path.join(sets["dirs"][OLD], f"corvane-{OLD}-{TARGET}.tar.gz")) as tar:
            tar.extractall(root)
        self.port = free_port()
        with open(os.path.join(root, "config.yaml"), "w") as f:
            f.write("charger_integration:\n  type: dummy\n"
                    f"web:\n  host: 127.0.0.1\n  port: {self.port}\n  auth_enabled: true\n"
                    f'  username: admin\n  password: "{PASSWORD}"\n'
                    "updates:\n  enabled: true\n  auto_check: false\n  auto_update: false\n"
                    "  include_prereleases: false\n  check_interval_hours: 24\n"
                    '  repository: ""\n  access_token: ""\n')
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        env.update(SSL_CERT_FILE=sim_ca, NO_COLOR="1", CORVANE_UPDATE_WATCHDOG_SETTLE="2")
        self.lines = []
        self.proc = subprocess.Popen(["supervise", os.path.join(root, "service")], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=lambda: [self.lines.append(x) for x in self.proc.stdout], daemon=True).start()

    def call(self, path, body=None):
        cmd = ["curl", "-sk", "--max-time", "60", "-u", f"admin:{PASSWORD}", "-w", "\n%{http_code}"]
        if body is not None:
            cmd += ["-X", "POST", "-H", "Content-Type: application/json", "--data", body]
        r = subprocess.run(cmd + [f"https://127.0.0.1:{self.port}{path}"], capture_output=True, text=True,
                           timeout=90)
        text, _, status = r.stdout.rpartition("\n")
        return (int(status) if status.isdigit() else 0), text

    def upload(self, path):
        r = subprocess.run(["curl", "-sk", "--max-time", "60", "-u", f"admin:{PASSWORD}", "-w", "\n%{http_code}",
                            "-F", f"file=@{path}", f"https://127.0.0.1:{self.port}/api/update/upload"],
                           capture_output=True, text=True, timeout=90)
        text, _, status = r.stdout.rpartition("\n")
        return (int(status) if status.isdigit() else 0), text

    def version(self):
        status, text = self.call("/api/update/status")
        return json.loads(text).get("current_version") if status == 200 else None

    def stop(self):
        subprocess.run(["svc", "-dx", os.path.join(self.root, "service")], timeout=30)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def test_the_installed_older_set_updates_to_the_newer_one(sets, tmp_path):
    """From the public release feed (the program's built-in source), which
    lists the newer set's twelve assets as they are."""
    sim = subprocess.Popen([SIM, "--fixture", str(tmp_path / "fixture"), "--cert-dir", str(tmp_path / "certs"),
                            "--port", str(sets["port"]), "--dist", sets["dirs"][NEW], "--dist-version", NEW],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert sim.stdout.readline().startswith("listening ")
    with open(tmp_path / "fixture" / "v1" / "releases.json") as f:
        feed = json.load(f)
    assert [a["name"] for a in feed["releases"][0]["assets"]] == make_release.asset_names(NEW)
    root = str(tmp_path / "corvane")
    svc = Service(sets, root, str(tmp_path / "certs" / "ca.pem"))
    try:
        wait_until(lambda: svc.version() == OLD, 90, "the installed version answers")
        # The same set's bundle for another platform is refused.
        arm_bundle = os.path.join(sets["dirs"][NEW], f"corvane-{NEW}-{ARM64}.corvane-update")
        status, body = svc.upload(arm_bundle)
        assert status == 400 and "Update package does not match this platform" in body, body
        status, body = svc.call("/api/update/check", "{}")
        assert status == 200, body
        check = json.loads(body)
        assert (check["latest_version"], check["update_available"], check.get("error")) == (f"v{NEW}", True, None), \
            body
        status, body = svc.call("/api/update/apply", "{}")
        assert (status, body) == (200, '{"ok":true,"restarting":true}'), "".join(svc.lines)
        wait_until(lambda: svc.version() == NEW, 90, "the new version answers")
        wait_until(lambda: not os.path.exists(os.path.join(root, "update-pending.json")), 60,
                   "the watchdog kept the update")
        assert not os.path.exists(os.path.join(root, "update-rollback.json"))
        assert os.path.exists(os.path.join(root, "corvane.old"))
    finally:
        svc.stop()
        sim.stdin.close()
        sim.wait(timeout=30)

#!/usr/bin/python3
"""Builds signed corvane releases for tests, with openssl and tarfile only.

A fixture directory that a release simulator can serve:

    DIR/keys/release-signing.key          the release-signing private key (test only)
    DIR/keys/release-signing-public.pem   its public half, PKCS#1 PEM ("RSA PUBLIC KEY")
    DIR/releases/<tag>/<asset>            the twelve assets of each release
    DIR/releases/<tag>/release.json       what a feed or a listing needs (tag, notes, assets)
    DIR/v1/releases.json                  the public release feed (write_feed)

Importable pieces:

    make_certificates(directory, hosts)   test CA and a server certificate for 127.0.0.1
                                          and the host names (default "localhost")
    make_signing_key(directory, name, bits=3072, exponent=65537)
    sign(private_key, data)               RSASSA-PSS, SHA-256, MGF1-SHA-256, salt 32 (raw bytes)
    package_bytes(files) / bundle_bytes(sums, sig, name, package)
    recording_package_files(version, target)
                                          package files whose program and watchdog are
                                          scripts that record how they were started
    make_release(fixture, version, key)   all twelve assets of one release
    import_dist(fixture, dist_dir, version)
                                          a `make dist` output as a release of the fixture
    write_feed(fixture, base_url)         DIR/v1/releases.json with addresses below base_url

Command line:

    make_release.py DIR [--version 1.2.3 ...] [--base-url https://127.0.0.1:8443] [--certs]

Only public test material is written; the keys are made afresh for each fixture.
"""

import argparse
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile

TARGETS = (
    "arm-unknown-linux-gnueabihf",
    "armv7-unknown-linux-gnueabihf",
    "aarch64-unknown-linux-gnu",
    "x86_64-unknown-linux-gnu",
)
PUBLIC_KEY_ASSET = "release-signing-public.pem"
SUMS = "SHA256SUMS"
SUMS_SIG = "SHA256SUMS.sig"


def _openssl(*args, data=None):
    r = subprocess.run(["openssl", *args], input=data, capture_output=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {r.stderr.decode(errors='replace').strip()}")
    return r.stdout


# --- TLS -------------------------------------------------------------------------------------------


def make_certificates(directory, hosts=("localhost",)):
    """Writes ca.pem, ca.key, server.pem, server.key into `directory`: a test CA and a
    server certificate signed by it for 127.0.0.1 and every host name. Gives
    (ca_pem, server_pem, server_key) paths."""
    os.makedirs(directory, exist_ok=True)
    p = lambda name: os.path.join(directory, name)  # noqa: E731
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *curve, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2",
             "-subj", "/CN=Corvane Test Release CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    _openssl("req", *curve, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1")
    names = ",".join([f"DNS:{h}" for h in hosts] + ["IP:127.0.0.1"])
    with open(p("server.ext"), "w") as f:
        f.write(f"subjectAltName={names}\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n")
    _openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
             "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext"))
    return p("ca.pem"), p("server.pem"), p("server.key")


# --- signing ---------------------------------------------------------------------------------------


def make_signing_key(directory, name="release-signing", bits=3072, exponent=65537):
    """An RSA key pair by `openssl genpkey`: DIR/<name>.key (private, PKCS#8) and
    DIR/<name>-public.pem (public, PKCS#1 by `openssl rsa -RSAPublicKey_out`).
    Gives (private_key_path, public_pem_path)."""
    os.makedirs(directory, exist_ok=True)
    key = os.path.join(directory, f"{name}.key")
    pub = os.path.join(directory, f"{name}-public.pem")
    _openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}",
             "-pkeyopt", f"rsa_keygen_pubexp:{exponent}", "-out", key)
    os.chmod(key, 0o600)
    _openssl("rsa", "-in", key, "-RSAPublicKey_out", "-out", pub)
    return key, pub


def sign(private_key, data):
    """The raw RSASSA-PSS signature (SHA-256, MGF1-SHA-256, salt 32) of `data` bytes."""
    with tempfile.TemporaryDirectory(prefix="corvane-sign-") as tmp:
        path = os.path.join(tmp, "data")
        with open(path, "wb") as f:
            f.write(data)
        return _openssl("dgst", "-sha256", "-sign", private_key,
                        "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32",
                        "-sigopt", "rsa_mgf1_md:sha256", path)


# --- archives --------------------------------------------------------------------------------------


def _add(tar, name, data, mode=0o644, kind=tarfile.REGTYPE, linkname=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = 1700000000
    info.linkname = linkname
    if kind == tarfile.REGTYPE:
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    else:
        tar.addfile(info)


def default_package_files(version, target):
    """The files of an ordinary package: program, web interface, watchdog."""
    return {
        "corvane": f"#!/bin/sh\necho corvane {version} {target}\n".encode(),
        "webui/": None,
        "webui/index.html": f"<!doctype html><title>corvane {version}</title>\n".encode(),
        "webui/js/": None,
        "webui/js/app.js": b"'use strict';\n",
        "update-watchdog.sh": b"#!/bin/sh\nexit 0\n",
    }


RECORDING_PROGRAM = """#!/bin/sh
# corvane {version} ({target}), a stand-in that records how it was started:
# its process id, the time and its arguments, one line each, then "end".
out="$(dirname "$0")/program-started.txt"
{{
  echo "version {version}"
  echo "pid $$"
  echo "time $(date +%s.%N)"
  for a in "$@"; do echo "arg $a"; done
  echo "end"
}} >> "$out"
"""

RECORDING_WATCHDOG = """#!/bin/sh
# A stand-in update watchdog (it would act on update-pending.json): records
# the installation directory it was given.
echo "$CORVANE_INSTALL_DIR" >> "$(dirname "$0")/watchdog-started.txt"
"""


def recording_package_files(version, target):
    """Package files whose "corvane" appends its pid ($$), the time and its arguments
    ("$@") to program-started.txt beside itself, and whose update watchdog appends
    $CORVANE_INSTALL_DIR to watchdog-started.txt there."""
    files = default_package_files(version, target)
    files["corvane"] = RECORDING_PROGRAM.format(version=version, target=target).encode()
    files["update-watchdog.sh"] = RECORDING_WATCHDOG.encode()
    return files


def _executable(name):
    """Programs and scripts of a package: the program, shell scripts, a service's "run"."""
    base = name.rsplit("/", 1)[-1]
    return base in ("corvane", "run") or base.endswith(".sh")


def package_bytes(files, fmt=tarfile.GNU_FORMAT):
    """A gzip-compressed tar archive. `files` maps archive paths to bytes; a path ending
    in "/" (value None) is a directory; a value (kind, linkname) makes a link entry
    (kind tarfile.SYMTYPE or LNKTYPE). Order is kept."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=fmt) as tar:
        for name, data in files.items():
            if name.endswith("/"):
                _add(tar, name.rstrip("/"), b"", mode=0o755, kind=tarfile.DIRTYPE)
            elif isinstance(data, tuple):
                _add(tar, name, b"", kind=data[0], linkname=data[1])
            else:
                _add(tar, name, data, mode=0o755 if _executable(name) else 0o644)
    return out.getvalue()


def bundle_bytes(sums, sig, package_name, package):
    """A ".corvane-update" bundle: an uncompressed ustar archive of exactly three regular
    files, SHA256SUMS, SHA256SUMS.sig and the package."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        _add(tar, SUMS, sums)
        _add(tar, SUMS_SIG, sig)
        _add(tar, package_name, package)
    return out.getvalue()


def sums_text(entries, crlf=False):
    """Checksum-list text in the layout of sha256sum: "<hash>  <name>" per line."""
    end = "\r\n" if crlf else "\n"
    return "".join(f"{hashlib.sha256(data).hexdigest()}  {name}{end}" for name, data in entries).encode()


# --- releases --------------------------------------------------------------------------------------


def asset_names(version):
    """The twelve expected asset names of release "v<version>", in feed order."""
    names = [f"corvane-{version}-{t}.tar.gz" for t in TARGETS]
    names += [f"corvane-{version}-{t}.corvane-update" for t in TARGETS]
    names += [f"venus-data-corvane-{version}-armv7.tgz", SUMS, SUMS_SIG, PUBLIC_KEY_ASSET]
    return names


def make_release(fixture, version, key, public_pem=None, name=None, body=None,
                 published_at="2026-01-15T10:00:00Z", package_files=None, crlf=False):
    """Writes the twelve assets of release "v<version>" into FIXTURE/releases/v<version>/
    and its description into release.json there. `key` is the signing private key;
    `public_pem` defaults to the key's "-public.pem" sibling. `package_files(version,
    target)` gives a package's files (default_package_files). Gives the description:
    {"tag_name", "name", "body", "published_at", "assets": [{"name","size","sha256"}]}."""
    tag = f"v{version}"
    out = os.path.join(fixture, "releases", tag)
    os.makedirs(out, exist_ok=True)
    if public_pem is None:
        public_pem = key[: -len(".key")] + "-public.pem"
    with open(public_pem, "rb") as f:
        pem = f.read()
    files_of = package_files or default_package_files
    packages = [(f"corvane-{version}-{t}.tar.gz", package_bytes(files_of(version, t))) for t in TARGETS]
    venus = (f"venus-data-corvane-{version}-armv7.tgz",
             package_bytes({"corvane/": None, "corvane/corvane": files_of(version, TARGETS[1])["corvane"]}))
    sums = sums_text(packages + [venus, (PUBLIC_KEY_ASSET, pem)], crlf=crlf)
    sig = sign(key, sums)
    bundles = [(f"corvane-{version}-{t}.corvane-update", bundle_bytes(sums, sig, pkg_name, pkg))
               for t, (pkg_name, pkg) in zip(TARGETS, packages)]
    contents = dict(packages + bundles + [venus, (SUMS, sums), (SUMS_SIG, sig), (PUBLIC_KEY_ASSET, pem)])
    assets = []
    for asset in asset_names(version):
        data = contents[asset]
        with open(os.path.join(out, asset), "wb") as f:
            f.write(data)
        assets.append({"name": asset, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    release = {
        "tag_name": tag,
        "name": name if name is not None else f"corvane {version}",
        "body": body if body is not None else f"## corvane {version}\n\n- Fixes and improvements.\n",
        "published_at": published_at,
        "assets": assets,
    }
    with open(os.path.join(out, "release.json"), "w") as f:
        json.dump(release, f, indent=1)
    return release


def read_releases(fixture):
    """The descriptions of every release in FIXTURE, newest version first."""
    root = os.path.join(fixture, "releases")
    found = []
    for tag in os.listdir(root) if os.path.isdir(root) else []:
        path = os.path.join(root, tag, "release.json")
        if os.path.isfile(path):
            with open(path) as f:
                found.append(json.load(f))

    def key(r):
        try:
            return tuple(int(x) for x in r["tag_name"][1:].split("."))
        except ValueError:
            return (-1,)

    return sorted(found, key=key, reverse=True)


def feed_document(releases, base_url):
    """The public release feed for `releases` (descriptions), addresses below base_url."""
    base = base_url.rstrip("/")
    return {
        "schema_version": 1,
        "releases": [{
            "schema_version": 1,
            "tag_name": r["tag_name"],
            "name": r["name"],
            "body": r["body"],
            "draft": False,
            "prerelease": False,
            "published_at": r["published_at"],
            "assets": [{
                "name": a["name"],
                "browser_download_url": f"{base}/releases/{r['tag_name']}/{a['name']}",
                "size": a["size"],
                "sha256": a["sha256"],
            } for a in r["assets"]],
        } for r in releases],
    }


def write_feed(fixture, base_url, releases=None):
    """Writes FIXTURE/v1/releases.json for the fixture's releases (or `releases`)."""
    doc = feed_document(read_releases(fixture) if releases is None else releases, base_url)
    os.makedirs(os.path.join(fixture, "v1"), exist_ok=True)
    path = os.path.join(fixture, "v1", "releases.json")
    with open(path, "w") as f:
        json.dump(doc, f, separators=(",", ":"))
    return path


def import_dist(fixture, dist_dir, version):
    """Serves the output of `make dist` (scripts/dist): copies its assets into
    FIXTURE/releases/v<version>/ and writes release.json there, listing the
    expected assets that the set holds, in feed order. Gives the description."""
    tag = f"v{version}"
    out = os.path.join(fixture, "releases", tag)
    os.makedirs(out, exist_ok=True)
    assets = []
    for asset in asset_names(version):
        src = os.path.join(dist_dir, asset)
        if not os.path.exists(src):
            continue
        with open(src, "rb") as f:
            data = f.read()
        with open(os.path.join(out, asset), "wb") as f:
            f.write(data)
        assets.append({"name": asset, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    release = {"tag_name": tag, "name": f"corvane {version}", "body": f"## corvane {version}\n",
               "published_at": "2026-01-15T10:00:00Z", "assets": assets}
    with open(os.path.join(out, "release.json"), "w") as f:
        json.dump(release, f, indent=1)
    return release


def make_fixture(fixture, versions=("1.2.3",), base_url=None, key_bits=3072, exponent=65537,
                 package_files=None):
    """A signing key and one release per version; the feed too when base_url is given.
    Gives (private_key, public_pem)."""
    key, pub = make_signing_key(os.path.join(fixture, "keys"), bits=key_bits, exponent=exponent)
    for v in versions:
        make_release(fixture, v, key, pub, package_files=package_files)
    if base_url:
        write_feed(fixture, base_url)
    return key, pub


def main(argv=None):
    ap = argparse.ArgumentParser(description="Builds a fixture directory of signed corvane releases.")
    ap.add_argument("directory")
    ap.add_argument("--version", action="append", dest="versions", help="release version (repeatable)")
    ap.add_argument("--base-url", help="write v1/releases.json with addresses below this URL")
    ap.add_argument("--key-bits", type=int, default=3072)
    ap.add_argument("--exponent", type=int, default=65537)
    ap.add_argument("--certs", action="store_true", help="also write a test CA and server certificate")
    ap.add_argument("--recording", action="store_true",
                    help="packages whose program and watchdog record how they were started")
    args = ap.parse_args(argv)
    make_fixture(args.directory, args.versions or ["1.2.3"], args.base_url, args.key_bits, args.exponent,
                 recording_package_files if args.recording else None)
    if args.certs:
        make_certificates(os.path.join(args.directory, "tls"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

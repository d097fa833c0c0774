#!/usr/bin/python3
"""Black-box tests of a vendor cloud under its production host name.

The unchanged corvane binary is run inside a private user, mount and network
namespace (`unshare -rnm`) where loopback is up, "/etc/hosts" maps the cloud's
host names to 127.0.0.1, and "/etc/ssl/certs/ca-certificates.crt" is the system
bundle plus a test CA made with openssl for this run. The simulator listens on
127.0.0.1:443 inside; the GX client and the HTTPS status requests of the
scenario run inside too. Nothing leaves loopback, and the binary has no seam.

In a test module:

    import cloud_ns

    def test_cloud(tmp_path):
        ns = cloud_ns.CloudNamespace(tmp_path, ["api.example.com"])  # skips where unavailable
        ns.run_scenario(__file__, "drive", "more", "args")          # fails with the scenario's output

    def drive(more, args):                      # runs inside, as root of the namespace
        cert, key = cloud_ns.server_files()     # the server certificate (host names + 127.0.0.1)
        ...start the simulator on 127.0.0.1:443 with cert/key, then corvane...

    if __name__ == "__main__":
        cloud_ns.scenario_main({"drive": drive})

A scenario ends normally on success; an exception (a failed assert) ends it
with its traceback, which run_scenario shows. `make_certificates` alone (or
`cloud_ns.py certs DIR HOST...`) gives unit tests a test CA and a server
certificate for their own simulator on a free port.
"""

import ctypes
import os
import shutil
import subprocess
import sys

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
_MS_BIND = 4096
_CERT_ENV = "CLOUD_NS_CERT"
_KEY_ENV = "CLOUD_NS_KEY"


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def make_certificates(directory, hosts):
    """Writes ca.pem, ca.key, server.pem, server.key into `directory`: a test CA
    and a server certificate signed by it for every host name and 127.0.0.1.
    Gives (ca_pem, server_pem, server_key) paths."""
    os.makedirs(directory, exist_ok=True)
    p = lambda name: os.path.join(directory, name)  # noqa: E731
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *curve, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2",
             "-subj", "/CN=Corvane Test Cloud CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    _openssl("req", *curve, "-keyout", p("server.key"), "-out", p("server.csr"),
             "-subj", f"/CN={hosts[0] if hosts else '127.0.0.1'}")
    names = ",".join([f"DNS:{h}" for h in hosts] + ["IP:127.0.0.1"])
    with open(p("server.ext"), "w") as f:
        f.write(f"subjectAltName={names}\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n")
    _openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
             "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext"))
    return p("ca.pem"), p("server.pem"), p("server.key")


def why_unavailable():
    """None when a cloud namespace can be made here, else the reason."""
    for tool in ("unshare", "ip", "openssl"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    if not os.path.exists(SYSTEM_BUNDLE):
        return f"{SYSTEM_BUNDLE} does not exist"
    try:
        r = subprocess.run(["unshare", "-rnm", "true"], capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.SubprocessError) as e:
        return f"unshare -rnm cannot run: {e}"
    if r.returncode != 0:
        return f"unshare -rnm fails: {r.stderr.strip() or r.returncode}"
    return None


class CloudNamespace:
    """A test CA, a server certificate, a hosts file and a CA bundle in
    `work`, for programs run inside the namespace by run()/run_scenario().
    Skips the calling test where no namespace can be made."""

    def __init__(self, work, hosts):
        reason = why_unavailable()
        if reason:
            import pytest

            pytest.skip(f"cloud namespace unavailable: {reason}")
        self.work = os.path.join(str(work), "cloud-ns")
        self.hosts = list(hosts)
        self.ca_pem, self.server_pem, self.server_key = make_certificates(self.work, self.hosts)
        self.hosts_file = os.path.join(self.work, "hosts")
        with open(self.hosts_file, "w") as f:
            f.write("127.0.0.1\tlocalhost\n::1\tlocalhost\n")
            for h in self.hosts:
                f.write(f"127.0.0.1\t{h}\n")
        self.bundle = os.path.join(self.work, "ca-certificates.crt")
        with open(self.bundle, "w") as out:
            with open(SYSTEM_BUNDLE) as system:
                out.write(system.read())
            with open(self.ca_pem) as ca:
                out.write("\n" + ca.read())

    def run(self, argv, timeout=300):
        """Runs argv inside the namespace to its end; gives the
        CompletedProcess (text output)."""
        env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
        env[_CERT_ENV] = self.server_pem
        env[_KEY_ENV] = self.server_key
        inner = ["unshare", "-rnm", sys.executable, os.path.abspath(__file__), "enter",
                 self.hosts_file, self.bundle, "--", *argv]
        return subprocess.run(inner, env=env, capture_output=True, text=True, timeout=timeout)

    def run_scenario(self, script, name, *args, timeout=300):
        """Runs `script`'s scenario `name` inside; fails the test with its
        output unless it ends with success."""
        r = self.run([sys.executable, os.path.abspath(script), name, *args], timeout=timeout)
        assert r.returncode == 0, (f"scenario {name} failed: {failure_line(r.stderr)}\n"
                                   f"{r.stdout[-6000:]}\n{r.stderr[-6000:]}")
        return r


def failure_line(stderr):
    """The first line of the exception that ended a scenario (a wait's name
    and what it waited for), which the tail of a long message loses; the
    last line of `stderr` when it holds no traceback."""
    lines = stderr.splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith("Traceback (most recent call last):")]
    if starts:
        for line in lines[starts[-1] + 1:]:
            # The frames are indented; a source line that changed since
            # the scenario started may leave its carets in the margin.
            if line and not line[0].isspace() and set(line) - set("^~"):
                return line[:1000]
    return lines[-1][:1000] if lines else "(no output)"


def server_files():
    """Inside the namespace: the server certificate and key paths."""
    return os.environ[_CERT_ENV], os.environ[_KEY_ENV]


def scenario_main(scenarios):
    """The `__main__` of a test module: runs the scenario named by argv[1]
    with the remaining arguments."""
    if len(sys.argv) >= 2 and sys.argv[1] in scenarios:
        # The module's own directory holds conftest and the shared helpers.
        sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[0])))
        scenarios[sys.argv[1]](*sys.argv[2:])
        print(f"scenario {sys.argv[1]} ok")


def _bind(source, target):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(source.encode(), target.encode(), None, _MS_BIND, None) != 0:
        err = ctypes.get_errno()
        sys.exit(f"cloud_ns: bind mount of {source} over {target} failed: {os.strerror(err)}")


def _enter(hosts_file, bundle, argv):
    """Inside the new namespaces: loopback up, the files over the system's,
    then the program in place of this one."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    _bind(hosts_file, "/etc/hosts")
    _bind(bundle, SYSTEM_BUNDLE)
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    if len(sys.argv) >= 6 and sys.argv[1] == "enter" and sys.argv[4] == "--":
        _enter(sys.argv[2], sys.argv[3], sys.argv[5:])
    elif len(sys.argv) >= 3 and sys.argv[1] == "certs":
        print(*make_certificates(sys.argv[2], sys.argv[3:]))
    else:
        sys.exit("usage: cloud_ns.py certs DIR HOST... | enter HOSTS BUNDLE -- PROGRAM [ARG...]")

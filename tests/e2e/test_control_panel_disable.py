"""`corvane --control-panel disable` against a real route at the GX's own
nginx locations.

The command always works on the GX paths ("/run/nginx/sites-enabled",
"/usr/sbin/nginx", "/run/corvane-gx-management.lock", port 80) and only on a
GX ("/etc/venus/machine"), so the scenario runs inside a private user, mount
and network namespace (`unshare -rnm`) where:
  - "/etc" is an overlay whose upper layer holds "venus/machine";
  - "/run" is a fresh tmpfs with "nginx/sites-enabled";
  - "/usr/sbin/nginx" is a wrapper that records its arguments and runs the
    real nginx (bind-mounted aside first) with a configuration under a
    temporary prefix that includes "/run/nginx/sites-enabled/*".
The Control Panel task (tools/control_panel_harness) installs the route on
those paths; then the unchanged corvane binary removes it. Nothing of the
host is changed: every mount lives and dies with the namespace."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import stop_program, unread_output

SKIP = 77
SITES = "/run/nginx/sites-enabled"
MESSAGE = "Control Panel disabled; owned route removed. Restart Corvane to refresh GX metadata.\n"


def test_disable_removes_the_route_that_the_record_names(corvane_bin, tmp_path):
    harness = os.environ.get("CORVANE_CONTROL_PANEL_HARNESS")
    if not harness:
        pytest.skip("CORVANE_CONTROL_PANEL_HARNESS is not set")
    for tool in ("unshare", "ip", "openssl"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is not installed")
    if not os.access("/usr/sbin/nginx", os.X_OK):
        pytest.skip("nginx is not installed")
    r = subprocess.run(["unshare", "-rnm", sys.executable, os.path.abspath(__file__), "scenario",
                        os.path.abspath(corvane_bin), os.path.abspath(harness), str(tmp_path)],
                       capture_output=True, text=True, timeout=240)
    if r.returncode == SKIP:
        pytest.skip(r.stdout.strip().splitlines()[-1] if r.stdout.strip() else "namespace set-up failed")
    assert r.returncode == 0, f"scenario failed:\n{r.stdout[-6000:]}\n{r.stderr[-6000:]}"


# ---------------------------------------------------------------- inside the namespace

def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60, **kw)


def skip(reason):
    print(f"SKIP: {reason}", flush=True)
    sys.exit(SKIP)


def mount(*args):
    r = run("mount", *args)
    if r.returncode != 0:
        skip(f"mount {' '.join(args)}: {r.stderr.strip()}")


def wait_until(check, what, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def probe(address):
    """The route probe that nginx answers itself: the x-corvane-route value,
    or None when nothing answers it."""
    try:
        with socket.create_connection((address, 80), timeout=5) as s:
            s.sendall(b"GET /.corvane-gx-route HTTP/1.1\r\nHost: gx\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
    except OSError:
        return None
    head = answer.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    if not head[0].startswith("HTTP/1.1 200"):
        return None
    for line in head[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "x-corvane-route":
            return value.strip()
    return None


def gx_paths(work):
    """The GX's nginx locations, backed by directories under `work`."""
    run("ip", "link", "set", "lo", "up", check=True)
    for d in ("etc-upper", "etc-work", "nginx/logs"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    mount("-t", "overlay", "overlay", "-o",
          f"lowerdir=/etc,upperdir={work}/etc-upper,workdir={work}/etc-work", "/etc")
    os.makedirs("/etc/venus", exist_ok=True)
    with open("/etc/venus/machine", "w") as f:
        f.write("einstein\n")
    mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run")
    os.makedirs(SITES)

    prefix = os.path.join(work, "nginx")
    with open(os.path.join(prefix, "nginx.conf"), "w") as f:
        f.write(f"user root root;\npid {prefix}/nginx.pid;\nerror_log {prefix}/logs/error.log;\n"
                "events { worker_connections 64; }\n"
                f"http {{\n    access_log off;\n    client_body_temp_path {prefix}/logs/body;\n"
                f"    proxy_temp_path {prefix}/logs/proxy;\n    fastcgi_temp_path {prefix}/logs/fastcgi;\n"
                f"    uwsgi_temp_path {prefix}/logs/uwsgi;\n    scgi_temp_path {prefix}/logs/scgi;\n"
                f"    include {SITES}/*;\n}}\n")
    real = os.path.join(work, "nginx-real")
    open(real, "w").close()
    mount("--bind", "/usr/sbin/nginx", real)
    wrapper = os.path.join(work, "nginx-wrapper")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\necho "$*" >> {prefix}/calls\n'
                f'exec {real} -p {prefix}/ -c {prefix}/nginx.conf -e {prefix}/logs/error.log "$@"\n')
    os.chmod(wrapper, 0o755)
    mount("--bind", wrapper, "/usr/sbin/nginx")
    return prefix


def calls(prefix):
    try:
        with open(os.path.join(prefix, "calls")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def scenario(corvane_bin, harness, work):
    prefix = gx_paths(work)
    # The GX's nginx, running before any route exists.
    subprocess.run(["/usr/sbin/nginx"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=60)
    os.remove(os.path.join(prefix, "calls"))
    data = os.path.join(work, "data")
    os.makedirs(os.path.join(data, "tls"))
    web_port = free_port()
    with open(os.path.join(data, "config.yaml"), "w") as f:
        f.write(f"charger_integration:\n  type: dummy\nweb:\n  host: 127.0.0.1\n  port: {web_port}\n")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", os.path.join(work, "key.pem"), "-subj", "/CN=localhost", "-addext",
        "subjectAltName=DNS:localhost", "-days", "2", "-outform", "DER", "-out",
        os.path.join(data, "tls", "certificate.der"), check=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env.update({"ASAN_OPTIONS": "detect_leaks=0", "NO_COLOR": "1", "CORVANE_DISABLE_FILE_LOG": "1"})
    task = subprocess.Popen([harness, "--data-dir", data, "--web-port", str(web_port), "--sites-dir", SITES,
                             "--nginx", "/usr/sbin/nginx", "--lock-file", "/run/corvane-gx-management.lock",
                             "--http-port", "80"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=env)
    try:
        plan = None
        for line in task.stdout:
            if line.startswith('{"address"'):
                plan = json.loads(line)
                break
        assert plan, "the harness printed no plan"
        status_path = os.path.join(data, "gx-management-status.json")
        wait_until(lambda: (s := read_json(status_path)) and s["state"] == "ready", "the route to be ready")
    finally:
        stop_program(task, "the Control Panel harness", lambda: unread_output(task))
    link = f"corvane-{plan['digest']}.site"
    assert os.listdir(SITES) == [link]
    assert os.readlink(os.path.join(SITES, link)) == os.path.join(data, "gx-management.site")
    assert probe(plan["address"]).startswith(plan["digest"] + ":")
    os.remove(os.path.join(prefix, "calls"))

    # The settings have moved to the MQTT backend since: the route record,
    # not the new identity, names the route to remove.
    with open(os.path.join(data, "config.yaml"), "a") as f:
        f.write("victron_mqtt:\n  enabled: true\n  device_id: CORVANE00001\nmodbus_server:\n  enabled: false\n")
    r = run(corvane_bin, "--control-panel", "disable", env=dict(env, CORVANE_DATA_DIR=data))
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == MESSAGE

    assert os.listdir(SITES) == []
    assert not os.path.lexists(os.path.join(data, "gx-management.site"))
    with open(os.path.join(data, "gx-management.disabled")) as f:
        assert f.read() == "disabled\n"
    status = read_json(status_path)
    assert status["state"] == "disabled" and status["reason"] is None
    assert status["address"] == plan["address"]
    assert calls(prefix) == ["-T", "-t", "-s reload"]
    assert probe(plan["address"]) is None
    with open(os.path.join(prefix, "nginx.pid")) as f:
        os.kill(int(f.read().strip()), 0)  # the GX's nginx still runs

    # Nothing left to remove: no nginx run at all.
    os.remove(os.path.join(prefix, "calls"))
    r = run(corvane_bin, "--control-panel", "disable", env=dict(env, CORVANE_DATA_DIR=data))
    assert r.returncode == 0 and r.stdout == MESSAGE, r.stdout + r.stderr
    assert calls(prefix) == []
    r = run(corvane_bin, "--control-panel", "status", env=dict(env, CORVANE_DATA_DIR=data))
    assert json.loads(r.stdout)["state"] == "disabled"


def main():
    corvane_bin, harness, work = sys.argv[2:5]
    prefix = os.path.join(work, "nginx")
    try:
        scenario(corvane_bin, harness, work)
    finally:
        try:
            with open(os.path.join(prefix, "nginx.pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
    print("scenario ok")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "scenario":
        main()

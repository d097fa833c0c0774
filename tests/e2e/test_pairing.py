"""GX broker pairing through /api/gx/pairing in the running service.

A loopback broker host needs no pairing and is refused. In the private network
namespace, loopback gets one more address that plays the GX: mosquitto with a
TLS listener on its port 8883 and a password file, and the token API simulator
(tools/gx_token_api_sim) on its port 443, which adds each token it issues to
mosquitto's password file. Pairing stores "gx-pairing.json", and the GX-facing
MQTT clients then log in through the bridge as the token user."""

import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import time

import pytest

from conftest import end_program, fail_with, free_port, password_hash, wait_until

PASSWORD = "pairing:pw"
GX = "192.0.2.10"
DEVICE = "CV_E2E"
SIM = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "gx_token_api_sim", "gx_token_api_sim.py")


def call(port, method, path="/api/gx/pairing"):
    """The status and parsed JSON body of one request (None while the
    service does not answer)."""
    r = subprocess.run(["curl", "-sk", "--max-time", "60", "-u", f"admin:{PASSWORD}", "-X", method,
                        "-H", "Content-Type: application/json",
                        *(["--data", "{}"] if method != "GET" else []),
                        "-w", "\n%{http_code}", f"https://127.0.0.1:{port}{path}"],
                       capture_output=True, text=True, timeout=90)
    if r.returncode != 0:
        return None, None
    body, _, code = r.stdout.rpartition("\n")
    return int(code), (json.loads(body) if body else None)


def write_config(data_dir, web_port, broker_host, broker_port=1883):
    os.makedirs(data_dir, exist_ok=True)
    with open(os.path.join(data_dir, "config.yaml"), "w") as f:
        f.write("charger_integration:\n  type: dummy\n"
                f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n"
                f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n'
                "victron_gx:\n  enabled: true\n  ip: 127.0.0.1\n  port: 1\n"
                f"victron_mqtt:\n  enabled: true\n  broker_host: \"{broker_host}\"\n  broker_port: {broker_port}\n"
                f"  client_id: corvane-e2e\n  device_id: {DEVICE}\n  management_ip: 127.0.0.1\n")


def wait_answering(port):
    return wait_until(lambda: call(port, "GET")[0], 60, "the web server")


def test_loopback_broker_needs_no_pairing(corvane):
    web_port = free_port()
    write_config(corvane.data_dir, web_port, " localhost ")
    corvane.start_collecting()
    wait_answering(web_port)
    code, body = call(web_port, "GET")
    assert code == 200
    assert list(body) == ["local_broker", "broker_host", "paired", "token_name", "tls_port", "certificate_sha256",
                          "paired_at", "connection_error"]
    assert body["local_broker"] is True and body["paired"] is False and body["broker_host"] == "localhost"
    code, body = call(web_port, "POST")
    assert code == 409
    assert list(body) == ["code", "error"] and body["code"] == "local_broker"
    code, body = call(web_port, "DELETE")
    assert code == 200 and body["paired"] is False


def wait_port(host, port):
    def up():
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_until(up, 10, f"{host}:{port}")


@pytest.fixture
def gx(tmp_path):
    """The GX address on loopback, mosquitto over TLS on 8883 and the token
    API on 443 there."""
    for tool in ("mosquitto", "mosquitto_passwd", "openssl", "ip"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is not installed")
    subprocess.run(["ip", "addr", "replace", f"{GX}/32", "dev", "lo"], check=True)
    work = str(tmp_path)
    cert, key = os.path.join(work, "gx.crt"), os.path.join(work, "gx.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "1", "-subj", "/CN=venus.local", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    fp = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                        check=True, capture_output=True, text=True).stdout.strip().split("=", 1)[1]
    passwd = os.path.join(work, "passwd")
    subprocess.run(["mosquitto_passwd", "-b", "-c", passwd, "someone", "else"], check=True)
    log = os.path.join(work, "mosquitto.log")
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener 8883 {GX}\ncertfile {cert}\nkeyfile {key}\npassword_file {passwd}\n"
                f"allow_anonymous false\npersistence false\nuser root\nlog_dest file {log}\n"
                "log_type all\nconnection_messages true\n")
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sim = subprocess.Popen([sys.executable, SIM, "--cert", cert, "--key", key, "--passwd", passwd, "--host", GX,
                            "--port", "443", "--mosquitto-pid", str(broker.pid)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert sim.stdout.readline().startswith("listening")
        wait_port(GX, 8883)
        yield {"fingerprint": fp, "log": log}
    finally:
        fail_with([end_program(sim, "the GX token API simulator"), end_program(broker, "mosquitto")])


def test_pairing_through_the_token_api_and_the_bridge(corvane, gx):
    web_port = free_port()
    write_config(corvane.data_dir, web_port, f" {GX} ")
    _, lines = corvane.start_collecting()
    wait_answering(web_port)
    code, body = call(web_port, "GET")
    assert code == 200 and body["paired"] is False and body["local_broker"] is False
    assert body["broker_host"] == GX

    code, body = call(web_port, "POST")
    assert code == 200, body
    assert body["paired"] is True
    assert body["token_name"] == f"token/evcharger/{DEVICE}"
    assert body["tls_port"] == 8883
    assert body["certificate_sha256"] == gx["fingerprint"]
    assert body["paired_at"].endswith("Z")
    assert "password" not in body

    path = os.path.join(corvane.data_dir, "gx-pairing.json")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path) as f:
        stored = json.load(f)
    assert list(stored) == ["broker_host", "device_id", "token_name", "password", "tls_port",
                            "certificate_sha256", "paired_at"]
    code, body = call(web_port, "GET")
    assert body["paired"] is True and body["connection_error"] is None

    # The GX-facing site reader logs in through the bridge as the token user.
    def logged_in():
        with open(gx["log"]) as f:
            return any("as corvane-e2e" in line and f"u'token/evcharger/{DEVICE}'" in line for line in f)
    wait_until(logged_in, 60, "the GX-facing client's login through the bridge")
    assert not any(stored["password"] in line for line in lines)

    code, body = call(web_port, "DELETE")
    assert code == 200 and body["paired"] is False and body["token_name"] is None
    assert not os.path.exists(path)
    assert any("Forgot the GX MQTT pairing" in line for line in lines)

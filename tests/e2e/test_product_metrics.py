"""Product metrics from outside: the preview and the stored file with
metrics off, the daily upload of a stored due report to the metrics
simulator, and a redirect answer that is not followed. The service runs
through its harness with the simulator as the metrics endpoint."""

import json
import os
import subprocess
import sys
import time
import uuid

import pytest

from conftest import free_port, https_json, password_hash, program_from, stop_each, stop_program, unread_output, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIM = os.path.join(ROOT, "tools", "metrics_sim", "metrics_sim.py")
PASSWORD = "metrics:pw"
ENDPOINT = "/api/v1/product-metrics"


def certificates(directory):
    """A test CA and a server certificate for 127.0.0.1: (ca, cert, key)."""
    sys.path.insert(0, os.path.join(ROOT, "tools", "release_sim"))
    try:
        from make_release import make_certificates
    except ImportError:
        make_certificates = None
    if make_certificates:
        return make_certificates(directory)
    p = lambda name: os.path.join(directory, name)  # noqa: E731
    os.makedirs(directory, exist_ok=True)
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    subprocess.run(["openssl", "req", "-x509", *curve, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2",
                    "-subj", "/CN=Corvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], check=True, capture_output=True)
    subprocess.run(["openssl", "req", *curve, "-keyout", p("server.key"), "-out", p("server.csr"),
                    "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n")
    subprocess.run(["openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                    "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext")],
                   check=True, capture_output=True)
    return p("ca.pem"), p("server.pem"), p("server.key")


class MetricsSim:
    def __init__(self, work, answers=""):
        self.ca, cert, key = certificates(os.path.join(work, "tls"))
        self.record = os.path.join(work, "requests.jsonl")
        self.proc = subprocess.Popen([sys.executable, SIM, "--cert", cert, "--key", key, "--record", self.record,
                                      "--answers", answers], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("listening "), line
        self.port = int(line.split()[1])

    def requests(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        try:
            stop_program(self.proc, "the metrics simulator", lambda: unread_output(self.proc), stop=self.proc.kill)
        finally:
            self.proc.stdout.close()


@pytest.fixture
def metrics_sim(tmp_path):
    sims = []

    def start(answers=""):
        s = MetricsSim(str(tmp_path / f"sim{len(sims)}"), answers)
        sims.append(s)
        return s

    yield start
    stop_each(*(s.close for s in sims))


@pytest.fixture
def harness():
    return program_from("CORVANE_SERVICE_HARNESS")


class Service:
    """The harness with the demo charger and the metrics endpoint."""

    def __init__(self, harness, data_dir, sim, enabled, endpoint=True):
        self.port = free_port()
        self.data_dir = str(data_dir)
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "config.yaml"), "w") as f:
            f.write(f"product_metrics_enabled: {'true' if enabled else 'false'}\n"
                    "charger_integration:\n  type: dummy\n"
                    "poll_interval_ms: 1000\ntimezone: UTC\n"
                    f"web:\n  host: 127.0.0.1\n  port: {self.port}\n  auth_enabled: true\n"
                    f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n')
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        env.update(CORVANE_DATA_DIR=self.data_dir, NO_COLOR="1", ASAN_OPTIONS="detect_leaks=0")
        where = f"https://127.0.0.1:{sim.port}{ENDPOINT}" if endpoint else ""
        self.proc = subprocess.Popen(
            [harness, "--product-metrics-endpoint", where, "--extra-ca-file", sim.ca, "--"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self.preview() is not None, 90, "web server answering")

    def preview(self):
        return https_json(self.port, "/api/product-metrics", "admin", PASSWORD)

    def state_file(self):
        return os.path.join(self.data_dir, "product-metrics.json")

    def stop(self):
        """Stops the service; fails the test when it had ended by itself."""
        stop_program(self.proc, "the service harness")


def stored_state(next_due, dims):
    """A state file as this build writes it, with a report that has counts."""
    now = int(time.time())
    report = {"schema_version": 1, "report_id": str(uuid.uuid4()), "dimensions": dims,
              "counters": {"polls": 4, "mode_manual": 1, "control_manual": 4}}
    return {"active": report, "pending": None, "next_due": next_due, "started": now - 3600,
            "observed_millis": 180000}


def start_up_dimensions(harness, sim, tmp_path):
    """The dimensions of this build, from a first start with metrics off."""
    probe = Service(harness, tmp_path / "probe", sim, enabled=False)
    try:
        return probe.preview()["report"]["dimensions"]
    finally:
        probe.stop()


def test_metrics_off_shows_an_empty_preview_and_removes_the_file(harness, metrics_sim, tmp_path):
    sim = metrics_sim()
    data = tmp_path / "data"
    os.makedirs(data)
    with open(data / "product-metrics.json", "w") as f:
        json.dump(stored_state(int(time.time()) - 10, {"version": "0.0.1"}), f)
    s = Service(harness, data, sim, enabled=False)
    try:
        doc = s.preview()
        assert doc["enabled"] is False
        assert doc["pending_report"] is None
        assert doc["report"]["counters"] == {"observed_minutes": 0}
        dims = doc["report"]["dimensions"]
        assert dims["adapter"] == "demo" and dims["channel"] == "stable" and dims["model"] == "unknown"
        assert len(dims) == 11
        assert not os.path.exists(s.state_file())
        assert sim.requests() == []
        # The wizard reads from the setup status whether reports can be sent.
        status = https_json(s.port, "/api/setup/status", "admin", PASSWORD)
        assert status["product_metrics_upload_address_configured"] is True
    finally:
        s.stop()


def start_with_due_report(harness, sim, tmp_path):
    dims = start_up_dimensions(harness, sim, tmp_path)
    data = tmp_path / "data"
    os.makedirs(data)
    stored = stored_state(int(time.time()) - 10, dims)
    with open(data / "product-metrics.json", "w") as f:
        json.dump(stored, f)
    return Service(harness, data, sim, enabled=True), stored


def test_a_due_report_is_sent_within_the_first_tick(harness, metrics_sim, tmp_path):
    sim = metrics_sim()
    s, stored = start_with_due_report(harness, sim, tmp_path)
    try:
        wait_until(lambda: len(sim.requests()) >= 1, 100, "one upload")
        req = sim.requests()[0]
        assert req["method"] == "POST" and req["path"] == ENDPOINT
        assert req["headers"]["content-type"] == "application/json"
        body = json.loads(req["body"])
        assert list(body) == ["schema_version", "report_id", "dimensions", "counters"]
        assert body["report_id"] == stored["active"]["report_id"]
        assert body["counters"]["observed_minutes"] == 3
        # The stored report goes on counting the polls of this run until the
        # tick rolls it.
        assert body["counters"]["polls"] >= 4

        def saved():
            try:
                with open(s.state_file()) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None

        wait_until(lambda: (saved() or {}).get("pending", "x") is None and
                   saved()["next_due"] > time.time() + 86000, 30, "state saved after the upload")
        state = saved()
        assert list(state) == ["active", "pending", "next_due", "started", "observed_millis"]
        assert 86400 - 60 <= state["next_due"] - time.time() <= 90000
        time.sleep(2)
        assert len(sim.requests()) == 1
    finally:
        s.stop()


def test_a_redirect_is_not_followed(harness, metrics_sim, tmp_path):
    sim = metrics_sim("301")
    s, _ = start_with_due_report(harness, sim, tmp_path)
    try:
        wait_until(lambda: len(sim.requests()) >= 1, 100, "one upload")
        time.sleep(3)
        reqs = sim.requests()
        assert len(reqs) == 1
        assert reqs[0]["path"] == ENDPOINT
        assert s.preview()["pending_report"] is not None  # kept for the retry an hour later
    finally:
        s.stop()


def test_without_an_address_nothing_is_sent_and_the_preview_says_so(harness, metrics_sim, tmp_path):
    # Usage sharing on and a report due, but the build names no address.
    sim = metrics_sim()
    dims = start_up_dimensions(harness, sim, tmp_path)
    data = tmp_path / "data"
    os.makedirs(data)
    stored = stored_state(int(time.time()) - 10, dims)
    with open(data / "product-metrics.json", "w") as f:
        json.dump(stored, f)
    s = Service(harness, data, sim, enabled=True, endpoint=False)
    try:
        doc = s.preview()
        assert doc["enabled"] is True
        assert doc["upload_address_configured"] is False
        assert doc["upload_note"].startswith("This build has no product-metrics address")
        status = https_json(s.port, "/api/setup/status", "admin", PASSWORD)
        assert status["product_metrics_upload_address_configured"] is False
        # Nothing is read or written in this run: the stored state stays as it was.
        with open(s.state_file()) as f:
            assert json.load(f) == stored
    finally:
        s.stop()
    assert sim.requests() == []

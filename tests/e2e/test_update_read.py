"""The read-only update routes of the running service (through
tools/corvane_service_harness, which points the service's release addresses
at the release simulator on 127.0.0.1): the public feed listed and checked,
a GitLab repository whose token goes only to its own origin, and a GitHub
repository whose token goes to the API host as a Bearer token."""

import json
import os
import subprocess
import sys

import pytest

from conftest import free_port, password_hash, stop_program, wait_until
from update_root import harness_path

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIM = os.environ.get("CORVANE_RELEASE_SIM", os.path.join(ROOT, "tools", "release_sim", "release_sim.py"))
sys.path.insert(0, os.path.dirname(SIM))
import make_release  # noqa: E402

PASSWORD = "WebPw-update-4c1d"
TOKEN = "glpat-Secret-Token-93xq"


class ReleaseSim:
    """The release simulator on 127.0.0.1, driven through its standard input."""

    def __init__(self, work):
        self.fixture = os.path.join(work, "fixture")
        self.certs = os.path.join(work, "certs")
        self.log = os.path.join(work, "requests.jsonl")
        os.makedirs(self.fixture, exist_ok=True)
        self.proc = subprocess.Popen([sys.executable, SIM, "--fixture", self.fixture, "--cert-dir", self.certs,
                                      "--log", self.log], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        assert first.startswith("listening "), first
        self.port = int(first.split()[1])
        self.ports = dict(line.split() for line in self.command("ports"))
        self.origin = f"https://127.0.0.1:{self.port}"
        self.alt_origin = f"https://127.0.0.1:{self.ports['alt']}"
        self.ca = os.path.join(self.certs, "ca.pem")

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        out = []
        while True:
            line = self.proc.stdout.readline()
            assert line, "release simulator ended"
            line = line.rstrip("\n")
            if line == "ok":
                return out
            assert not line.startswith("error"), line
            out.append(line)

    def requests(self):
        return [json.loads(line) for line in self.command("requests")]

    def put(self, rel, data):
        path = os.path.join(self.fixture, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(data if isinstance(data, str) else json.dumps(data))

    def close(self):
        """Ends the simulator with its "quit" command; fails the test when
        it had ended by itself."""
        def quit():
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()

        stop_program(self.proc, "the release simulator", stop=quit)


def feed_release(base, tag):
    version = tag[1:]
    names = [f"corvane-{version}-{t}.tar.gz" for t in make_release.TARGETS]
    names += [f"corvane-{version}-{t}.corvane-update" for t in make_release.TARGETS]
    names += [f"venus-data-corvane-{version}-armv7.tgz", "SHA256SUMS", "SHA256SUMS.sig", "release-signing-public.pem"]
    return {"schema_version": 1, "tag_name": tag, "name": f"Release {tag}", "body": f"Notes of **{tag}**",
            "draft": False, "prerelease": False, "published_at": "2026-03-01T10:00:00Z",
            "assets": [{"name": n, "browser_download_url": f"{base}/releases/{tag}/{n}", "size": 100,
                        "sha256": "0" * 64} for n in names]}


@pytest.fixture
def sim(tmp_path):
    s = ReleaseSim(str(tmp_path / "sim"))
    yield s
    s.close()


class Service:
    """The service through its harness with the release addresses at the simulator."""

    def __init__(self, corvane, sim, repository="", token=""):
        self.port = free_port()
        os.makedirs(corvane.data_dir, exist_ok=True)
        with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
            f.write("charger_integration:\n  type: dummy\npoll_interval_ms: 300\n"
                    f"web:\n  host: 127.0.0.1\n  port: {self.port}\n  auth_enabled: true\n"
                    f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n'
                    "updates:\n  enabled: true\n  auto_check: false\n  auto_update: false\n"
                    "  include_prereleases: false\n  check_interval_hours: 24\n"
                    f'  repository: "{repository}"\n  access_token: "{token}"\n')
        harness = harness_path(corvane.binary)
        corvane.binary = harness
        self.proc, self.lines = corvane.start_collecting(
            "--release-feed-base", sim.origin, "--github-web-host", "github.example",
            "--github-api-base", sim.origin, "--extra-ca-file", sim.ca, "--")
        wait_until(lambda: any("Web server listening at" in line for line in self.lines)
                   or self.proc.poll() is not None, 90, "web server listening")
        assert self.proc.poll() is None, "".join(self.lines)

    def call(self, path, method="GET"):
        """(status, parsed JSON body, raw body text)."""
        r = subprocess.run(["curl", "-sk", "--max-time", "90", "-X", method, "-u", f"admin:{PASSWORD}",
                            "-w", "\n%{http_code}", f"https://127.0.0.1:{self.port}{path}"],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        body, _, status = r.stdout.rpartition("\n")
        return int(status), json.loads(body), body


def test_public_feed_listing_and_check(corvane, sim):
    sim.put("v1/releases.json", {"schema_version": 1, "releases": [
        feed_release(sim.origin, t) for t in ("v0.66.107", "v0.70.1", "v0.68.0")]})
    svc = Service(corvane, sim)

    status, body, raw = svc.call("/api/update/status")
    assert status == 200
    # `built_in_feed`: this program names a release feed (the simulator's).
    # `rollback` and `download`: no update was rolled back, none is downloading.
    # `source`: the release source it asks, by its name.
    assert body == {"built_in_feed": True, "configured": True, "current_version": "0.66.107", "download": None,
                    "error": None, "last_check": None, "latest_version": None, "message": None, "rollback": None,
                    "source": {"kind": "feed", "name": sim.origin}, "update_available": False}
    assert raw.index('"configured"') < raw.index('"current_version"') < raw.index('"update_available"')

    status, releases, raw = svc.call("/api/update/releases")
    assert status == 200
    assert [r["tag"] for r in releases] == ["v0.66.107", "v0.70.1", "v0.68.0"]
    assert releases[1] == {"body": "Notes of **v0.70.1**", "body_html": "<p>Notes of <strong>v0.70.1</strong></p>\n",
                           "draft": False, "name": "Release v0.70.1", "prerelease": False,
                           "published_at": "2026-03-01T10:00:00Z", "tag": "v0.70.1"}

    status, check, _ = svc.call("/api/update/check", "POST")
    assert status == 200
    # The first suitable release in document order, not the highest version.
    assert check["latest_version"] == "v0.66.107"
    assert check["update_available"] is False
    assert check["error"] is None and isinstance(check["last_check"], int)

    # 1001 releases: the listing fails as a whole.
    sim.put("v1/releases.json", {"schema_version": 1, "releases": [
        feed_release(sim.origin, f"v1.0.{i}") for i in range(1001)]})
    status, body, raw = svc.call("/api/update/releases")
    assert status == 500
    assert raw == '{"error":"Update error: Unsupported release feed version or size","ok":false}'

    # An unavailable feed: the check still answers 200, with the error text.
    sim.command("rule /v1/releases.json 503")
    status, check, _ = svc.call("/api/update/check", "POST")
    assert status == 200
    assert check["error"] == "Update error: Release service unavailable: 503 Service Unavailable"
    assert check["latest_version"] is None and check["update_available"] is False

    status, body, raw = svc.call("/api/dbus")
    assert status == 200
    assert raw == ('{"message":"D-Bus cache is no longer available. Use Modbus TCP server for GX integration.",'
                   '"status":"deprecated"}')
    for r in sim.requests():
        assert r["path"] == "/v1/releases.json"
        assert r["user-agent"] == "corvane/0.66.107"
        assert r["authorization"] is None and r["private-token"] is None


def test_gitlab_token_only_on_the_repository_origin(corvane, sim):
    project = "api/v4/projects/group%2Fsub%2Fproject/releases"
    listing = [
        {"tag_name": "v0.67.0", "name": "Next", "description": "<script>alert(1)</script>\n\n~~old~~",
         "released_at": "2026-02-02T00:00:00Z"},
        {"tag_name": "v0.68.0-rc1", "description": "rc"},
    ]
    sim.put("gitlab/group/sub/project/releases.json", listing)
    svc = Service(corvane, sim, repository=f"https://127.0.0.1:{sim.port}/group/sub/project.git", token=TOKEN)

    status, releases, raw = svc.call("/api/update/releases")
    assert status == 200, raw
    assert [r["tag"] for r in releases] == ["v0.67.0"]
    assert "<script" not in releases[0]["body_html"]
    assert "<del>old</del>" in releases[0]["body_html"]
    [first] = sim.requests()
    assert first["path"] == "/" + project
    assert first["private-token"] == TOKEN
    assert first["authorization"] is None

    # Moved to another origin: the token stays behind.
    sim.command("clear")
    # (Rules hold on every listener: the moved listing lives at its own path.)
    sim.command(f"rule /moved 200 body {json.dumps(listing)}")
    sim.command(f"rule /{project} 302 location {sim.alt_origin}/moved")
    status, check, raw = svc.call("/api/update/check", "POST")
    assert status == 200, raw
    assert check["latest_version"] == "v0.67.0" and check["update_available"] is True
    hops = sim.requests()
    assert [(h["listener"], h["private-token"]) for h in hops] == [("tls", TOKEN), ("alt", None)]

    # A failure names no token either.
    sim.command(f"rule /{project} 401")
    status, body, raw = svc.call("/api/update/releases")
    assert status == 500
    assert body == {"error": "Update error: GitLab API error: 401 Unauthorized", "ok": False}
    svc.call("/api/update/status")
    assert not any(TOKEN in line for line in svc.lines), "the token reached the service's log"


def test_github_bearer_on_the_api_host(corvane, sim):
    sim.put("github/owner/repo/releases.json", [
        {"tag_name": "v0.69.0", "draft": True},
        {"tag_name": "v0.68.5", "name": "Stable", "body": "| a |\n|---|\n| 1 |", "draft": False,
         "prerelease": False, "published_at": "2026-01-05T00:00:00Z"},
    ])
    svc = Service(corvane, sim, repository="https://github.example/owner/repo", token=TOKEN)
    status, releases, raw = svc.call("/api/update/releases")
    assert status == 200, raw
    assert [r["tag"] for r in releases] == ["v0.68.5"]
    assert "<table>" in releases[0]["body_html"]
    [req] = sim.requests()
    assert req["path"] == "/repos/owner/repo/releases"
    assert req["authorization"] == f"Bearer {TOKEN}"
    assert req["private-token"] is None
    assert req["accept"] is None
    assert TOKEN not in raw
    assert not any(TOKEN in line for line in svc.lines)

"""The API description as the running service serves it: GET /openapi.json
answers the compact document that the unit tests check, with the version
that `corvane --version` prints, and Redocly CLI finds no problem in it."""
import json
import os
import subprocess

import pytest

from conftest import free_port, program_from
from test_web_app import AUTH, PASSWORD, Server, exchange

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
REDOCLY = os.path.join(ROOT, "node_modules", ".bin", "redocly")
REDOCLY_CONFIG = os.path.join(os.path.dirname(__file__), "redocly.yaml")


@pytest.fixture(scope="module")
def server(corvane_bin, tmp_path_factory):
    s = Server(corvane_bin, tmp_path_factory.mktemp("openapi") / "data", free_port())
    s.start()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def served(server):
    status, headers, body = exchange(*AUTH, server.url("/openapi.json"))
    assert status == 200
    assert headers["content-type"][0].startswith("application/json")
    return body


def unit_test_document(corvane_bin, tmp_path):
    """The document as the unit tests build it, written by their binary."""
    binary = program_from("CORVANE_OPENAPI_TEST",
                          os.path.join(os.path.dirname(corvane_bin), "..", "tests", "test_web_openapi"))
    out = tmp_path / "unit.json"
    env = dict(os.environ, CORVANE_OPENAPI_OUT=str(out), ASAN_OPTIONS="detect_leaks=0")
    subprocess.run([binary, "--gtest_filter=*WritesTheDocumentForTheBlackBoxTest*"], env=env, check=True,
                   capture_output=True, timeout=120)
    return out.read_bytes()


def test_served_document(corvane_bin, served, tmp_path):
    # Compact: no white space outside strings, so it equals its compact dump.
    doc = json.loads(served)
    assert served == json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()
    assert served == unit_test_document(corvane_bin, tmp_path)
    version = subprocess.run([corvane_bin, "--version"], capture_output=True, text=True, timeout=30,
                             env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0")).stdout.strip()
    assert version == "corvane " + doc["info"]["version"]
    assert len(doc["paths"]) == 48
    assert len(doc["components"]["schemas"]) == 33


def test_redocly_finds_no_problem(served, tmp_path):
    if not os.access(REDOCLY, os.X_OK):
        pytest.skip("Redocly CLI is not installed (scripts/setup runs npm ci)")
    path = tmp_path / "openapi.json"
    path.write_bytes(served)
    env = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true", NO_COLOR="1")
    r = subprocess.run([REDOCLY, "lint", "--config", REDOCLY_CONFIG, "--format=json", str(path)],
                       capture_output=True, text=True, timeout=300, env=env, cwd=str(tmp_path))
    report = json.loads(r.stdout)
    assert report["problems"] == [], json.dumps(report["problems"][:5], indent=1)
    assert report["totals"] == {"errors": 0, "warnings": 0, "ignored": 0}
    assert r.returncode == 0, r.stderr


def test_docs_redirects_to_the_viewer(server):
    status, headers, _ = exchange(*AUTH, server.url("/docs"))
    assert status == 303
    assert headers["location"] == ["/docs/"]


def test_read_operations_take_the_credentials_they_state(server, served):
    """Without credentials, a read operation whose requirement lists none is
    served and every other one is refused with 401 (the service is set up,
    so the setup operations ask for credentials too)."""
    doc = json.loads(served)
    assert doc["components"]["securitySchemes"]["basic_auth"] == {
        "type": "http", "scheme": "basic",
        "description": doc["components"]["securitySchemes"]["basic_auth"]["description"]}
    public = []
    for path, item in doc["paths"].items():
        op = item.get("get")
        if op is None:
            continue
        status, _, _ = exchange(server.url(path), timeout=5)
        if op["security"] == []:
            public.append(path)
            assert status not in (0, 401), path
        else:
            assert status == 401, (path, status)
    assert sorted(public) == ["/api/health", "/api/ready"]
    # The schemes work as declared: Basic, and the cookie that sign-in sets.
    assert exchange(*AUTH, server.url("/api/config"))[0] == 200
    cookie_name = doc["components"]["securitySchemes"]["session_cookie"]["name"]
    status, headers, _ = exchange("-X", "POST", "-H", "Content-Type: application/json", "--data",
                                  json.dumps({"username": "admin", "password": PASSWORD}), server.url("/api/login"))
    assert status == 200
    cookie = next(c.split(";", 1)[0] for c in headers["set-cookie"] if c.startswith(cookie_name + "="))
    assert exchange("-H", f"Cookie: {cookie}", server.url("/api/config"))[0] == 200

"""The embedded web interface over HTTPS, with curl: pages stamped with the
version, assets with year-long caching and weak entity tags (gzip-encoded for
clients that take it), the conditional
forms answered with 304, the /ui redirects, and the wizard at / while setup
is required."""

import gzip
import os
import re
import subprocess
import time

from conftest import free_port, password_hash

PASSWORD = "assets-secret-pw"
VERSION_RE = re.compile(r"\?v=(\d+\.\d+\.\d+)\"")


def curl(url, *args):
    """(status, headers as a list of (name, value), body) of one request."""
    r = subprocess.run(["curl", "-sk", "--max-time", "10", "-D", "-", "-o", "/dev/stdout", *args, url],
                       capture_output=True, timeout=20)
    raw = r.stdout
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    return status, headers, body


def header(headers, name):
    values = [v for n, v in headers if n == name]
    return values[0] if values else None


def wait_up(proc, base):
    deadline = time.monotonic() + 30
    while curl(base + "/api/health")[0] != 200:
        assert proc.poll() is None, "corvane ended: " + proc.stderr.read()
        assert time.monotonic() < deadline, "the HTTPS surface never answered"
        time.sleep(0.2)


def configured(c):
    port = free_port()
    os.makedirs(c.data_dir, exist_ok=True)
    with open(os.path.join(c.data_dir, "config.yaml"), "w") as f:
        f.write("charger_integration:\n  type: dummy\n"
                f"web:\n  host: 127.0.0.1\n  port: {port}\n  auth_enabled: true\n  username: admin\n"
                f"  password: {password_hash(PASSWORD)}\n"
                f"modbus_server:\n  enabled: false\n")
    return port


def test_assets_pages_and_conditional_requests(corvane):
    port = configured(corvane)
    base = f"https://127.0.0.1:{port}"
    proc = corvane.start()
    wait_up(proc, base)
    auth = ("-u", f"admin:{PASSWORD}")

    # The sign-in page is public and stamped; its assets are public too.
    status, headers, body = curl(base + "/login.html")
    assert status == 200
    assert header(headers, "content-type") == "text/html; charset=utf-8"
    assert header(headers, "cache-control") == "no-cache"
    assert b"__CORVANE_ASSET_VERSION__" not in body
    version = VERSION_RE.search(body.decode()).group(1)
    page_tag = header(headers, "etag")
    assert re.fullmatch(r'W/"[0-9a-f]{64}"', page_tag)
    status, headers, body = curl(base + "/login.html", "-H", f"if-none-match: {page_tag}")
    assert (status, body) == (304, b"")
    assert [n for n, _ in headers if n in ("etag", "cache-control")] == ["etag", "cache-control"]
    assert header(headers, "content-type") is None

    status, headers, body = curl(base + f"/js/login.js?v={version}")
    assert status == 200
    assert header(headers, "content-type") == "text/javascript"
    assert header(headers, "cache-control") == "public, max-age=31536000, immutable"
    tag = header(headers, "etag")
    assert re.fullmatch(r'W/"[0-9a-f]{64}"', tag)
    for inm in (tag, tag[2:], "*", f'"nope", {tag}'):
        status, headers, body = curl(base + "/js/login.js?v=other", "-H", f"if-none-match: {inm}")
        assert (status, body) == (304, b""), inm
        assert header(headers, "etag") == tag
    status, _, _ = curl(base + "/js/login.js", "-H", 'if-none-match: "nope"')
    assert status == 200

    # Stored compressed: a client that takes gzip gets those bytes, under a tag
    # of their own; the others get them inflated.
    _, plain_headers, plain = curl(base + "/js/login.js")
    assert header(plain_headers, "content-encoding") is None
    assert header(plain_headers, "vary") == "accept-encoding"
    status, headers, body = curl(base + "/js/login.js", "-H", "accept-encoding: gzip, br")
    assert status == 200
    assert header(headers, "content-encoding") == "gzip"
    assert header(headers, "vary") == "accept-encoding"
    assert header(headers, "content-length") == str(len(body))
    assert gzip.decompress(body) == plain and len(body) < len(plain)
    gz_tag = header(headers, "etag")
    assert gz_tag == tag[:-1] + '-gzip"'
    status, _, body = curl(base + "/js/login.js", "-H", "accept-encoding: gzip", "-H", f"if-none-match: {gz_tag}")
    assert (status, body) == (304, b"")
    status, _, body = curl(base + "/js/login.js", "-H", f"if-none-match: {gz_tag}")
    assert status == 200 and body == plain

    # The application needs a session; with credentials it is stamped too.
    status, headers, _ = curl(base + "/")
    assert status == 303 and header(headers, "location") == "/login?next=%2F"
    status, headers, body = curl(base + "/", *auth)
    assert status == 200 and b'id="view-dashboard"' in body
    assert f"/app.js?v={version}".encode() in body
    for path, want in (("/favicon.ico", "image/x-icon"), ("/favicon.svg", "image/svg+xml"),
                       ("/apple-touch-icon.png", "image/png"), ("/base.css", "text/css")):
        status, headers, _ = curl(base + path, *auth)
        assert (status, header(headers, "content-type")) == (200, want), path
    status, headers, body = curl(base + "/chargers.html", *auth)
    assert status == 200 and header(headers, "cache-control") == "no-cache"

    # /ui and its pages.
    for path, location in (("/ui", "/"), ("/ui/index.html", "/"), ("/ui/login.html", "/login.html")):
        status, headers, body = curl(base + path, *auth)
        assert (status, header(headers, "location"), body) == (303, location, b""), path
    status, _, body = curl(base + "/ui/js/login.js", *auth)
    assert status == 200 and body == curl(base + "/js/login.js")[2]
    status, _, body = curl(base + "//js/login.js", *auth)
    assert status == 200 and body == curl(base + "/js/login.js")[2]
    status, _, body = curl(base + "/ui/", *auth)
    assert status == 200 and b'id="view-dashboard"' in body

    # Absent names answer 404 with no body; so does anything under "evcs".
    for path in ("/nope.js", "/evcs", "/evcs/x.js", "/js/../js/login.js", "/js/%2e%2e/base.css"):
        status, headers, body = curl(base + path, "--path-as-is", *auth)
        assert (status, body) == (404, b""), path
    status, _, _ = curl(base + "/%FF.js", *auth)
    assert status == 400

    # Health carries the boot id, which the restart wait compares.
    _, headers, _ = curl(base + "/api/health")
    assert re.fullmatch(r"[0-9a-f-]{36}", header(headers, "x-corvane-boot-id") or "")


def test_the_wizard_is_served_at_the_root_during_setup(corvane):
    proc = corvane.start()
    base = "https://127.0.0.1:8088"
    wait_up(proc, base)
    status, headers, body = curl(base + "/")
    assert status == 200 and b'id="wizard-form"' in body
    assert header(headers, "cache-control") == "no-cache"
    status, _, body = curl(base + "/index.html")
    assert status == 200 and b'id="wizard-form"' in body
    status, _, body = curl(base + "/js/wizard.js")
    assert status == 200 and b"DEFAULT_PASSWORD" in body
    # /ui/ is the application page, never the wizard; it still needs a session.
    status, headers, _ = curl(base + "/ui/")
    assert status in (303, 401)

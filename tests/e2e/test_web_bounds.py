"""What clients that have not signed in can make the web server hold: request
bodies, handshakes and established connections, each tried as an attacker on
the same network would (from addresses of 127/8 other than 127.0.0.1) while
GET /api/health must still be answered. The server is the real web server
over the real driver, run by the HTTPS harness; its memory and descriptors
are read from /proc."""

import contextlib
import os
import resource
import select
import socket
import ssl
import subprocess
import threading
import time

from conftest import free_port
from test_https import Server

# Generous: the sanitizer build on a loaded machine.
HEALTH_WITHIN = 10


def start_server(tmp_path, nofile=None, *extra):
    """The harness, with `nofile` descriptors at most when given."""
    s = Server(tmp_path / "data", free_port(), *extra)
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    env["NO_COLOR"] = "1"

    def limit():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    s.proc = subprocess.Popen(s.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, env=env, preexec_fn=limit)
    s.wait_for("Web server listening at")
    return s


def collect_output(s):
    """The server's further output lines, read by a thread into s.lines."""
    def drain():
        try:
            for line in s.proc.stdout:
                s.lines.append(line)
        except ValueError:
            pass
    threading.Thread(target=drain, daemon=True).start()


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def health_seconds(s):
    t0 = time.monotonic()
    r = subprocess.run(["curl", "-sk", "--max-time", str(HEALTH_WITHIN), s.url("/api/health")],
                       capture_output=True, timeout=60)
    assert r.returncode == 0 and b'"status":"ok"' in r.stdout, (r.returncode, r.stdout)
    return time.monotonic() - t0


CTX = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CTX.check_hostname = False
CTX.verify_mode = ssl.CERT_NONE


def raw_from(source, port, timeout=5):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def tls_from(source, port, timeout=5):
    return CTX.wrap_socket(raw_from(source, port, timeout), server_hostname="localhost")


def closed_by_server(sock):
    """Whether the server has closed (or reset) the connection. Readable
    alone does not tell: a TLS 1.3 server sends its session tickets after
    the handshake."""
    if not select.select([sock], [], [], 0)[0]:
        return False
    timeout = sock.gettimeout()
    sock.setblocking(False)
    try:
        return sock.recv(1) == b""
    except (ssl.SSLWantReadError, BlockingIOError):
        return False
    except (OSError, ssl.SSLError):
        return True
    finally:
        with contextlib.suppress(OSError):
            sock.settimeout(timeout)


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


def test_login_bodies_are_bounded(tmp_path):
    server = start_server(tmp_path)
    try:
        # 50 sign-in requests that announce 2 MiB - 1 bytes each and then send
        # them as fast as the server takes them: the head alone is refused
        # (413), so no body is ever read in. What it holds meanwhile is a
        # figure of bench/web_attacks.py.
        socks = []
        answers = []

        def send(i):
            try:
                s = tls_from(f"127.0.0.{2 + i % 4}", server.port)
                socks.append(s)
                s.sendall(b"POST /api/login HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                          b"Content-Length: 2097151\r\n\r\n")
                answers.append(s.recv(64).split(b"\r\n", 1)[0])
                piece = b"x" * 65536
                for _ in range(32):
                    s.sendall(piece)
            except (OSError, ssl.SSLError):
                pass  # refused, or closed once answered

        threads = [threading.Thread(target=send, args=(i,)) for i in range(50)]
        for t in threads:
            t.start()
        assert health_seconds(server) < HEALTH_WITHIN
        for t in threads:
            t.join(timeout=60)
        close_all(socks)
        assert answers and all(a.startswith(b"HTTP/1.1 413 ") for a in answers), answers

        # Bodies that come one byte at a time are cut off after 10 s in all,
        # however steadily they come.
        slow = [tls_from(f"127.0.0.{2 + i % 4}", server.port) for i in range(20)]
        for s in slow:
            s.sendall(b"POST /api/login HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 4000\r\n\r\n")
        t0 = time.monotonic()
        open_ = list(slow)
        while open_ and time.monotonic() - t0 < 40:
            assert health_seconds(server) < HEALTH_WITHIN
            for s in list(open_):
                if closed_by_server(s):
                    open_.remove(s)
                    continue
                try:
                    s.sendall(b"x")
                except (OSError, ssl.SSLError):
                    open_.remove(s)
            time.sleep(0.5)
        elapsed = time.monotonic() - t0
        close_all(slow)
        assert not open_, f"{len(open_)} slow bodies still being read after {elapsed:.0f} s"
        assert elapsed < 30
    finally:
        server.stop()


def test_endless_chunk_framing_is_answered_once_the_read_buffer_is_full(tmp_path):
    """Sign-ins whose chunked body never ends a chunk-size line (an endless
    chunk extension) or its trailer, each from one of 4 addresses, sent as
    fast as the server takes them: each is answered 400 once the
    connection's read buffer is full (what the server holds meanwhile is
    bench/web_attacks.py's endless-chunk and endless-trailer figure)."""
    server = start_server(tmp_path)
    try:
        head = (b"POST /api/login HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        starts = (head + b"1;", head + b"2\r\n{}\r\n0\r\nx-trailer: ")
        answers = {}

        def attack(i):
            answer = b""
            try:
                s = tls_from(f"127.0.0.{2 + i % 4}", server.port, timeout=10)
            except (OSError, ssl.SSLError) as e:
                answers[i] = repr(e).encode()
                return
            try:
                s.sendall(starts[i % 2])
                piece = b"a" * 65536
                for _ in range(256):  # at most 16 MiB
                    s.sendall(piece)
            except (OSError, ssl.SSLError):
                pass  # the server has answered and closed
            try:
                while b"\r\n\r\n" not in answer:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            except (OSError, ssl.SSLError):
                pass
            answers[i] = answer
            s.close()

        threads = [threading.Thread(target=attack, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        assert health_seconds(server) < HEALTH_WITHIN
        for i, answer in sorted(answers.items()):
            assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), (i, answer[:200])
        assert len(answers) == 8
    finally:
        server.stop()


def test_silent_connections_do_not_stop_accepting(tmp_path):
    server = start_server(tmp_path)
    try:
        # 200 connections from one address that send nothing, refilled as
        # the server closes them.
        stop = threading.Event()
        silent = []
        refused = [0]

        def attack():
            while not stop.is_set():
                for s in list(silent):
                    if closed_by_server(s):
                        silent.remove(s)
                        s.close()
                        refused[0] += 1
                while len(silent) < 200 and not stop.is_set():
                    try:
                        silent.append(raw_from("127.0.0.2", server.port, timeout=2))
                    except OSError:
                        break
                time.sleep(0.05)

        attacker = threading.Thread(target=attack)
        attacker.start()
        try:
            time.sleep(1)
            for _ in range(3):
                assert health_seconds(server) < HEALTH_WITHIN
                time.sleep(0.5)
        finally:
            stop.set()
            attacker.join()
            close_all(silent)
        assert refused[0] > 0, "the server closed none of the silent connections"
    finally:
        server.stop()


def test_idle_connections_are_bounded(tmp_path):
    # A descriptor limit the attack reaches before the connection bounds do.
    server = start_server(tmp_path, nofile=160)
    collect_output(server)
    try:
        pid = server.proc.pid
        time.sleep(0.5)
        fds = descriptors(pid)
        # 8 addresses x 30 TLS connections that stay idle after the handshake.
        idle = []
        failed = 0
        for i in range(240):
            try:
                idle.append(tls_from(f"127.0.0.{2 + i % 8}", server.port, timeout=3))
                failed = 0
            except (OSError, ssl.SSLError):
                failed += 1
                if failed == 3:
                    break  # the server has stopped accepting
        assert failed < 3, f"the server stopped accepting after {len(idle)} connections"
        time.sleep(1)
        assert health_seconds(server) < HEALTH_WITHIN
        alive = [s for s in idle if not closed_by_server(s)]
        held = descriptors(pid) - fds
        close_all(idle)
        assert len(alive) <= 128 and held <= 128 + 8, (len(alive), held)
        accept_lines = [l for l in server.lines if "web listener accept failed" in l]
        assert len(accept_lines) <= 2, "".join(accept_lines)
    finally:
        server.stop()

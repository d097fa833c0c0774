"""Password checks under load from many addresses, against the running web
server of the HTTPS harness: wrong sign-ins from many loopback source
addresses (the private namespace owns all of 127.0.0.0/8) buy only a
bounded number of Argon2id hashes, the server keeps answering meanwhile, and
the owner's right password from an address that is not guessing is never
kept out by the guessing: not after a mistype of the owner's own, not while
new addresses keep every password-check place busy, and not when 100
sessions are live."""

import base64
import http.client
import json
import os
import ssl
import threading
import time

from conftest import Guessers, free_port, wait_until
from test_https import PASSWORD, Server

CONTEXT = ssl._create_unverified_context()


def sign_in(port, source, user, password, timeout=60):
    """Status, Retry-After and the session cookie (name=value) of one
    sign-in sent from `source`."""
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=CONTEXT,
                                       source_address=(source, 0))
    try:
        conn.request("POST", "/api/login", json.dumps({"username": user, "password": password}),
                     {"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        cookie = (r.getheader("set-cookie") or "").split(";")[0]
        return r.status, r.getheader("retry-after"), cookie
    finally:
        conn.close()


def post_login(port, source, user, password, timeout=60):
    """Status and Retry-After of one sign-in sent from `source`."""
    return sign_in(port, source, user, password, timeout)[:2]


def get_status(port, cookie):
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=60, context=CONTEXT)
    try:
        conn.request("GET", "/api/status", headers={"Cookie": cookie})
        r = conn.getresponse()
        r.read()
        return r.status
    finally:
        conn.close()


def health_time(port, timeout=10):
    start = time.monotonic()
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=CONTEXT)
    try:
        conn.request("GET", "/api/health")
        r = conn.getresponse()
        r.read()
        assert r.status == 200
    finally:
        conn.close()
    return time.monotonic() - start


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_many_addresses_buy_a_bounded_number_of_password_hashes(tmp_path):
    server = Server(tmp_path / "data", free_port())
    server.start()
    try:
        pid = server.proc.pid
        # The cost of one hash here: two wrong sign-ins of another name.
        before = cpu_seconds(pid)
        for _ in range(2):
            assert post_login(server.port, "127.0.2.1", "nobody", "wrong")[0] == 401
        per_hash = max((cpu_seconds(pid) - before) / 2, 0.005)

        # 30 addresses x 5 wrong passwords for the account, all at once.
        statuses = []
        lock = threading.Lock()

        def attacker(n):
            for _ in range(5):
                # Up to some 100 hashes one after another: on a loaded
                # machine under the sanitizers a late answer still counts.
                status, _ = post_login(server.port, f"127.0.1.{n}", "admin", "wrong", timeout=600)
                with lock:
                    statuses.append(status)

        threads = [threading.Thread(target=attacker, args=(n,)) for n in range(1, 31)]
        before = cpu_seconds(pid)
        for t in threads:
            t.start()
        # The service answers while the attack runs.
        waits = []
        while any(t.is_alive() for t in threads):
            waits.append(health_time(server.port))
            time.sleep(0.2)
        for t in threads:
            t.join()
        spent = cpu_seconds(pid) - before

        print(f"hashes {statuses.count(401)} of 150, CPU {spent:.1f} s ({per_hash:.3f} s a hash), "
              f"slowest health answer {max(waits, default=0):.2f} s")
        assert sorted(set(statuses)) <= [401, 429] and len(statuses) == 150
        assert max(waits, default=0) < 10, waits
        # Every 401 is a hash computed (a locked or busy check answers 429
        # without one): 150 without the count per user name; with it, three
        # for each address until it is guessing, and the few that the name's
        # lockout lets through. The CPU time says the same, TLS and requests
        # included.
        assert statuses.count(401) < 30 * 3 + 15, statuses.count(401)
        assert spent / per_hash < 150, (spent, per_hash, statuses.count(401))

        # The right password from an address that is not guessing.
        assert post_login(server.port, "127.0.3.1", "admin", PASSWORD)[0] == 200
    finally:
        server.stop()


def get_with_basic(port, source, user, password, path="/api/status"):
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=60, context=CONTEXT,
                                       source_address=(source, 0))
    try:
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        conn.request("GET", path, headers={"Authorization": f"Basic {token}"})
        r = conn.getresponse()
        r.read()
        return r.status
    finally:
        conn.close()


def test_guessing_from_many_addresses_keeps_no_owner_out(tmp_path):
    server = Server(tmp_path / "data", free_port())
    server.start()
    try:
        for attackers in (12, 2):
            guessers = Guessers(lambda source: post_login(server.port, source, "admin", "wrong")[0],
                                [f"127.0.{4 + attackers}.{n}" for n in range(1, attackers + 1)])
            try:
                # Each address is hashed three times before it counts as
                # guessing and the name's lockout keeps it out.
                guessers.wait_for_lockout(timeout=300)
                # The owner, from addresses that have not been failing:
                # sign-ins and Basic credentials.
                owner = [post_login(server.port, f"127.0.0.{200 + attackers}", "admin", PASSWORD)[0]
                         for _ in range(10)]
                owner.append(get_with_basic(server.port, f"127.0.1.{200 + attackers}", "admin", PASSWORD))
                assert owner == [200] * 11, (attackers, owner)
            finally:
                guessers.end()
            assert set(guessers.statuses) <= {401, 429}
    finally:
        server.stop()


def test_an_owner_who_mistyped_is_not_taken_for_a_guesser(tmp_path):
    server = Server(tmp_path / "data", free_port())
    server.start()
    try:
        owner = "127.0.0.200"
        assert post_login(server.port, owner, "admin", "typo")[0] == 401
        # Then others guess, until the name's lockout keeps them out.
        guessers = Guessers(lambda source: post_login(server.port, source, "admin", "wrong")[0],
                            [f"127.0.30.{n}" for n in range(1, 6)])
        try:
            guessers.wait_for_lockout()
            answers = [post_login(server.port, owner, "admin", PASSWORD)[0] for _ in range(5)]
            assert answers == [200] * 5, answers
        finally:
            guessers.end()
        assert set(guessers.statuses) <= {401, 429}
    finally:
        server.stop()


class Flood:
    """Wrong sign-ins from `threads` threads at once, each from a new address
    every time (127.0.40+t.x), until ended: every password-check place stays
    taken by addresses that have never been wrong."""

    def __init__(self, port, threads):
        self.statuses = []
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(port, t)) for t in range(threads)]
        for t in self.threads:
            t.start()

    def _run(self, port, t):
        n = 0
        while not self.stop.is_set():
            status = post_login(port, f"127.0.{40 + t}.{1 + n % 250}", "admin", "wrong")[0]
            n += 1
            self.statuses.append(status)
            if status == 429:
                self.stop.wait(0.05)

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join()


def test_new_addresses_filling_the_checks_keep_no_owner_out(tmp_path):
    server = Server(tmp_path / "data", free_port())
    server.start()
    try:
        assert post_login(server.port, "127.0.0.200", "admin", PASSWORD)[0] == 200
        # More at once than the checks have places.
        flood = Flood(server.port, 56)
        try:
            wait_until(lambda: 429 in flood.statuses, 120, "a busy answer to the flood")
            # The owner, from addresses of its own (a phone, a laptop).
            answers = [post_login(server.port, f"127.0.0.{201 + i}", "admin", PASSWORD)[0] for i in range(10)]
            assert answers == [200] * 10, answers
        finally:
            flood.end()
        assert set(flood.statuses) <= {401, 429}
    finally:
        server.stop()


def test_a_crowd_of_new_addresses_keeps_no_first_sign_in_out(tmp_path):
    server = Server(tmp_path / "data", free_port())
    server.start()
    try:
        # Fewer at once than the checks have places: each of them holds one.
        flood = Flood(server.port, 24)
        try:
            wait_until(lambda: flood.statuses.count(401) >= 48, 120, "the crowd's wrong answers")
            # The owner's first sign-in since the start, from an address of
            # its own, takes a place and waits its turn.
            assert post_login(server.port, "127.0.0.220", "admin", PASSWORD)[0] == 200
        finally:
            flood.end()
        assert set(flood.statuses) <= {401, 429}
    finally:
        server.stop()


def test_the_101st_sign_in_ends_the_oldest_session(tmp_path):
    server = Server(tmp_path / "data", free_port())
    server.start()
    try:
        cookies = []
        for i in range(101):
            status, _, cookie = sign_in(server.port, f"127.0.0.{200 + i % 50}", "admin", PASSWORD)
            assert status == 200, (i, status)
            cookies.append(cookie)
        assert get_status(server.port, cookies[0]) == 401
        assert [get_status(server.port, c) for c in (cookies[1], cookies[99], cookies[100])] == [200] * 3
    finally:
        server.stop()

"""Password checks under load from many addresses, against the running web
server of the HTTPS harness: wrong sign-ins from many loopback source
addresses (the private namespace owns all of 127.0.0.0/8) buy only a
bounded number of Argon2id hashes, the server keeps answering meanwhile, and
the account signs in once the lockout it earned has passed."""

import http.client
import json
import os
import ssl
import threading
import time

from conftest import free_port
from test_https import PASSWORD, Server

CONTEXT = ssl._create_unverified_context()


def post_login(port, source, user, password, timeout=60):
    """Status and Retry-After of one sign-in sent from `source`."""
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=CONTEXT,
                                       source_address=(source, 0))
    try:
        conn.request("POST", "/api/login", json.dumps({"username": user, "password": password}),
                     {"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        return r.status, r.getheader("retry-after")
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
                status, _ = post_login(server.port, f"127.0.1.{n}", "admin", "wrong")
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
        # without one): 150 without the count per user name, about ten
        # with it. The CPU time says the same, TLS and requests included.
        assert statuses.count(401) < 30, statuses.count(401)
        assert spent / per_hash < 75, (spent, per_hash, statuses.count(401))

        # The lockout passes, and the right password signs in.
        deadline = time.monotonic() + 90
        while True:
            status, retry = post_login(server.port, "127.0.3.1", "admin", PASSWORD)
            if status != 429 or time.monotonic() > deadline:
                break
            time.sleep(int(retry or 1))
        assert status == 200
    finally:
        server.stop()

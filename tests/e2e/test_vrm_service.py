"""The VRM pricing service in the running service: a stored connection with
quarter-hour prices is loaded at start, the driver prices the current slot
from it, and a refresh that cannot reach VRM (no route out of the private
network namespace) keeps the stored rates and the file as they were."""

import json
import os
import subprocess
import time

from conftest import free_port, https_json, password_hash, wait_until

PASSWORD = "vrm-service-secret"


def connection_text(rates):
    lines = ",\n".join(f'    "{slot}": {price}' for slot, price in sorted(rates.items()))
    return ('{\n  "token": "e2e-token",\n  "portal_id": "c0619ab1b2c3",\n  "site_id": 7,\n'
            f'  "rates": {{\n{lines}\n  }},\n  "last_updated": "2024-05-01T12:00:00+00:00"\n}}')


def test_driver_prices_from_the_stored_vrm_rates(corvane):
    c = corvane
    web_port = free_port()
    os.makedirs(os.path.join(c.data_dir, "vrm"), exist_ok=True)
    with open(os.path.join(c.data_dir, "config.yaml"), "w") as f:
        f.write("charger_integration:\n  type: dummy\npoll_interval_ms: 500\n"
                f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n  username: admin\n"
                f"  password: {password_hash(PASSWORD)}\n"
                "pricing:\n  static_rate_eur_per_kwh: 0.25\n")
    now = int(time.time())
    slot = now - now % 900
    # The current slot and the next ones, so that a slot change during the
    # test still finds a price.
    rates = {s: 0.4321 for s in range(slot - 900, slot + 4 * 900, 900)}
    path = os.path.join(c.data_dir, "vrm", "connection.json")
    text = connection_text(rates)
    with open(path, "w") as f:
        f.write(text)
    proc = c.start()

    def rate():
        assert proc.poll() is None, "corvane ended: " + proc.stderr.read()
        status = https_json(web_port, "/api/status", "admin", PASSWORD)
        return status is not None and status.get("energy_rate") == 0.4321

    wait_until(rate, 60, "the VRM price as the energy rate")
    # The first refresh ran at start and could not reach VRM: nothing written.
    time.sleep(1)
    assert open(path).read() == text
    assert os.stat(path).st_mode & 0o777 == 0o600

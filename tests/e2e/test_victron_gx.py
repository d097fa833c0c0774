"""The GX site data in the running service: corvane with the demo charger
reads the GX Modbus simulator and shows the values in GET /api/status; when
the simulator goes away the data turns outdated and one retry warning is
logged. Runs in a private network namespace with loopback up."""

import json
import os
import re
import time

from conftest import Sim, free_port, https_json, password_hash

PASSWORD = "gx-data:pw"


def status(port):
    return https_json(port, "/api/status", "admin", PASSWORD)


def wait_status(port, predicate, timeout):
    deadline = time.monotonic() + timeout
    doc = None
    while time.monotonic() < deadline:
        doc = status(port)
        if doc is not None and predicate(doc):
            return doc
        time.sleep(0.5)
    raise AssertionError(f"status not reached; last: {json.dumps(doc)[:2000] if doc else doc}")


def freshness(doc):
    return (doc.get("gx_data") or {}).get("freshness")


def test_gx_modbus_site_data_in_status(corvane):
    data_dir = corvane.data_dir
    sim = Sim("CORVANE_GX_SIM")
    sim_port = sim.port

    web_port = free_port()
    os.makedirs(data_dir, exist_ok=True)
    with open(os.path.join(data_dir, "config.yaml"), "w") as f:
        f.write("charger_integration:\n  type: dummy\n"
                f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n"
                f'  username: admin\n  password: "{password_hash(PASSWORD)}"\n'
                f"victron_gx:\n  enabled: true\n  ip: 127.0.0.1\n  port: {sim_port}\n  unit_id: 100\n")
    _, lines = corvane.start_collecting()
    try:
        doc = wait_status(web_port, lambda d: freshness(d) == "valid", 60)
        gx = doc["gx_data"]
        assert gx["inverter"]["unit_id"] == 227, gx
        assert gx["inverter"]["kind"] == "ve_bus", gx
        assert gx["inverter"]["ac_input_current_limit_a"] == 16.0, gx
        assert gx["inverter"]["battery_temperature_c"] == 21.5, gx
        assert gx["inverter"]["state"] == 9, gx
        assert gx["on_grid"] is True and gx["communication_lost"] is False, gx
        assert gx["pv_detected"] == {"dc": True, "on_grid": True, "on_output": True}, gx
        assert doc["gx_pv_power_w"] == 2640, doc
        assert doc["gx_grid_power_w"] == 150, doc
        assert doc["gx_ac_consumption_w"] == 1000, doc
        assert doc["gx_battery_soc"] == 78, doc
        assert doc["gx_battery_voltage_v"] == 52.4, doc
        assert doc["gx_battery_current_a"] == 12.5, doc
        assert doc["gx_active_input_source"] == 1, doc
        assert doc["gx_vebus_state"] == 9, doc
        assert doc["gx_connected"] is True, doc
        assert "Victron GX data configured" in "".join(lines)

        sim.close()
        doc = wait_status(web_port, lambda d: freshness(d) == "outdated", 30)
        assert doc["gx_connected"] is False, doc
        time.sleep(11)  # two more refused connects: still one warning
        log = "".join(lines)
        warnings = [l for l in log.splitlines() if "retrying in 5s" in l]
        assert len(warnings) == 1, warnings
        # The close can fall between two reads of a cycle: any block may fail.
        assert re.search(r"GX read of \d+x\d+ failed: transport error: ", warnings[0]), warnings
        assert "(attempt 1)" in warnings[0] and "WARN" in warnings[0], warnings
    finally:
        sim.close()

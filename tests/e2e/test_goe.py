"""The service driving the go-e simulator over its local HTTP API, with
pymodbus as the GX on the EVCS Modbus server: the start and stop requests the
charger receives, what the status shows, and the charger going away."""

from conftest import Sim


class Goe(Sim):
    """tools/goe_sim: a go-e charger whose vehicle follows amp and frc."""

    def __init__(self):
        super().__init__("CORVANE_GOE_SIM")

    def sets(self):
        return [r for r in self.command("requests") if r.startswith("/api/set")]


def start_service(service, goe):
    return service(None, charger_yaml=f"charger_integration:\n  type: goe_http\n  url: http://127.0.0.1:{goe.port}/\n")


def test_start_stop_and_charger_gone(service, sims):
    goe = sims(Goe)
    s = start_service(service, goe)
    goe.command("clear")
    s.write(5009, 0)  # Manual
    s.write(5016, 10)  # the Manual current
    s.write(5010, 1)  # start
    doc = s.wait(lambda d: (d.get("charger_command") or {}).get("state") == "confirmed"
                 and (d["charger_command"].get("command") or {}).get("kind") == "enabled", 20, "start confirmed")
    sets = goe.sets()
    assert sets[:2] == ["/api/set?amp=10", "/api/set?frc=2"], sets
    doc = s.wait(lambda d: d.get("l1_current", 0) >= 9.9, 20, "charging currents")
    assert doc["product_name"] == "go-e Charger"
    assert doc["serial"] == "012345"
    assert doc["firmware"] == "56.8"
    assert abs(doc["l2_current"] - 10) < 0.01 and abs(doc["l3_current"] - 10) < 0.01
    assert doc["ac_power"] > 6000
    assert doc["total_energy_kwh"] >= 1.5

    goe.command("clear")
    s.write(5010, 0)  # stop
    s.wait(lambda d: (d.get("charger_command") or {}).get("command", {}).get("value") is False
           and d["charger_command"]["state"] == "confirmed", 20, "stop confirmed")
    assert goe.sets() == ["/api/set?frc=1"]

    goe.close()
    s.wait_for_log("go-e telemetry unavailable", 20, "telemetry failure logged")
    s.wait(lambda d: d.get("modbus_connected") is False, 30, "charger link down")

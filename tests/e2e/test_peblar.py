"""The service driving the Peblar simulator over Modbus TCP, with pymodbus as
the GX on its EVCS Modbus server: the start-up hold of the rolling pause
limit, the product name from the charger's identity texts, and phase
switching as the charger's wiring registers report it."""

import time

import pytest

from alfen_service import Service
from conftest import Sim


class Peblar(Sim):
    """The Peblar simulator with a vehicle that follows the current limit;
    `relays` is register 30093 (independent relays)."""

    def __init__(self, relays=True):
        super().__init__("CORVANE_PEBLAR_SIM", "--vehicle", "on", "--relays", "on" if relays else "off")

    def writes(self):
        """The write requests received so far: (function, address, values)."""
        out = []
        for line in self.command("requests"):
            unit, function, address, count, *values = (int(w) for w in line.split())
            if function in (6, 16):
                out.append((function, address, values))
        return out


def start_service(service, peblar):
    return service(None, charger_yaml="charger_integration:\n  type: peblar_modbus\n  host: 127.0.0.1\n"
                   f"  port: {peblar.port}\n  unit_id: 255\n")


def test_startup_hold_lets_only_pauses_through(service, sims):
    peblar = sims(Peblar)
    started = time.monotonic()
    s = start_service(service, peblar)
    s.write(5009, 0)  # Manual
    s.write(5016, 10)  # the Manual current
    s.write(5010, 1)  # start
    doc = s.wait(lambda d: (d["mode"], d["start_stop"]) == (0, 1) and d.get("product_name"), 20, "started")
    assert doc["product_name"] == "Peblar Home Plus"
    assert doc["charger_capabilities"]["phase_switching"] == "supported"

    # For the first 60 s (of the 601 s hold) the charger sees pauses only.
    while time.monotonic() - started < 60:
        writes = peblar.writes()
        assert all(w == (16, 40000, [0, 0]) for w in writes), writes
        assert s.proc.poll() is None
        time.sleep(2)
    writes = peblar.writes()
    assert writes and all(w == (16, 40000, [0, 0]) for w in writes), writes
    assert peblar.command("get 255 40000 2") == ["0 0"]


@pytest.mark.parametrize("relays, support", [(True, "supported"), (False, "unsupported")])
def test_phase_switching_follows_the_relay_register(service, sims, relays, support):
    peblar = sims(lambda: Peblar(relays))
    s = start_service(service, peblar)
    doc = s.wait(lambda d: d.get("product_name") and d["charger_capabilities"]["phase_switching"] != "unknown", 20,
                 "wiring learned")
    assert doc["charger_capabilities"]["phase_switching"] == support
    assert doc["product_name"] == "Peblar Home Plus"

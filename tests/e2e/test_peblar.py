"""The service driving the Peblar simulator over Modbus TCP, with pymodbus as
the GX on its EVCS Modbus server: the start-up hold of the rolling pause
limit, what the status and the health answer say of it, a rebuild of the
adapter that keeps it, the product name from the charger's identity texts,
and phase switching as the charger's wiring registers report it."""

import datetime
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


HOLD_WHY = "its charger allows only 3 pauses in 10 minutes, and those before Corvane started are not known"


def test_the_hold_says_until_when_and_a_rebuild_keeps_it(service, sims):
    """Started at 10 A during the start-up hold: the status, its reason and
    the health answer say until when and why. A save that changes only the
    request timeout rebuilds the adapter, which keeps the hold as it was
    instead of starting one of its own."""
    from test_charger_hand_back import api, put_config

    peblar = sims(Peblar)
    started = time.time()
    s = start_service(service, peblar)
    s.write(5009, 0)  # Manual
    s.write(5016, 10)
    s.write(5010, 1)  # start
    doc = s.wait(lambda d: (d.get("status_reason") or {}).get("code") == "charger_resume_wait", 30, "the hold said")
    hold = doc["charging_held"]
    until = datetime.datetime.fromisoformat(hold["until"]).timestamp()
    assert started + 590 < until < time.time() + 602, (started, hold)
    end = datetime.datetime.fromtimestamp(until + 59, datetime.timezone.utc)
    assert hold == {"charger": "Peblar", "clock": end.strftime("%H:%M"), "holds_back": True, "until": hold["until"],
                    "why": HOLD_WHY}
    assert doc["status_reason"]["title"] == f"Resuming at {hold['clock']}"
    assert doc["status_reason"]["detail"].startswith(f"Peblar: resuming at {hold['clock']} — {HOLD_WHY}. "), doc
    status, health = api(s, "GET", "/api/health")
    assert status == 200 and health["charging_held"] == hold, health

    # Five seconds on, a save of a new request timeout: the hold ends when
    # it did (a new one would end five seconds later at least).
    s.until(lambda: time.time() > until - 601 + 5, 15, "five seconds into the hold")
    status, config = api(s, "GET", "/api/config")
    assert status == 200, config
    config["charger_integration"]["timeout_ms"] = 4000
    status, answer = put_config(s, config)
    assert status == 200, answer
    saved = doc["timestamp"]
    doc = s.wait(lambda d: d.get("charging_held") is not None and d["timestamp"] > saved, 10,
                 "a snapshot after the save")
    after = doc["charging_held"]
    assert abs(datetime.datetime.fromisoformat(after["until"]).timestamp() - until) < 1.5, (after, hold)
    assert (after["charger"], after["why"]) == ("Peblar", HOLD_WHY), after
    assert doc["status_reason"]["code"] == "charger_resume_wait", doc["status_reason"]
    writes = peblar.writes()
    assert writes and all(w == (16, 40000, [0, 0]) for w in writes), writes

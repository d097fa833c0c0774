"""Charging decisions of the running service: corvane drives the Alfen
simulator (with a vehicle that follows the set-point) as its charger,
pymodbus plays the GX writing the EVCS mode, start/stop and current
registers, and the GX Modbus simulator supplies the site data. Auto without
site data, Scheduled windows (time and price), Auto by solar feed-in, and the
overload alarm of the inverter. Runs in a private network namespace with
loopback up."""

from datetime import datetime, timedelta, timezone

import pytest

from alfen_service import Alfen, Sim
from conftest import wait_until

GX_SYSTEM = 100
GX_INVERTER = 227  # VE.Bus block from register 22; 36 is the overload alarm


class Gx(Sim):
    def __init__(self):
        super().__init__("CORVANE_GX_SIM")

    def grid(self, *watts):
        """The grid power of L1..L3 (negative: feed-in)."""
        self.command(f"set {GX_SYSTEM} 820 " + " ".join(str(w & 0xFFFF) for w in watts))

    def overload_alarm(self, value):
        self.command(f"set {GX_INVERTER} 36 {value}")


def hhmm(t):
    return t.strftime("%H:%M")


def auto_view(doc):
    return doc.get("auto") or {}


def charging_at(alfen, amps):
    return alfen.setpoint() == amps and alfen.status() == "C2"


def stopped(alfen):
    return alfen.setpoint() == 0 and alfen.status() == "B2"


# EVCS status numbers as the GX reads them (register 5015).
CHARGING, WAITING_FOR_SUN, WAITING_FOR_START = 2, 4, 6


def test_auto_without_site_data_waits_for_the_gx_and_does_not_charge(sims, service):
    alfen = sims(Alfen)
    assert charging_at(alfen, 10.0)  # the simulator starts with a car drawing 10 A
    s = service(alfen)
    s.start_in(1)  # Auto
    doc = s.wait(lambda d: auto_view(d).get("state") == "waiting_for_start", 20, "Auto waiting for the GX")
    assert auto_view(doc)["waiting_for"] == {"check": "no_gx_data"}, doc["auto"]
    assert auto_view(doc)["setpoint_a"] == 0.0
    wait_until(lambda: stopped(alfen), 15, "the charger stopped")
    doc = s.wait(lambda d: d["status"] == WAITING_FOR_START, 15, "EVCS status waiting for start")
    assert doc["applied_current"] == 0.0 and doc["ac_power"] == 0.0, doc
    # No GX reader is configured: the reason asks to turn the readings on.
    assert (doc["status_reason"] or {}).get("code") == "auto_gx_data_off", doc["status_reason"]
    assert s.register(5015) == WAITING_FOR_START


def schedule_yaml(start, end, max_current=None, max_price=None):
    item = f'    - active: true\n      days: []\n      start_time: "{start}"\n      end_time: "{end}"\n'
    if max_current is not None:
        item += f"      max_current: {max_current}\n"
    if max_price is not None:
        item += f"      max_price_per_kwh: {max_price}\n"
    return "schedule:\n  items:\n" + item


# The windows are laid around the present minute in UTC; an overnight window
# (end before start) is as good as any.
SCHEDULE_CASES = [
    # (case, window start, window end from now in minutes, price limit,
    #  charging, status reason)
    ("inside", -60, 60, None, True, "scheduled_active"),
    ("outside", 120, 180, None, False, "scheduled_inactive"),
    # No VRM rates: a price-controlled window waits for prices.
    ("price_limited", -60, 60, 0.30, False, "scheduled_price_unavailable"),
]


@pytest.mark.parametrize("case,start,end,max_price,charges,reason", SCHEDULE_CASES,
                         ids=[c[0] for c in SCHEDULE_CASES])
def test_scheduled_windows(sims, service, case, start, end, max_price, charges, reason):
    alfen = sims(Alfen)
    now = datetime.now(timezone.utc)
    s = service(alfen, schedule_yaml(hhmm(now + timedelta(minutes=start)), hhmm(now + timedelta(minutes=end)),
                                     max_current=8, max_price=max_price))
    polls = s.start_in(2)["total_polls"]  # Scheduled
    if charges:
        wait_until(lambda: charging_at(alfen, 8.0), 20, "charging at the window's 8 A")
        doc = s.wait(lambda d: d["status"] == CHARGING and d["applied_current"] == 8.0, 15, "charging")
        assert doc["l1_current"] == 8.0 and doc["ac_power"] > 5000, doc
    else:
        # Decided by polls in Scheduled mode, not left over from before.
        doc = s.wait(lambda d: d["total_polls"] >= polls + 3, 15, "three polls in Scheduled mode")
        assert doc["status"] == WAITING_FOR_START and doc["applied_current"] == 0.0, doc
        assert stopped(alfen)
    assert (doc["status_reason"] or {}).get("code") == reason, doc["status_reason"]
    assert s.register(5015) == doc["status"]


# Auto by solar feed-in, with short delays and steps; without battery/grid
# power the stop delay is the feed-in one, not the half hour of the grid
# allowance.
FEED_IN = (
    "  auto_mode_type: feed_in\n  allow_battery_grid_power: false\n"
    "  feed_in_start_delay_s: 1\n  feed_in_stop_delay_s: 2\n  start_abort_delay_s: 1\n"
    "  feed_in_current_step_a: 4.0\n  feed_in_time_step_ms: 300\n"
)


def gx_yaml(gx):
    return f"victron_gx:\n  enabled: true\n  ip: 127.0.0.1\n  port: {gx.port}\n  unit_id: {GX_SYSTEM}\n"


def test_auto_feed_in_starts_on_surplus_and_stops_when_it_is_gone(sims, service):
    alfen, gx = sims(Alfen), sims(Gx)
    gx.grid(50, 50, 50)  # importing: no surplus
    s = service(alfen, gx_yaml(gx), evcs=FEED_IN)
    s.start_in(1)
    doc = s.wait(lambda d: auto_view(d).get("state") == "waiting_for_sun", 30, "Auto waiting for the sun")
    assert auto_view(doc)["waiting_for"]["check"] == "feed_in_grid", doc["auto"]
    wait_until(lambda: stopped(alfen), 15, "the charger stopped")
    assert s.register(5015) == WAITING_FOR_SUN

    # PV surplus: the grid goes negative beyond the 1-phase start threshold.
    gx.grid(-1500, -1500, -1000)
    doc = s.wait(lambda d: auto_view(d).get("state") == "charging", 30, "Auto charging")
    assert auto_view(doc)["waiting_for"] is None, doc["auto"]
    # The surplus stays: the set-point climbs to the maximum of 16 A.
    wait_until(lambda: charging_at(alfen, 16.0), 30, "charging at 16 A")
    s.wait(lambda d: d["status"] == CHARGING and d["applied_current"] == 16.0, 15, "EVCS status charging")
    assert "Auto: WaitingForSun -> Charging" in s.log()

    # The surplus is gone: down to the minimum, and off once the stop delay
    # has run out there.
    gx.grid(600, 600, 600)
    wait_until(lambda: charging_at(alfen, 6.0) or stopped(alfen), 30, "back to the minimum")
    doc = s.wait(lambda d: auto_view(d).get("state") == "waiting_for_sun", 30, "Auto stopped")
    wait_until(lambda: stopped(alfen), 15, "the charger stopped")
    assert "Auto: Charging -> WaitingForSun" in s.log()


PROTECTION = "  overload_protection: true\n  overload_restart_delay_s: 4\n"

OVERLOAD_CASES = [
    # (case, mode, evcs settings, current while charging)
    ("manual", 0, PROTECTION, 10.0),
    ("auto_feed_in", 1, PROTECTION + FEED_IN, 16.0),
]


@pytest.mark.parametrize("case,mode,evcs,amps", OVERLOAD_CASES, ids=[c[0] for c in OVERLOAD_CASES])
def test_overload_alarm_stops_charging_and_refuses_a_restart(sims, service, case, mode, evcs, amps):
    alfen, gx = sims(Alfen), sims(Gx)
    gx.grid(-1500, -1500, -1000)  # a solar surplus for Auto
    s = service(alfen, gx_yaml(gx), evcs=evcs)
    s.write(5016, 10)  # the Manual current
    s.start_in(mode)
    wait_until(lambda: charging_at(alfen, amps), 30, f"charging at {amps} A")
    s.wait(lambda d: d["status"] == CHARGING and d["gx_data"]["freshness"] == "valid", 20, "charging, GX data")

    gx.overload_alarm(2)  # the inverter reports an overload alarm
    wait_until(lambda: stopped(alfen), 15, "the charger stopped")
    wait_until(lambda: "Stop charging - overload will happen(inverter overload notification: 2)!" in s.log(), 10,
               "the overload stop logged")
    if mode == 1:
        doc = s.wait(lambda d: auto_view(d).get("state") == "connected", 10, "Auto back to connected")
        assert auto_view(doc)["waiting_for"] == {"check": "overload"}, doc["auto"]

    # A restart from the GX while the protection holds is refused.
    s.write(5010, 0)
    s.wait(lambda d: d["start_stop"] == 0, 10, "stopped by the GX")
    s.write(5010, 1)
    wait_until(lambda: "The command is ignored due to Overload protection!" in s.log(), 10, "the refusal logged")
    doc = s.wait(lambda d: d["start_stop"] == 0, 10, "start refused")
    assert alfen.setpoint() == 0, doc

    # The alarm clears; once the restart delay has passed a start is taken.
    gx.overload_alarm(0)

    def started():
        s.write(5010, 1)
        return s.status()["start_stop"] == 1

    wait_until(started, 20, "a start accepted after the restart delay")
    wait_until(lambda: charging_at(alfen, amps), 30, f"charging again at {amps} A")

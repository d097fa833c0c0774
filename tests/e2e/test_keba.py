"""The service driving the KEBA simulator as its charger over Modbus TCP,
with pymodbus as the GX on the EVCS Modbus server: starting and stopping a
P40 and a P30 and the failsafe renewal while a charge runs. Runs in a private
network namespace with loopback up."""

import time

from alfen_service import Sim
from conftest import wait_until

UNIT = 255


class Keba(Sim):
    def __init__(self, *args):
        super().__init__("CORVANE_KEBA_SIM", *args)

    def writes(self):
        """(register, value) of every single-register write so far."""
        out = []
        for line in self.command("requests"):
            unit, fc, address, count, *values = (int(w) for w in line.split())
            if fc == 6:
                out.append((address, values[0]))
        return out


class KebaP40(Keba):
    def __init__(self):
        super().__init__("--model", "p40")


class KebaP30(Keba):
    def __init__(self):
        super().__init__("--model", "p30")


class KebaP40Failsafe(Keba):
    def __init__(self):
        super().__init__("--model", "p40", "--failsafe", "30")


def keba_integration(sim):
    return f"charger_integration:\n  type: keba_modbus\n  host: 127.0.0.1\n  port: {sim.port}\n"


def start_charging(s):
    """The GX: Manual, 10 A, start."""
    s.write(5009, 0)
    s.write(5016, 10)
    s.write(5010, 1)


def test_p40_charges_through_the_set_point(sims, service):
    keba = sims(KebaP40)
    s = service(keba, charger_yaml=keba_integration(keba))
    start_charging(s)
    s.until(lambda: keba.writes().count((5004, 10000)) >= 2, 20, "current and allow written")
    doc = s.wait(lambda d: d.get("status") == 2, 20, "charging")
    assert doc["product_name"] == "KEBA P40"
    assert (5014, 1) not in keba.writes()


def test_p30_is_allowed_through_its_enable_register(sims, service):
    keba = sims(KebaP30)
    s = service(keba, charger_yaml=keba_integration(keba))
    start_charging(s)
    s.until(lambda: (5014, 1) in keba.writes(), 20, "P30 allowed")
    assert (5004, 10000) in keba.writes()
    doc = s.wait(lambda d: d.get("status") == 2, 20, "charging")
    assert doc["product_name"] == "KEBA P30"


def test_failsafe_renewed_while_charging_and_not_after_a_stop(sims, service):
    keba = sims(KebaP40Failsafe)
    s = service(keba, charger_yaml=keba_integration(keba))
    start_charging(s)
    renewal = (5018, 30)
    s.until(lambda: keba.writes().count(renewal) >= 2, 40, "two renewals")
    # Renewed on its own period, not with every poll: the driver read the
    # charger several times between the two renewals, and the charger's
    # failsafe never fell back.
    requests = [tuple(int(w) for w in line.split()) for line in keba.command("requests")]
    at = [i for i, r in enumerate(requests) if r[1] == 6 and (r[2], r[4]) == renewal]
    reads_between = sum(1 for r in requests[at[0] + 1:at[1]] if r[1] in (3, 4))
    assert reads_between >= 3, requests[at[0]:at[1] + 1]
    assert keba.command("trips") == ["0"]

    s.write(5010, 0)
    s.until(lambda: keba.writes()[-1:] == [(5004, 0)] or (5004, 0) in keba.writes()[-3:], 20, "stop written")
    after_stop = keba.writes().count((5018, 30))
    time.sleep(17)
    assert keba.writes().count((5018, 30)) == after_stop
    assert keba.command("trips") == ["0"]


class KebaP40X2(Keba):
    def __init__(self):
        super().__init__("--model", "p40", "--x2", "on")

    def phase_reads(self):
        """How many reads of the phase state 1552 the charger has answered."""
        return sum(1 for line in self.command("requests")
                   if line.split()[1:3] == ["3", "1552"])


def test_x2_phase_proof_survives_a_switch_while_stopped_and_the_return_after_charging(sims, service):
    """A KEBA with phases on contact X2 returns to one phase when charging
    stops. A switch from 1 to 3 phases while no charge runs is proved and
    kept: the charger stays on 3 phases until a charge ends, and the return
    to one phase after that charge is no mismatch either."""
    keba = sims(KebaP40X2)
    s = service(keba, charger_yaml=keba_integration(keba), relays=True,
                evcs="  relay_switch_delay_s: 1\n  phase_switch_interval_s: 1\n"
                     "  manual_mode_phase: single_phase\n")
    s.write(5016, 10)
    s.write(5009, 0)
    s.wait(lambda d: d.get("active_phases") == 1, 20, "one phase read back")

    s.write(5055, 0)  # the GX asks for three phases in Manual
    s.wait_for_log("Switched phases to 3P (verified=true)", 20, "the switch to 3 phases")
    assert keba.command("get 255 1552 2") == ["0 3"]
    # Polls go on while the charger stays stopped on 3 phases.
    seen = keba.phase_reads()
    s.until(lambda: keba.phase_reads() >= seen + 10, 30, "ten more phase reads")
    log = s.log().split("Switched phases to 3P (verified=true)", 1)[1]
    assert "Charger returned to 1P after stopping" not in log, log
    assert "Phase mismatch" not in log, log
    assert "Cleared saved phase-switch verification" not in log, log
    doc = s.wait(lambda d: d.get("active_phases") == 3, 10, "three phases read back")
    # The switch is proved (the KEBA gives no serial number, so the proof
    # stays in memory and is not saved).
    assert doc["evcs"]["phases"]["verified"], doc["evcs"]["phases"]

    # A charge on 3 phases, then a stop: the charger returns to one phase,
    # which the driver expects.
    s.write(5010, 1)
    s.wait(lambda d: d.get("status") == 2, 20, "charging")
    assert keba.command("get 255 1552 2") == ["0 3"]
    s.write(5010, 0)
    s.until(lambda: "Charger returned to 1P after stopping" in s.log().split("Switched phases to 3P", 1)[1], 20,
            "the return to one phase")
    seen = keba.phase_reads()
    s.until(lambda: keba.phase_reads() >= seen + 10, 30, "ten more phase reads")
    assert keba.command("get 255 1552 2") == ["0 1"]
    log = s.log().split("Switched phases to 3P (verified=true)", 1)[1]
    assert "Phase mismatch" not in log, log
    assert "Cleared saved phase-switch verification" not in log, log
    doc = s.wait(lambda d: d.get("active_phases") == 1, 10, "one phase after the charge")
    assert doc["evcs"]["phases"]["verified"], doc["evcs"]["phases"]


def test_gx_sees_no_load_once_the_charger_goes_silent(sims, service):
    """The charger stops answering in the middle of a charge (its connection
    stays open). Once its readings have lapsed, the GX, reading the EVCS map
    with pymodbus, sees no power, no current and a vehicle that is connected
    but not charging, and the session time stands still."""
    keba = sims(KebaP40)
    s = service(keba, charger_yaml=keba_integration(keba) + "  timeout_ms: 500\n  stale_after_ms: 2000\n")
    start_charging(s)
    s.wait(lambda d: d.get("status") == 2 and d.get("ac_power", 0) > 0, 20, "charging")
    s.until(lambda: s.register(5014) > 0 and s.register(5018) > 0 and s.register(5015) == 2, 10,
            "the GX sees the charge")
    # The KEBA sends no phase powers and no voltages: the power of a phase
    # is its current at the nominal 230 V.
    assert s.register(5011) == round(230 * s.register(5018) / 10) > 0
    s.until(lambda: s.register(5020) > 0, 10, "the session time counting")

    keba.command("fault silent -1")
    doc = s.wait(lambda d: not any(d["charger_telemetry"].values()), 30, "every reading lapsed")
    assert doc["modbus_connected"] is False, doc

    def gx_view():
        words = s.gx.read_holding_registers(5011, 10, slave=1)
        assert not words.isError()
        return words.registers

    # Wait for a few more polls, then once more: nothing moves.
    view = gx_view()
    polls = s.status()["total_polls"]
    s.wait(lambda d: d["total_polls"] >= polls + 8, 60, "eight more polls")
    assert gx_view() == view
    power_l1, power_l2, power_l3, power_total, status, _set_current, _max_current, current, time_hi, time_lo = view
    assert (power_l1, power_l2, power_l3, power_total, current) == (0, 0, 0, 0, 0), view
    assert status == 1, view
    assert (time_hi << 16) + time_lo > 0, view
    assert s.register(5025) == 900  # the control-pilot voltage of a connected vehicle
    doc = s.status()
    assert (doc["status"], doc["ac_power"], doc["ac_current"]) == (1, 0.0, 0.0), doc


def test_gx_sees_no_switch_under_way_once_the_charger_goes_silent_during_one(sims, service):
    """The charger stops answering while it switches its phases in a charge.
    Once its readings have lapsed, the GX no longer sees a switch under way
    but a vehicle that is connected, as after a charge that went silent."""
    keba = sims(KebaP40X2)
    s = service(keba, charger_yaml=keba_integration(keba) + "  timeout_ms: 500\n  stale_after_ms: 2000\n",
                relays=True, evcs="  relay_switch_delay_s: 10\n  phase_switch_interval_s: 1\n"
                                  "  manual_mode_phase: single_phase\n")
    start_charging(s)
    s.wait(lambda d: d.get("status") == 2 and d.get("active_phases") == 1, 20, "charging on one phase")
    s.write(5055, 0)  # the GX asks for three phases
    s.until(lambda: s.register(5015) in (22, 23), 20, "the GX sees the switch")

    keba.command("fault silent -1")
    s.wait(lambda d: not any(d["charger_telemetry"].values()), 30, "every reading lapsed")
    polls = s.status()["total_polls"]
    doc = s.wait(lambda d: d["total_polls"] >= polls + 8, 60, "eight more polls")
    assert doc["status"] == 1, doc
    assert s.register(5015) == 1

"""The service driving the KEBA simulator as its charger over Modbus TCP,
with pymodbus as the GX on the EVCS Modbus server: starting and stopping a
P40 and a P30, the failsafe renewal while a charge runs, phase switching on
contact X2 (with a web command or a GX command while the charger has not yet
answered a switch), stops whose return to one phase the charger refuses or
answers late, the GX's view of a stop while that return runs, starts on
three phases after stops, the single-phase verification at a short poll,
and a charger that goes silent. Runs in a private network namespace
with loopback up."""

import json
import subprocess
import time

import pytest

from alfen_service import PASSWORD, Sim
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


@pytest.mark.parametrize("answer", ["refused", "late"])
def test_a_stop_stands_when_the_charger_refuses_or_misses_the_return_to_one_phase(sims, service, answer):
    """A KEBA wired for X2 that refuses the return to one phase after a stop,
    or answers it only after the request timeout. The stop itself is on the
    charger: it is booked at once and written once, and the return is told
    on its own, not as a failed stop."""
    keba = sims(KebaP40X2)
    s = service(keba, charger_yaml=keba_integration(keba) + "  timeout_ms: 500\n")
    start_charging(s)
    s.wait(lambda d: d.get("status") == 2, 20, "charging")
    if answer == "refused":
        keba.command("refuse 255 5052 2")
    else:
        keba.command("slow 255 5052 1500")
    before = len(keba.writes())
    s.write(5010, 0)
    doc = s.wait(lambda d: d["start_stop"] == 0 and d["applied_current"] == 0, 20, "the stop booked")
    s.wait(lambda d: d["total_polls"] >= doc["total_polls"] + 10, 30, "ten more polls")
    writes = keba.writes()[before:]
    assert writes[:2] == [(5004, 0), (5052, 0)] and writes.count((5004, 0)) <= 2, writes
    assert writes.count((5052, 0)) == 1, writes
    log = s.log()
    assert "Failed to write charger current limit" not in log, log
    assert "KEBA did not return to one phase after the stop" in log, log


def test_starts_on_manual_three_phase_after_ordinary_stops_restore_three_phases_quietly(sims, service):
    """An X2 KEBA on Manual three_phase returns to one phase at every stop;
    each start after it switches back to three phases. The restore is under
    way until that switch is concluded: no "Could not restore 3P" at any of
    the starts, and every one charges on three phases."""
    keba = sims(KebaP40X2)
    s = service(keba, charger_yaml=keba_integration(keba), relays=True,
                evcs="  relay_switch_delay_s: 1\n  phase_switch_interval_s: 1\n"
                     "  manual_mode_phase: three_phase\n")
    switched = "Switched phases to 3P (verified=true)"
    returned = "Charger returned to 1P after stopping"
    start_charging(s)
    for cycle in range(4):
        s.until(lambda: s.log().count(switched) == cycle + 1, 30, f"start {cycle + 1} on three phases")
        s.wait(lambda d: d.get("status") == 2 and d.get("active_phases") == 3, 20, f"charge {cycle + 1}")
        s.write(5010, 0)
        s.until(lambda: s.log().count(returned) == cycle + 1, 20, f"stop {cycle + 1} back on one phase")
        s.wait(lambda d: d["start_stop"] == 0 and d.get("active_phases") == 1, 20, f"stop {cycle + 1}")
        s.write(5010, 1)
    s.until(lambda: s.log().count(switched) == 5, 30, "the last start on three phases")
    log = s.log()
    assert "Could not restore 3P" not in log, log


@pytest.mark.parametrize("answer", ["prompt", "late"])
def test_after_an_x2_stop_the_gx_reads_the_stop_while_the_charger_returns_to_one_phase(sims, service, answer):
    """An X2 KEBA stopped in a charge: the stop is booked once 5004 = 0 is
    written, and the service reads the stopped charger before the return to
    one phase goes out. The GX (reading the EVCS map with pymodbus) and
    /api/status read the stop while that return still runs (its answer held
    by the charger, or given at once), and never charging after it, over
    several stops in a row."""
    keba = sims(KebaP40X2)
    s = service(keba, charger_yaml=keba_integration(keba) + "  timeout_ms: 10000\n")
    for _ in range(3):
        start_charging(s)
        s.wait(lambda d: d.get("status") == 2, 20, "charging")
        s.until(lambda: s.register(5015) == 2, 10, "the GX sees the charge")
        if answer == "late":
            keba.command("hold 255 5052 0")
        before = len(keba.writes())
        s.write(5010, 0)

        def the_return_ended():
            return keba.writes()[before:][:3] == [(5004, 0), (5052, 0), (5004, 0)]

        # The GX's and the status's view, each read checked against the
        # charger's requests after it: a sight of the stop counts only while
        # the return has not ended.
        deadline = time.monotonic() + 20
        while True:
            seen = s.register(5015) != 2 and s.status()["status"] != 2
            ended = the_return_ended()
            assert not ended, f"the return to one phase ended before the stop was read: {keba.writes()[before:]}"
            if seen:
                break
            assert time.monotonic() < deadline, f"the stop never read; log tail: {''.join(s.lines[-40:])}"
            time.sleep(0.05)
        if answer == "late":
            assert keba.command("held") == ["1"]
            keba.command("release")
        s.until(the_return_ended, 20, "the return to one phase")
        polls = s.status()["total_polls"]
        doc = s.wait(lambda d: d["total_polls"] >= polls + 3, 30, "three more polls")
        assert doc["status"] != 2 and s.register(5015) != 2, doc
        log = s.log()
        assert "KEBA did not return to one phase" not in log, log


def test_single_phase_verification_of_an_x2_keba_at_a_short_poll(sims, service):
    """A single-phase-only installation with a KEBA on X2, polled every 0.3 s.
    Its first stop returns it to one phase; when it then reports three
    phases, the write to one phase, the KEBA's two seconds and the stop after
    them pass the verification, whose deadline is two polls, and the charger
    is confirmed on one phase again."""
    keba = sims(KebaP40X2)
    s = service(keba, charger_yaml=keba_integration(keba), controls="  single_phase_only: true\n",
                evcs="  relay_switch_delay_s: 1\n")
    s.wait(lambda d: d.get("single_phase_status") == "verified", 20, "one phase after the first stop")
    keba.command("u32 1552 3")
    attempt = "Single-phase verification attempt:"
    s.wait_for_log(attempt, 30, "the verification write")
    line = next(line for line in s.lines if attempt in line)
    assert "write_succeeded=true" in line and "readback_error=None" in line, line
    assert keba.command("get 255 1552 2") == ["0 1"]
    s.wait(lambda d: d.get("active_phases") == 1 and d.get("single_phase_status") == "verified", 20,
           "one phase confirmed")


@pytest.mark.parametrize("command", ["stop", "current"])
def test_a_gx_command_during_a_phase_write_comes_before_the_old_current(sims, service, command):
    """The GX stops charging, or sets 8 A, while the charger has taken a
    switch to three phases but not yet answered it. The poll that wrote the
    switch ends with it: the 10 A decided before the command is never
    written again."""
    keba = sims(KebaP40X2)
    s = service(keba, charger_yaml=keba_integration(keba) + "  timeout_ms: 10000\n", relays=True,
                evcs="  relay_switch_delay_s: 1\n  phase_switch_interval_s: 1\n"
                     "  manual_mode_phase: single_phase\n")
    start_charging(s)
    s.wait(lambda d: d.get("status") == 2 and d.get("active_phases") == 1, 20, "charging on one phase")

    keba.command("hold 255 5052 1")  # the switch to three phases is answered late
    s.write(5055, 0)  # the GX asks for three phases
    s.until(lambda: keba.command("held") == ["1"], 30, "the switch written, its answer held")
    if command == "stop":
        s.write(5010, 0)
    else:
        s.write(5016, 8)
    keba.command("release")

    s.wait_for_log("Switched phases to 3P (verified=true)", 30, "the switch concluded")
    if command == "stop":
        doc = s.wait(lambda d: d["start_stop"] == 0, 20, "the stop applied")
    else:
        s.until(lambda: keba.command("get 255 5004 1") == ["8000"], 20, "8 A written")
        doc = s.status()
    s.wait(lambda d: d["total_polls"] >= doc["total_polls"] + 5, 30, "five more polls")
    writes = keba.writes()
    after = [w for w in writes[writes.index((5052, 1)) + 1:] if w[0] == 5004]
    assert (5004, 10000) not in after, writes
    if command == "current":
        assert [w for w in after if w[1] != 0][:1] == [(5004, 8000)], writes


def post(s, path, body):
    """Status and body of a POST to the service's API as the owner."""
    r = subprocess.run(["curl", "-sk", "--max-time", "10", "-u", f"admin:{PASSWORD}", "-X", "POST",
                        "-H", "content-type: application/json", "--data-binary", body, "-w", "\n%{http_code}",
                        f"https://127.0.0.1:{s.web_port}{path}"], capture_output=True, text=True, timeout=30)
    text, _, code = r.stdout.rpartition("\n")
    return int(code or 0), text


def test_a_command_while_the_charger_has_not_answered_a_switch_leaves_the_switch_concluded(sims, service):
    """The owner sets a new current while the charger has taken the switch to
    three phases but not yet answered it (the simulator holds the answer
    until the command is answered). The switch is concluded all the same:
    verified, with no phase mismatch after it, and charging resumes on three
    phases at the new current."""
    keba = sims(KebaP40X2)
    s = service(keba, charger_yaml=keba_integration(keba) + "  timeout_ms: 10000\n", relays=True,
                evcs="  relay_switch_delay_s: 1\n  phase_switch_interval_s: 1\n"
                     "  manual_mode_phase: single_phase\n")
    start_charging(s)
    s.wait(lambda d: d.get("status") == 2 and d.get("active_phases") == 1, 20, "charging on one phase")

    keba.command("hold 255 5052 1")  # the switch to three phases is answered late
    s.write(5055, 0)  # the GX asks for three phases
    s.until(lambda: keba.command("held") == ["1"], 30, "the switch written, its answer held")
    status, body = post(s, "/api/set_current", '{"amps":8}')
    assert status == 200, body
    keba.command("release")

    switched = "Switched phases to 3P (verified=true)"
    s.wait_for_log(switched, 30, "the switch concluded")
    s.until(lambda: keba.command("get 255 5004 1") == ["8000"], 20, "8 A written")
    doc = s.wait(lambda d: d.get("status") == 2 and d.get("active_phases") == 3, 20, "charging on three phases")
    assert doc["evcs"]["phases"]["verified"], doc["evcs"]["phases"]
    log = s.log()
    assert "Phase mismatch" not in log, log
    assert "Phase write verification" not in log, log
    assert log.count("Switching to 3 phases: stopping charging first") == 1, log


def test_a_phase_command_without_a_vehicle_waits_for_the_plug_in(sims, service):
    """No vehicle at the charger while Manual charging is on: a phase command
    by the API or by the GX arms no switch; the API answer and the log say
    that it applies at the plug-in, and the switch comes when a vehicle is
    plugged in."""
    keba = sims(KebaP40X2)
    keba.command("cable off")
    s = service(keba, charger_yaml=keba_integration(keba), relays=True,
                evcs="  relay_switch_delay_s: 1\n  phase_switch_interval_s: 1\n"
                     "  manual_mode_phase: single_phase\n")
    start_charging(s)
    s.wait(lambda d: d.get("active_phases") == 1 and d.get("start_stop") == 1, 20, "started, on one phase")
    waits = "No vehicle connected: switching to 3 phases once one is plugged in"
    arming = "Switching to 3 phases: stopping charging first"

    status, body = post(s, "/api/phases", '{"phases":3}')
    assert status == 200, body
    answer = json.loads(body)
    assert (answer["command_status"], answer["applied"], answer["effective_phases"]) == ("deferred", None, 1), answer
    assert answer["message"] == "Phase change will apply when a vehicle is plugged in", answer
    s.wait_for_log(waits, 10, "the API's wish logged")
    # The GX: one phase (in force already), then three again. The driver
    # takes the newest of the GX's writes of one setting, so the second
    # waits for the first.
    s.write(5055, 1)
    s.wait_for_log("Desired phases changed: 3 -> 1", 10, "the GX's one phase")
    s.write(5055, 0)
    s.until(lambda: s.log().count(waits) == 2, 20, "the GX's wish logged")
    polls = s.status()["total_polls"]
    s.wait(lambda d: d["total_polls"] >= polls + 5, 30, "five more polls")
    assert arming not in s.log()
    assert keba.command("get 255 1552 2") == ["0 1"]
    assert s.register(5015) not in (22, 23)  # the GX sees no switch under way

    keba.command("cable on")
    s.wait_for_log("Switched phases to 3P (verified=true)", 30, "the switch at the plug-in")
    assert s.log().count(arming) == 1
    s.wait(lambda d: d.get("status") == 2 and d.get("active_phases") == 3, 20, "charging on three phases")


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

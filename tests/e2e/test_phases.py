"""Phase switching of the running service: corvane drives the Alfen simulator
(with a vehicle that follows the set-point and the phase count) as its
charger, and pymodbus plays the GX that starts Manual charging (EVCS 5009,
5010) and sets the Manual mode phase (5055). A verified 3 to 1 phase switch
and its saved proof across restarts, a charger that ignores the phase
writes, and a single-phase-only installation whose charger refuses them.
Runs in a private network namespace with loopback up."""

from alfen_service import SOCKET, Alfen

# Short waits: one second of relay settling and between phase changes.
SHORT = "  relay_switch_delay_s: 1\n  phase_switch_interval_s: 1\n"
THREE = SHORT + "  manual_mode_phase: three_phase\n"
ONE = SHORT + "  manual_mode_phase: single_phase\n"
MANUAL, MANUAL_CURRENT, MANUAL_MODE_PHASE = 0, 5016, 5055
SINGLE_PHASE = 1  # the Manual mode phase word (0: three phases)

SWITCHED = "Switched phases to 1P (verified=true); charging resumes (prev current 0.0 A)"


def phases_view(doc):
    return doc["evcs"]["phases"]


def charging(alfen, amps, phases):
    return alfen.setpoint() == amps and alfen.status() == "C2" and alfen.phases() == phases


def start_manual(s, amps=10):
    s.write(MANUAL_CURRENT, amps)
    s.start_in(MANUAL)


def test_manual_switch_to_one_phase_is_verified_and_saved_across_restarts(sims, service):
    alfen = sims(Alfen)
    s = service(alfen, evcs=THREE, relays=True)
    start_manual(s)
    s.until(lambda: charging(alfen, 10.0, 3), 20, "charging at 10 A on 3 phases")

    s.write(MANUAL_MODE_PHASE, SINGLE_PHASE)
    s.wait_for_log(SWITCHED, 30, "the switch to 1 phase")
    # Charging stopped for the switch and resumes on the one phase.
    s.until(lambda: charging(alfen, 10.0, 1), 20, "charging at 10 A on 1 phase")
    doc = s.wait(lambda d: phases_view(d)["verified"], 10, "switching verified")
    assert phases_view(doc)["blocked_by"] is None, phases_view(doc)
    assert "Recorded verified 1P/3P switching for this charger and installation" in s.log()
    saved = s.until(lambda: s.state().get("phase_verification"), 10, "the proof in state.json")
    assert saved["version"] == 1 and len(saved["binding"]) == 64, saved

    # The same charger after a restart: the proof is taken up again.
    s.stop()
    s = service(alfen, evcs=ONE, relays=True)
    s.wait_for_log("Restored verified 1P/3P switching for the same charger and installation", 30, "the restore")
    s.wait(lambda d: phases_view(d)["verified"], 10, "switching verified after the restart")
    assert s.state()["phase_verification"] == saved

    # Another charger (the same identity on another port) after a restart:
    # the proof no longer matches and is forgotten.
    s.stop()
    other = sims(Alfen)
    other.command(f"set {SOCKET} 1215 1")  # already on 1 phase: nothing to switch
    s = service(other, evcs=ONE, relays=True)
    s.wait_for_log("Cleared saved phase-switch verification: saved charger or installation does not match", 30,
                   "the proof cleared")
    s.until(lambda: "phase_verification" not in s.state(), 10, "the proof gone from state.json")
    doc = s.status()
    assert not phases_view(doc)["verified"], phases_view(doc)
    assert "Restored verified" not in "".join(s.lines)


def test_charger_that_ignores_phase_writes_stops_switching_after_three_failures(sims, service):
    alfen = sims(Alfen)
    s = service(alfen, evcs=THREE, relays=True)
    start_manual(s)
    s.until(lambda: charging(alfen, 10.0, 3), 20, "charging at 10 A on 3 phases")
    alfen.command(f"pin {SOCKET} 1215")  # writes answered, the charger stays on 3 phases

    s.write(MANUAL_MODE_PHASE, SINGLE_PHASE)
    doc = s.wait(lambda d: phases_view(d)["blocked_by"] == "failed", 60, "switching stopped after failures")
    assert not phases_view(doc)["verified"], phases_view(doc)
    log = s.log()
    assert log.count("Phase write verification failed: wrote 1P but charger reports Some(3)") >= 3, log
    assert "The charger did not change phases three times in a row" in log
    assert SWITCHED not in log and "phase_verification" not in s.state()
    # Switching stopped: charging goes on, on the charger's 3 phases.
    s.until(lambda: charging(alfen, 10.0, 3), 20, "charging again on 3 phases")


ALFEN_REJECTED = (
    "Alfen rejected the request for 1 phase. In ACE, have your installer check Load balancing > Active balancing"
    " > Allow single-/multiphase charging. This permission is also needed to switch from 3 to 1 phase. Keep"
    " Single-phase only enabled in Corvane, then select Retry single-phase verification. Charging remains blocked."
)
ILLEGAL_DATA_VALUE = 3


def test_single_phase_only_installation_blocks_when_the_charger_refuses_one_phase(sims, service):
    alfen = sims(Alfen)
    alfen.command(f"refuse {SOCKET} 1215 {ILLEGAL_DATA_VALUE}")
    s = service(alfen, evcs=SHORT, relays=True, controls="  single_phase_only: true\n")
    start_manual(s)

    doc = s.wait(lambda d: d.get("single_phase_status") == "rejected", 30, "single-phase verification rejected")
    assert phases_view(doc)["blocked_by"] == "single_phase_only", phases_view(doc)
    s.wait_for_log(ALFEN_REJECTED, 10, "the Alfen warning")
    attempt = doc["single_phase_last_attempt"]
    assert attempt["requested_phases"] == 1 and attempt["write_rejected"], attempt
    assert not attempt["write_succeeded"] and "IllegalDataValue" in attempt["write_error"], attempt
    # Charging stays blocked: nothing flows while 1 phase is not confirmed.
    assert alfen.setpoint() == 0 and alfen.status() == "B2" and alfen.phases() == 3
    assert doc["applied_current"] == 0.0

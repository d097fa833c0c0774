"""The unchanged service driving the Easee cloud simulator under the vendor's
own host names (api.easee.com, streams.easee.com) inside a private namespace,
with pymodbus as the GX on the EVCS Modbus server: confirmed start and stop,
the refusal of a resume whose charger maximum exceeds the budget (with its
reason in the status reason and the log, in words the owner can act on),
the charger test of a wrong password in the Charging view's words, the
smart-charging light following the mode, and a save that switches only the
light on a paused Easee, which keeps the charger: nothing is handed back, no
resume is sent and the session goes on."""

import os
import sys

import cloud_ns

HOSTS = ["api.easee.com", "streams.easee.com"]
PASSWORD = "Pw-3asee-s3cret"


def test_easee_through_the_gx(corvane_bin, tmp_path):
    if not os.environ.get("CORVANE_EASEE_SIM"):
        import pytest

        pytest.skip("CORVANE_EASEE_SIM is not set")
    ns = cloud_ns.CloudNamespace(tmp_path, HOSTS)
    ns.run_scenario(__file__, "drive", corvane_bin, str(tmp_path / "data"), timeout=400)


def drive(corvane_bin, data_dir):
    from alfen_service import Service
    from conftest import Corvane, Sim, stop_each

    cert, key = cloud_ns.server_files()
    sim = Sim("CORVANE_EASEE_SIM", "--port", "443", "--cert", cert, "--key", key, "--max-current", "16",
              "--password", PASSWORD,
              "--mode", "2", "--ping-every", "15", "--refresh", "5")
    corvane = Corvane(corvane_bin, data_dir)
    try:
        yaml = ("charger_integration:\n  type: easee_cloud\n  username: owner@example.com\n"
                f"  password: {PASSWORD}\n"
                "  charger_id: EH123456\n  model: home\n  smart_charging_light: true\n")
        s = Service(corvane, None, charger_yaml=yaml)
        sim.command("requests")
        seen = []

        def rest():
            new = [r for r in sim.command("requests") if not r.startswith("HUB ")]
            seen.extend(new)
            return new

        def sent(request):
            rest()
            return request in seen

        # Manual, 16 A, start: the current first, then the resume, confirmed.
        s.write(5009, 0)
        s.write(5016, 16)
        s.write(5010, 1)
        doc = s.wait(lambda d: (d.get("charger_command") or {}).get("status") == "confirmed"
                     and d["charger_command"].get("command") == {"kind": "enabled", "value": True}, 60,
                     "start confirmed")
        writes = [r for r in rest() if r.startswith("POST /api/chargers/")]
        assert writes[:2] == ["POST /api/chargers/EH123456/settings {\"dynamicChargerCurrent\":16.0}",
                              "POST /api/chargers/EH123456/commands/resume_charging"], writes
        doc = s.wait(lambda d: d.get("l1_current", 0) >= 15.9 and d.get("ac_power", 0) > 10000, 30,
                     "charging readings")
        assert doc["product_name"] == "Easee Home"
        assert doc["serial"] == "EH123456"
        assert abs(doc["l2_current"] - 16) < 0.01 and abs(doc["l3_current"] - 16) < 0.01
        assert doc["total_energy_kwh"] >= 1234.5

        # Stop: one pause, confirmed by mode 2.
        sim.command("requests")
        s.write(5010, 0)
        s.wait(lambda d: (d.get("charger_command") or {}).get("command") == {"kind": "enabled", "value": False}
               and d["charger_command"]["status"] == "confirmed", 60, "stop confirmed")
        assert "POST /api/chargers/EH123456/commands/pause_charging" in rest()

        # A charger maximum of 32 A over the 16 A budget: no write, an explanation.
        sim.command("set max 32")
        sim.command("requests")
        s.write(5010, 1)
        doc = s.wait(lambda d: (d.get("charger_command") or {}).get("status") == "failed", 60, "resume refused")
        # In words the owner can act on: both currents, and what to change:
        # every limit that holds the 16 A (Station max current, Max set
        # current and the set current all stand at 16 A), or the charger's own.
        fact = ("Easee charges only at its own maximum of 32 A, more than the 16 A in force, since a resume "
                "clears its dynamic limit")
        refusal = (fact + ": raise Station max current to 32 A, raise Max set current to 32 A and set the current "
                   "to 32 A, or lower the charger's maximum in the Easee app")
        assert doc["charger_command"]["error"] == "API error: " + fact, doc["charger_command"]
        # The owner is told why: in the status reason and in the warning.
        doc = s.wait(lambda d: (d.get("status_reason") or {}).get("code") == "charger_refused_current", 30,
                     "refusal explained")
        assert doc["status_reason"]["detail"] == ("The charger did not take the charging current Corvane set: "
                                                  f"{refusal}. Corvane tries again with every reading."), doc
        assert f"Failed to write charger current limit: API error: {refusal}" in s.log()
        assert [r for r in rest() if r.startswith("POST /api/chargers/EH123456/")
                and "smartCharging" not in r] == []
        # The stop lands before the maximum changes: a retry of the refused
        # resume still under way would find 16 A enough and resume.
        s.write(5010, 0)
        s.wait(lambda d: d["start_stop"] == 0, 30, "the refused resume stopped")

        # The charger's maximum of 16 A with the current set to 10 A: Max set
        # current and the station maximum are 16 A already, so only the set
        # current and the charger's own maximum are offered.
        sim.command("set max 16")
        s.write(5016, 10)
        s.write(5010, 1)
        doc = s.wait(lambda d: "maximum of 16 A" in ((d.get("status_reason") or {}).get("detail") or ""), 60,
                     "the refusal at 10 A")
        assert doc["status_reason"]["detail"] == (
            "The charger did not take the charging current Corvane set: Easee charges only at its own maximum of "
            "16 A, more than the 10 A in force, since a resume clears its dynamic limit: set the current to 16 A, "
            "or lower the charger's maximum in the Easee app. Corvane tries again with every reading."), doc
        s.write(5010, 0)
        s.write(5016, 16)

        # Test charger with a wrong password: the cloud refuses the login,
        # which is said as the Charging view says it.
        import json

        from test_charger_hand_back import api

        wrong = {"type": "easee_cloud", "username": "owner@example.com", "password": "not the password",
                 "charger_id": "EH123456", "model": "home"}
        status, answer = api(s, "POST", "/api/config/test_integration", "-H", "content-type: application/json",
                             "--data-binary", json.dumps(wrong))
        assert (status, answer) == (502, {"ok": False, "error": (
            "Charger refused the sign-in. The charger refused the user name or password Corvane signs in with, "
            "so Corvane cannot read or control it. Enter the ones the charger uses.")}), (status, answer)

        # Auto: the light goes on; Manual: off again.
        s.write(5009, 1)
        s.until(lambda: sent("POST /api/chargers/EH123456/commands/smart_charging"), 60, "light switched on")
        s.write(5009, 0)
        s.until(lambda: sent("POST /api/chargers/EH123456/settings {\"smartCharging\":false}"), 60,
                "light switched off")
        assert PASSWORD not in s.log()
        s.stop()
    finally:
        stop_each(corvane.stop_all, sim.close)


def test_switching_the_light_keeps_the_charger(corvane_bin, tmp_path):
    if not os.environ.get("CORVANE_EASEE_SIM"):
        import pytest

        pytest.skip("CORVANE_EASEE_SIM is not set")
    ns = cloud_ns.CloudNamespace(tmp_path, HOSTS)
    ns.run_scenario(__file__, "switch_light", corvane_bin, str(tmp_path / "data"), timeout=300)


def switch_light(corvane_bin, data_dir):
    from alfen_service import Service
    from conftest import Corvane, Sim, stop_each
    from test_charger_hand_back import api, polled_since, put_config

    cert, key = cloud_ns.server_files()
    sim = Sim("CORVANE_EASEE_SIM", "--port", "443", "--cert", cert, "--key", key, "--max-current", "16",
              "--password", PASSWORD, "--mode", "2", "--ping-every", "15", "--refresh", "5")
    corvane = Corvane(corvane_bin, data_dir)
    try:
        yaml = ("charger_integration:\n  type: easee_cloud\n  username: owner@example.com\n"
                f"  password: {PASSWORD}\n"
                "  charger_id: EH123456\n  model: home\n  smart_charging_light: false\n")
        s = Service(corvane, None, charger_yaml=yaml)
        s.write(5009, 0)
        s.write(5016, 16)
        s.write(5010, 1)
        s.wait(lambda d: d.get("ac_power", 0) > 10000 and d["session"]["current_session"] is not None, 60,
               "charging")
        s.write(5010, 0)
        s.wait(lambda d: (d.get("charger_command") or {}).get("command") == {"kind": "enabled", "value": False}
               and d["charger_command"]["status"] == "confirmed", 60, "paused")
        session = s.status()["session"]["current_session"]["id"]
        status, listed = api(s, "GET", "/api/sessions")
        assert status == 200, listed
        sim.command("requests")

        status, doc = api(s, "GET", "/api/config")
        assert status == 200, doc
        assert doc["charger_integration"]["password"] == ""
        doc["charger_integration"]["smart_charging_light"] = True
        status, answer = put_config(s, doc)
        assert status == 200, answer
        polled_since(s, 3, "polls after the save")
        sent = [r for r in sim.command("requests") if r.startswith("POST /api/chargers/")]
        assert "POST /api/chargers/EH123456/commands/resume_charging" not in sent, sent
        assert "Handed the charger back" not in s.log()
        assert s.status()["session"]["current_session"]["id"] == session
        assert api(s, "GET", "/api/sessions") == (200, listed)
        assert PASSWORD not in s.log()
        s.stop()
    finally:
        stop_each(corvane.stop_all, sim.close)


def test_a_silent_cloud_takes_the_readings_with_the_link(corvane_bin, tmp_path):
    if not os.environ.get("CORVANE_EASEE_SIM"):
        import pytest

        pytest.skip("CORVANE_EASEE_SIM is not set")
    ns = cloud_ns.CloudNamespace(tmp_path, HOSTS)
    ns.run_scenario(__file__, "silent_cloud", corvane_bin, str(tmp_path / "data"), timeout=700)


def silent_cloud(corvane_bin, data_dir):
    """The Easee charges at 16 A; the cloud reports it offline while its last
    readings are still fresh, and later stops answering (SIGSTOP). Whenever
    the link reads lost, neither the GX nor the status shows the car
    charging from the last readings; when the cloud answers again, the
    readings come back."""
    import signal
    import time

    from alfen_service import Service
    from conftest import Corvane, Sim, stop_each

    cert, key = cloud_ns.server_files()
    sim = Sim("CORVANE_EASEE_SIM", "--port", "443", "--cert", cert, "--key", key, "--max-current", "16",
              "--password", PASSWORD, "--mode", "2", "--ping-every", "15", "--refresh", "5")
    corvane = Corvane(corvane_bin, data_dir)
    stopped = False
    try:
        yaml = ("charger_integration:\n  type: easee_cloud\n  username: owner@example.com\n"
                f"  password: {PASSWORD}\n  charger_id: EH123456\n  model: home\n")
        s = Service(corvane, None, charger_yaml=yaml)
        s.write(5009, 0)
        s.write(5016, 16)
        s.write(5010, 1)
        s.wait(lambda d: d.get("ac_power", 0) > 10000 and d.get("l1_current", 0) >= 15.9, 60, "charging")
        s.until(lambda: s.register(5015) == 2 and s.register(5014) > 10000, 30, "the GX reads charging")

        # The cloud says the charger is offline while its last power and
        # currents are still fresh: the link reads lost, and in the same
        # status the readings are gone; the GX reads no load.
        sim.command("offline on")
        offline = s.wait(lambda d: d.get("modbus_connected") is False, 30, "the offline charger's link lost")
        assert offline["status_reason"]["code"] == "charger_connection_lost", offline
        assert [offline[k] for k in ("ac_power", "l1_current", "l2_current", "l3_current")] == [0, 0, 0, 0], offline
        gx = (s.register(5015), s.register(5014))
        assert gx[0] != 2 and gx[1] == 0, gx
        sim.command("offline off")
        s.wait(lambda d: d.get("modbus_connected") is True and d.get("ac_power", 0) > 10000, 60, "online again")
        s.until(lambda: s.register(5015) == 2 and s.register(5014) > 10000, 30, "the GX reads charging again")

        def reading(predicate):
            """`predicate` of the status, the GX reading meanwhile as a GX
            does every few seconds: the service ends a Modbus connection
            that stands idle for two minutes."""
            return lambda d: s.register(5015) is not None and predicate(d)

        os.kill(sim.proc.pid, signal.SIGSTOP)
        stopped = True
        lost = s.wait(reading(lambda d: d.get("modbus_connected") is False), 120, "the link lost")
        # From the poll after the one that found the link lost on: what the
        # GX reads and what the status shows, over a few polls. A poll that
        # writes to the silent cloud takes as long as its request's limit.
        s.wait(reading(lambda d: d["total_polls"] >= lost["total_polls"] + 2), 120, "two polls more")
        end = lost["total_polls"] + 5
        seen = []
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            gx = (s.register(5015), s.register(5014))
            doc = s.status()
            seen.append((doc["total_polls"], gx, doc["status_reason"]["code"], doc["ac_power"],
                         doc["l1_current"], doc["l2_current"], doc["l3_current"]))
            if doc["total_polls"] >= end:
                break
        assert seen[-1][0] >= end, seen
        for polls, (status, power), code, ac, *currents in seen:
            assert status != 2 and power == 0, seen
            assert code == "charger_connection_lost" and ac == 0 and currents == [0, 0, 0], seen

        os.kill(sim.proc.pid, signal.SIGCONT)
        stopped = False
        s.wait(reading(lambda d: d.get("modbus_connected") is True
                       and d["status_reason"]["code"] != "charger_connection_lost"), 120, "the link back")
        s.until(lambda: s.register(5015) in (1, 2), 30, "the GX reads the car again")
        s.stop()
    finally:
        if stopped:
            os.kill(sim.proc.pid, signal.SIGCONT)
        stop_each(corvane.stop_all, sim.close)


if __name__ == "__main__":
    cloud_ns.scenario_main({"drive": drive, "switch_light": switch_light, "silent_cloud": silent_cloud})

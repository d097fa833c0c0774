"""The unchanged service driving a Zaptec charger through the Zaptec cloud
simulator under its production name "api.zaptec.com" (in a cloud namespace,
tests/e2e/cloud_ns.py), with pymodbus as the GX on the EVCS Modbus server:
the login, the writes the cloud receives, what the status shows, the pace of
state requests, and the cloud being unreachable. A vehicle that leaves
while charging is on leaves the link and the readings as they are: the
current waits for the next vehicle, which gets it; the charger test of a
wrong password says so in the Charging view's words; letting go of a Zaptec
whose vehicle left after a stop says that the stop stays."""

import json
import os
import time

import pytest

import cloud_ns

USER = "service@example.com"
PASSWORD = "s3cret pass&word"
CHARGER_YAML = ("charger_integration:\n  type: zaptec_cloud\n  username: service@example.com\n"
                f'  password: "{PASSWORD}"\n  charger_id: C0FFEE00-0000-4000-8000-00000000000A\n')


def sim_path():
    path = os.environ.get("CORVANE_ZAPTEC_SIM")
    if not path:
        pytest.skip("CORVANE_ZAPTEC_SIM is not set")
    return path


def test_zaptec_cloud_end_to_end(tmp_path, corvane_bin):
    sim_path()
    ns = cloud_ns.CloudNamespace(tmp_path, ["api.zaptec.com"])
    ns.run_scenario(__file__, "drive", corvane_bin, str(tmp_path / "drive"))


def test_zaptec_vehicle_leaves_while_charging_is_on(tmp_path, corvane_bin):
    sim_path()
    ns = cloud_ns.CloudNamespace(tmp_path, ["api.zaptec.com"])
    ns.run_scenario(__file__, "unplug_while_on", corvane_bin, str(tmp_path / "unplug"))


def test_zaptec_held_stop_is_no_refusal(tmp_path, corvane_bin):
    sim_path()
    ns = cloud_ns.CloudNamespace(tmp_path, ["api.zaptec.com"])
    ns.run_scenario(__file__, "held_stop", corvane_bin, str(tmp_path / "held"))


def test_zaptec_cloud_unreachable(tmp_path, corvane_bin):
    sim_path()
    ns = cloud_ns.CloudNamespace(tmp_path, ["api.zaptec.com"])
    ns.run_scenario(__file__, "unreachable", corvane_bin, str(tmp_path / "unreachable"))


# ------------------------------------------------------------ inside the namespace

def write_triggered(requests, i):
    """Whether state request i follows a write or is the fresh read of a stop."""
    before = requests[i - 1] if i > 0 else None
    after = requests[i + 1] if i + 1 < len(requests) else None
    return (before is not None and before["method"] == "POST") or \
        (after is not None and "/sendCommand/" in after["path"])


def sessions(service):
    """The recorded sessions, as GET /api/sessions lists them."""
    from alfen_service import PASSWORD as SERVICE_PASSWORD
    from conftest import https_json

    return https_json(service.web_port, "/api/sessions", "admin", SERVICE_PASSWORD)["sessions"]


def parse_time(text):
    """Seconds since the epoch of an RFC 3339 UTC time ("...Z")."""
    import datetime

    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def drive(corvane_bin, work):
    from alfen_service import Service
    from conftest import Corvane, Sim, stop_each

    cert, key = cloud_ns.server_files()
    # A vehicle waits in a final stop: stopping needs nothing, starting
    # writes the current and releases the final stop (507).
    sim = Sim("CORVANE_ZAPTEC_SIM", "--cert", cert, "--key", key, "--port", "443", "--paused",
              "--username", USER, "--password", PASSWORD)
    corvane = Corvane(corvane_bin, os.path.join(work, "data"))
    s = None
    try:
        s = Service(corvane, None, charger_yaml=CHARGER_YAML)
        s.write(5009, 0)  # Manual
        s.write(5016, 10)  # the Manual current
        s.write(5010, 1)  # start
        s.wait(lambda d: (d.get("charger_command") or {}).get("status") == "confirmed"
               and d["charger_command"].get("command") == {"kind": "enabled", "value": True}, 30, "start confirmed")
        requests = [json.loads(r) for r in sim.command("requests")]
        token = [r for r in requests if r["path"] == "/oauth/token"]
        assert token and token[0]["user_agent"] == "Corvane/0.66.107", token
        assert token[0]["body"] == ("grant_type=password&username=service%40example.com"
                                    "&password=s3cret+pass%26word&scope=openid"), token
        updates = [r["body"] for r in requests if r["path"].endswith("/update")]
        assert updates == ['{"maxChargeCurrent":10.0}'], updates
        assert [r["path"].rsplit("/", 1)[-1] for r in requests if "/sendCommand/" in r["path"]] == ["507"]

        doc = s.wait(lambda d: d.get("l1_current", 0) >= 9.9, 40, "charging currents")
        assert doc["product_name"] == "Zaptec Go", doc
        assert doc["firmware"] == "2.4.1.7", doc
        assert abs(doc["l2_current"] - 10) < 0.01 and abs(doc["l3_current"] - 10) < 0.01, doc
        assert doc["ac_power"] > 6000, doc
        # The GX sees the vehicle charge, with the power of each phase (the
        # cloud sends none: 230.1 V x 10 A), and a session runs on the
        # status alone, its energy summed from the power.
        s.until(lambda: s.register(5015) == 2, 10, "the GX sees charging")
        assert [s.register(a) for a in (5011, 5012, 5013, 5014)] == [2301, 2301, 2301, 6903]
        session = s.status()["session"]["current_session"]
        assert session and session["energy_estimated"] is True, session
        assert sessions(s) == [], "no session has ended yet"

        # A quiet half minute: the driver polls every 300 ms, the cache
        # answers; only a write may bring a state request forward.
        quiet_from = len(sim.command("requests"))
        time.sleep(32)
        quiet_to = len(sim.command("requests"))
        assert s.register(5021) > 0, "the session's energy (kWh x 100) after half a minute at 6.9 kW"
        assert (s.register(5019) << 16) + s.register(5020) >= 30
        s.write(5010, 0)  # stop while charging
        s.wait(lambda d: (d.get("charger_command") or {}).get("command", {}).get("value") is False
               and d["charger_command"]["status"] == "confirmed", 40, "stop confirmed")
        requests = [json.loads(r) for r in sim.command("requests")]
        commands = [r["path"].rsplit("/", 1)[-1] for r in requests if "/sendCommand/" in r["path"]]
        assert commands == ["507", "506"], commands

        shown = "\n".join(f'{r["t"]:9.3f} {r["method"]} {r["path"].rsplit("/", 1)[-1]}' for r in requests)
        states = [i for i in range(quiet_from - 1, quiet_to) if requests[i]["path"].endswith("/state")]
        paced = [i for i in states if not write_triggered(requests, i)]
        for a, b in zip(paced, paced[1:]):
            assert requests[b]["t"] - requests[a]["t"] >= 29.5, "state requests closer than 30 s:\n" + shown
        # The state is read at least once in the half minute: paced, or
        # brought forward by a write (the driver's periodic current update
        # can land just before the paced read is due).
        assert states and len(paced) <= 2, shown

        # In the final stop the vehicle stays connected; once it leaves the
        # session ends and is recorded, marked as estimated from power.
        assert s.register(5015) == 6  # waiting for a start
        assert sessions(s) == []
        sim.command("vehicle off")
        s.until(lambda: s.register(5015) == 0, 60, "the GX sees the vehicle leave")
        ended = s.until(lambda: sessions(s), 10, "the session recorded")
        assert len(ended) == 1, ended
        record = ended[0]
        assert record["energy_estimated"] is True, record
        hours = (parse_time(record["end_time"]) - parse_time(record["start_time"])) / 3600
        assert abs(record["peak_power_w"] - 6903) < 1, record
        assert 0.05 < record["energy_delivered_kwh"] <= 6903 * hours / 1000, record
        log = s.log()
        assert PASSWORD not in log and "s3cret" not in log and "grant_type" not in log
    finally:
        if s is not None:
            s.close()
        stop_each(corvane.stop_all, sim.close)


def state_requests(sim):
    return sum(1 for r in sim.command("requests") if json.loads(r)["path"].endswith("/state"))


def unplug_while_on(corvane_bin, work):
    from alfen_service import PASSWORD as SERVICE_PASSWORD
    from conftest import Corvane, Sim, https_json, stop_each
    from test_charger_hand_back import api

    cert, key = cloud_ns.server_files()
    sim = Sim("CORVANE_ZAPTEC_SIM", "--cert", cert, "--key", key, "--port", "443",
              "--username", USER, "--password", PASSWORD)
    corvane = Corvane(corvane_bin, os.path.join(work, "data"))
    s = None
    try:
        from alfen_service import Service

        s = Service(corvane, None, charger_yaml=CHARGER_YAML)
        s.write(5009, 0)  # Manual
        s.write(5016, 10)
        s.write(5010, 1)  # the GX starts, and leaves /StartStop at 1
        s.wait(lambda d: d.get("l1_current", 0) >= 9.9, 60, "charging")
        warning = "Failed to write charger current limit"

        def warnings():
            return [line for line in list(s.lines) if warning in line or "Zaptec telemetry unavailable" in line]

        # The vehicle leaves with charging still on. Watched over two state
        # answers after it (the cloud is read every 30 s): the link stays up,
        # the status says the vehicle is gone, and no write fails.
        before = len(warnings())
        sim.command("vehicle off")
        sim.command("clear")  # what the cloud is asked from now on
        left_at = state_requests(sim)
        reasons, links = [], []

        def watched():
            doc = s.status()
            if doc is not None:
                reasons.append((doc.get("status_reason") or {}).get("code"))
            health = https_json(s.web_port, "/api/health", "admin", SERVICE_PASSWORD)
            if health is not None:
                links.append(health["modbus_connected"])
            return state_requests(sim) >= left_at + 2 and s.register(5015) == 0

        s.until(watched, 120, "two state answers after the vehicle left")
        assert "charger_connection_lost" not in reasons and "charger_refused_current" not in reasons, reasons
        assert reasons[-1] == "ev_disconnected", reasons
        assert links and all(links), links
        assert s.status()["start_stop"] == 1
        assert warnings()[before:] == [], warnings()
        # Once the cloud's answer showed no vehicle, no current goes out (one
        # decided before that answer may still arrive ahead of it).
        paths = [json.loads(r)["path"] for r in sim.command("requests")]
        seen = next(i for i, p in enumerate(paths) if p.endswith("/state"))
        assert not [p for p in paths[seen:] if p.endswith("/update")], paths

        # The next vehicle gets the current that waited for it, once the
        # cloud shows its session.
        sim.command("clear")
        sim.command("vehicle on")

        def updates():
            return [json.loads(r)["body"] for r in sim.command("requests")
                    if json.loads(r)["path"].endswith("/update")]

        s.until(lambda: updates() and s.register(5015) == 2, 120, "the next vehicle gets the current")
        assert updates() == ['{"maxChargeCurrent":10.0}'], updates()

        # Test charger with a wrong password: the Charging view's words.
        wrong = {"type": "zaptec_cloud", "username": USER, "password": "not the password",
                 "charger_id": "C0FFEE00-0000-4000-8000-00000000000A"}
        status, answer = api(s, "POST", "/api/config/test_integration", "-H", "content-type: application/json",
                             "--data-binary", json.dumps(wrong))
        assert (status, answer) == (502, {"ok": False, "error": (
            "Charger refused the sign-in. The charger refused the user name or password Corvane signs in with, "
            "so Corvane cannot read or control it. Enter the ones the charger uses.")}), (status, answer)

        # Stopped, then the vehicle leaves: letting go of the charger finds
        # the final stop standing and no session to lift it in.
        s.write(5010, 0)
        s.wait(lambda d: (d.get("charger_command") or {}).get("command") == {"kind": "enabled", "value": False}
               and d["charger_command"]["status"] == "confirmed", 60, "stop confirmed")
        sim.command("vehicle off")
        s.until(lambda: s.register(5015) == 0, 60, "the GX sees the vehicle leave")
        status, answer = api(s, "POST", "/api/config/reset")
        assert status == 200, answer
        assert answer["charger_released"] == {
            "session_ended": False, "handed_back": False,
            "charger": "Zaptec Go/Go 2/Pro cloud, charger C0FFEE00-0000-4000-8000-00000000000A",
            "outcome": "refused",
            "refusal": "No vehicle is connected, and the Zaptec cloud lifts a final stop only during a charging "
                       "session: the stop Corvane set stays until charging is resumed in the Zaptec app"}, answer
    finally:
        if s is not None:
            s.close()
        stop_each(corvane.stop_all, sim.close)


def held_stop(corvane_bin, work):
    """Stopped with a vehicle waiting: the cloud takes a final stop only while
    charging, so none is sent, and none is needed; that is no refusal. Once
    the vehicle charges by itself, the stop goes out."""
    from alfen_service import Service
    from conftest import Corvane, Sim, stop_each

    cert, key = cloud_ns.server_files()
    sim = Sim("CORVANE_ZAPTEC_SIM", "--cert", cert, "--key", key, "--port", "443",
              "--username", USER, "--password", PASSWORD)
    corvane = Corvane(corvane_bin, os.path.join(work, "data"))
    s = None
    try:
        s = Service(corvane, None, charger_yaml=CHARGER_YAML)
        s.write(5009, 0)  # Manual
        s.write(5010, 0)  # stopped
        s.wait(lambda d: (d.get("charger_command") or {}).get("command") == {"kind": "enabled", "value": False}
               and d["charger_command"]["status"] == "confirmed", 60, "the stop taken as it is")
        sim.command("clear")
        seen_at = state_requests(sim)
        reasons = []

        def watched():
            doc = s.status()
            if doc is not None:
                reasons.append((doc.get("status_reason") or {}).get("code"))
            return state_requests(sim) >= seen_at + 2

        s.until(watched, 120, "two state answers with the vehicle waiting")
        assert reasons and "charger_refused_current" not in reasons, reasons
        assert reasons[-1] == "manual", reasons
        assert not [line for line in list(s.lines) if "Failed to write charger current limit" in line]
        paths = [json.loads(r)["path"] for r in sim.command("requests")]
        assert not [p for p in paths if "/sendCommand/" in p], paths

        # The vehicle starts charging by itself: the stop is due now.
        sim.command("set 710 3")
        s.until(lambda: any(json.loads(r)["path"].endswith("/sendCommand/506") for r in sim.command("requests")),
                90, "the final stop sent once the vehicle charges")
    finally:
        if s is not None:
            s.close()
        stop_each(corvane.stop_all, sim.close)


def unreachable(corvane_bin, work):
    from conftest import Corvane, free_port, password_hash

    corvane = Corvane(corvane_bin, os.path.join(work, "data"))
    os.makedirs(corvane.data_dir, exist_ok=True)
    with open(os.path.join(corvane.data_dir, "config.yaml"), "w") as f:
        f.write(CHARGER_YAML + "poll_interval_ms: 300\ntimezone: UTC\n"
                f"web:\n  host: 127.0.0.1\n  port: {free_port()}\n  auth_enabled: true\n"
                f'  username: admin\n  password: "{password_hash("zaptec:pw")}"\n'
                f"modbus_server:\n  enabled: true\n  host: 127.0.0.1\n  port: {free_port()}\n  unit_id: 1\n")
    needle = "Zaptec telemetry unavailable"
    cause = "API error: Zaptec authentication unavailable"
    try:
        _, lines = corvane.start_collecting()
        seen = []  # arrival times of the warnings
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            count = sum(1 for line in list(lines) if needle in line)
            if count and not seen:
                deadline = time.monotonic() + 31  # half a minute more after the first
            while len(seen) < count:
                seen.append(time.monotonic())
            time.sleep(0.2)
        log = "".join(lines)
        assert seen, log[-4000:]
        warnings = [line for line in log.splitlines() if needle in line]
        assert all(cause in line for line in warnings), warnings
        for a, b in zip(seen, seen[1:]):
            assert b - a >= 29, (seen, warnings)
        assert "s3cret" not in log
    finally:
        corvane.stop_all()


if __name__ == "__main__":
    cloud_ns.scenario_main({"drive": drive, "unreachable": unreachable, "unplug_while_on": unplug_while_on,
                            "held_stop": held_stop})

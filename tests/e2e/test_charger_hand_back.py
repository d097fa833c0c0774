"""A charger that a saved configuration removes or replaces is let go of: the
go-e simulator charges, started by the GX (force state 2 at 10 A), and each
road by which the web interface saves such a configuration (a reset, a PUT
of /api/config naming another charger, an upload naming another charger, a
switch to the demo charger, which restarts the service)
ends the running session, which /api/sessions then lists, and leaves the
charger under its own control (force state neutral), and the new charger
gets the current at once. A save that keeps the charger (another time limit,
the address written another way) writes nothing to it and the session goes
on, also on a WARP, whose hand-back would open it to 32 A, and a WARP saved
with its password field empty keeps its password; the readings stand until
the rebuilt adapter's first poll, and a single-phase-only installation gets
its current written back, not 0 A. A charger that does not answer is warned
about and the save still answers. SIGTERM records the running session before
the process ends."""

import json
import subprocess

import pytest

from alfen_service import PASSWORD
from conftest import Sim
from test_warp import PASSWORD as WARP_PASSWORD, Warp

NEUTRAL = "/api/set?frc=0"


class Goe(Sim):
    """tools/goe_sim: a go-e charger whose vehicle follows amp and frc."""

    def __init__(self):
        super().__init__("CORVANE_GOE_SIM")

    def sets(self):
        return [r for r in self.command("requests") if r.startswith("/api/set")]

    def url(self):
        return f"http://127.0.0.1:{self.port}/"


def goe_yaml(goe):
    return f"charger_integration:\n  type: goe_http\n  url: {goe.url()}\n"


def api(s, method, path, *args):
    """One request to the service with the owner's credentials: the status
    and the parsed JSON answer."""
    r = subprocess.run(["curl", "-sk", "--max-time", "60", "-u", f"admin:{PASSWORD}", "-X", method, *args,
                        "-w", "\n%{http_code}", f"https://127.0.0.1:{s.web_port}{path}"],
                       capture_output=True, text=True, timeout=90)
    body, _, status = r.stdout.rpartition("\n")
    return int(status or 0), (json.loads(body) if body.strip() else None)


def put_config(s, doc):
    return api(s, "PUT", "/api/config", "-H", "content-type: application/json", "--data-binary", json.dumps(doc))


def sessions(s):
    status, doc = api(s, "GET", "/api/sessions")
    assert status == 200, doc
    return doc["sessions"]


def charging(service, sims):
    """The service on a go-e that the GX started at 10 A, with energy in its
    running session."""
    goe = sims(Goe)
    s = service(None, charger_yaml=goe_yaml(goe))
    s.write(5009, 0)  # Manual
    s.write(5016, 10)
    s.write(5010, 1)  # start
    s.wait(lambda d: (d.get("session") or {}).get("energy_delivered_kwh", 0) >= 0.002, 30, "energy charged")
    sets = goe.sets()
    assert "/api/set?amp=10" in sets and sets[-1] == "/api/set?frc=2", sets
    return s, goe


def polled_since(s, polls, what):
    """Waits until the driver has polled `polls` more times."""
    first = s.status()["total_polls"]
    s.wait(lambda d: d["total_polls"] >= first + polls, 30, what)


def reset(s, sims, tmp_path):
    status, answer = api(s, "POST", "/api/config/reset")
    assert status == 200, answer
    s.wait(lambda d: (d.get("status_reason") or {}).get("code") == "charger_not_set_up", 30, "not set up")
    return None


def put_another_charger(s, sims, tmp_path):
    status, doc = api(s, "GET", "/api/config")
    assert status == 200, doc
    # A save that keeps the charger: nothing reaches it, the session goes on.
    doc["poll_interval_ms"] = 400
    status, answer = put_config(s, doc)
    assert status == 200, answer
    polled_since(s, 3, "polls after a save that keeps the charger")
    assert s.status()["session"]["current_session"] is not None
    assert sessions(s) == []

    other = sims(Goe)
    doc["charger_integration"]["url"] = other.url()
    status, answer = put_config(s, doc)
    assert status == 200, answer
    return other


def upload_another_charger(s, sims, tmp_path):
    other = sims(Goe)
    path = tmp_path / "other.yaml"
    path.write_text(goe_yaml(other) + "poll_interval_ms: 300\n")
    status, answer = api(s, "POST", "/api/config/upload", "-F", f"file=@{path}")
    assert status == 200, answer
    return other


def demo_charger(s, sims, tmp_path):
    """The demo charger in place of the go-e: saved, then the service
    restarts into it."""
    status, doc = api(s, "GET", "/api/config")
    assert status == 200, doc
    doc["charger_integration"] = {"type": "dummy"}
    status, answer = put_config(s, doc)
    assert status == 200, answer
    assert answer["restart_pending"] is True, answer
    s.until(lambda: sum("Web server listening at" in line for line in list(s.lines)) >= 2, 90,
            "the service restarted")
    s.wait(lambda d: d.get("driver_state") == "Running", 60, "the driver running again")
    return None


@pytest.mark.parametrize("road", [reset, put_another_charger, upload_another_charger, demo_charger],
                         ids=["reset", "put", "upload", "demo"])
def test_a_charger_let_go_of_is_neutral_and_its_session_listed(service, sims, tmp_path, road):
    s, goe = charging(service, sims)
    other = road(s, sims, tmp_path)
    # The session ended with the save (the demo road: before the restart).
    listed = sessions(s)
    assert len(listed) == 1, listed
    assert listed[0]["energy_delivered_kwh"] >= 0.002, listed
    # The new charger (if any) is polled, and nothing followed the neutral
    # force state at the old one.
    if other:
        s.until(lambda: any(r.startswith("/api/status") for r in other.command("requests")), 30,
                "the new charger polled")
    polled_since(s, 3, "polls after the save")
    if other:
        # The new charger gets the current in force at once, not when the
        # old one's re-assert interval has passed.
        assert "/api/set?amp=10" in other.sets(), other.sets()
    sets = goe.sets()
    assert sets[-1] == NEUTRAL and sets.count(NEUTRAL) == 1, sets
    assert f"Handed the charger back to its own control (go-e local HTTP at {goe.url()})" in s.log()


def test_a_charger_that_does_not_answer_is_warned_about(service, sims):
    s, goe = charging(service, sims)
    goe.command("hang on")
    status, answer = api(s, "POST", "/api/config/reset")
    assert status == 200, answer
    s.wait_for_log(f"Could not hand the charger back to its own control (go-e local HTTP at {goe.url()})", 30,
                   "the failed hand-back warned about")
    assert any("WARN" in line and "Could not hand the charger back" in line for line in s.lines), s.log()
    assert len(sessions(s)) == 1
    # The go-e had answered until then: it is not reached now.
    assert answer["charger_released"] == {"session_ended": True, "handed_back": False,
                                          "charger": f"go-e local HTTP at {goe.url()}",
                                          "outcome": "not_reached"}, answer


def test_a_charger_never_reached_is_said_so(service, sims):
    """A go-e put in place of the one in force at an address where nothing
    answers (typed wrong): the old one is handed back, and letting go of the
    new one says that Corvane never reached it."""
    from conftest import free_port

    s, goe = charging(service, sims)
    status, doc = api(s, "GET", "/api/config")
    assert status == 200, doc
    wrong = f"http://127.0.0.1:{free_port()}/"
    doc["charger_integration"]["url"] = wrong
    status, answer = put_config(s, doc)
    assert status == 200, answer
    assert answer["charger_released"] == {"session_ended": True, "handed_back": True,
                                          "charger": f"go-e local HTTP at {goe.url()}",
                                          "outcome": "handed_back"}, answer
    s.wait(lambda d: d.get("modbus_connected") is False, 30, "the new go-e not reached")
    status, answer = api(s, "POST", "/api/config/reset")
    assert status == 200, answer
    assert answer["charger_released"] == {"session_ended": False, "handed_back": False,
                                          "charger": f"go-e local HTTP at {wrong}",
                                          "outcome": "never_reached"}, answer


def current_session_id(s):
    session = s.status()["session"]["current_session"]
    assert session is not None
    return session["id"]


def test_a_save_that_tunes_the_same_charger_keeps_it(service, sims):
    """Another time limit, or the same address written without its trailing
    "/", names the same go-e: its session goes on and no neutral force state
    reaches it."""
    s, goe = charging(service, sims)
    session = current_session_id(s)
    edits = [("timeout_ms", lambda i: i.update(timeout_ms=5000, stale_after_ms=20000)),
             ("url without its trailing slash", lambda i: i.update(url=i["url"].rstrip("/")))]
    for what, edit in edits:
        status, doc = api(s, "GET", "/api/config")
        assert status == 200, doc
        edit(doc["charger_integration"])
        status, answer = put_config(s, doc)
        assert status == 200, (what, answer)
        assert not answer.get("restart_pending"), (what, answer)
        polled_since(s, 3, f"polls after saving {what}")
        assert current_session_id(s) == session, what
        assert sessions(s) == [], what
        assert NEUTRAL not in goe.sets(), (what, goe.sets())
    assert "Handed the charger back" not in s.log()


def test_sigterm_keeps_the_running_session_in_the_history(service, sims):
    """SIGTERM, the supervisor's stop: the running session is recorded as on
    unplugging before the process ends, and the service that follows lists
    it with its energy."""
    s, goe = charging(service, sims)
    session = current_session_id(s)
    s.stop()
    s = service(None, charger_yaml=goe_yaml(goe))
    listed = sessions(s)
    assert [x["id"] for x in listed] == [session], listed
    assert listed[0]["energy_delivered_kwh"] >= 0.002, listed
    assert NEUTRAL not in goe.sets(), goe.sets()


def warp_charging(service, sims):
    """The service on a WARP that the GX started at 10 A, with energy in its
    running session."""
    warp = sims(Warp)
    s = service(None, charger_yaml="charger_integration:\n  type: warp_http\n"
                f"  url: http://127.0.0.1:{warp.port}\n  username: admin\n  password: {WARP_PASSWORD}\n")
    s.write(5009, 0)  # Manual
    s.write(5016, 10)
    s.write(5010, 1)  # start
    s.wait(lambda d: (d.get("session") or {}).get("energy_delivered_kwh", 0) >= 0.002, 30, "energy charged")
    return s, warp


def test_a_warp_with_a_new_time_limit_is_not_opened(service, sims):
    """Only the time limits of a WARP charging at 10 A change: the external
    current slot is never opened to 32 A, the session goes on, and the
    telemetry stream of the adapter let go ends without a warning."""
    s, warp = warp_charging(service, sims)
    session = current_session_id(s)
    status, doc = api(s, "GET", "/api/config")
    assert status == 200, doc
    doc["charger_integration"].update(timeout_ms=5000, stale_after_ms=20000)
    status, answer = put_config(s, doc)
    assert status == 200, answer
    polled_since(s, 3, "polls after the save")
    assert current_session_id(s) == session
    assert sessions(s) == []
    assert 32000 not in warp.posts(), warp.posts()
    assert s.status()["ac_current"] == 10.0
    assert "WARP telemetry unavailable" not in s.log()


def config_yaml(s):
    with open(f"{s.data_dir}/config.yaml") as f:
        return f.read()


def test_a_warp_saved_as_the_page_shows_it_keeps_its_password(service, sims):
    """A WARP charging at 10 A is saved as the settings page shows it (the
    password field empty) with its address written another way: the same
    charger, so the stored password is kept and the service keeps control;
    the GX's stop reaches the charger."""
    s, warp = warp_charging(service, sims)
    session = current_session_id(s)
    for url in (f"http://127.0.0.1:{warp.port}/", f"HTTP://127.0.0.1:{warp.port}"):
        status, doc = api(s, "GET", "/api/config")
        assert status == 200, doc
        assert doc["charger_integration"]["password"] == "", doc["charger_integration"]
        doc["charger_integration"]["url"] = url
        status, answer = put_config(s, doc)
        assert status == 200, (url, answer)
        polled_since(s, 3, f"polls after saving {url}")
        assert current_session_id(s) == session, url
    assert f"password: {WARP_PASSWORD}" in config_yaml(s)
    assert "WARP authentication rejected" not in s.log()
    assert (s.status().get("status_reason") or {}).get("code") != "charger_connection_lost"
    before = len(warp.posts())
    s.write(5010, 0)  # the GX stops
    s.until(lambda: warp.posts()[before:][:1] == [0], 30, "the stop written")
    assert 32000 not in warp.posts(), warp.posts()
    assert sessions(s) == []


def test_the_readings_stand_through_a_rebuild_for_the_same_charger(service, sims):
    """A save that rebuilds the adapter of a go-e charging at 10 A (another
    time limit) keeps what was read until the new adapter's first poll: the
    GX and the status never read 0 W while the car charges on. A long poll
    interval leaves room to look between the save and that poll."""
    s, goe = charging(service, sims)
    status, doc = api(s, "GET", "/api/config")
    assert status == 200, doc
    doc["poll_interval_ms"] = 4000
    status, answer = put_config(s, doc)
    assert status == 200, answer
    polled_since(s, 1, "a poll at the long interval")
    for timeout in (5000, 6000):
        doc["charger_integration"]["timeout_ms"] = timeout
        status, answer = put_config(s, doc)
        assert status == 200, answer
        after = s.status()
        assert after["ac_power"] > 6000 and after["ac_current"] == 10.0, after
        assert s.register(5014) > 6000
    assert NEUTRAL not in goe.sets(), goe.sets()


def test_a_single_phase_save_writes_the_current_back(service, sims):
    """On a single-phase-only installation a go-e charges at 10 A on one
    phase; a save that changes only the poll interval leaves it charging:
    nothing stops it (frc=1) and no other current reaches it."""
    goe = sims(Goe)
    s = service(None, charger_yaml=goe_yaml(goe), controls="  single_phase_only: true\n")
    s.write(5009, 0)  # Manual
    s.write(5016, 10)
    s.write(5010, 1)  # start
    s.wait(lambda d: d.get("ac_current") == 10.0 and d.get("ac_power", 0) > 2000, 60, "charging on one phase")
    status, doc = api(s, "GET", "/api/config")
    assert status == 200, doc
    before = len(goe.sets())
    doc["poll_interval_ms"] = 400
    status, answer = put_config(s, doc)
    assert status == 200, answer
    polled_since(s, 3, "polls after the save")
    after = goe.sets()[before:]
    assert "/api/set?frc=1" not in after and not any(r.startswith("/api/set?amp=") and r != "/api/set?amp=10"
                                                     for r in after), after
    assert s.status()["ac_current"] == 10.0

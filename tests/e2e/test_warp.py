"""The service driving the WARP simulator over HTTP with Digest and its
WebSocket event stream, with pymodbus as the GX on its EVCS Modbus server:
a start writes the external current twice, a stop writes zero once, the
charger's password never reaches the log, and a wrong password is named as
the charger's refusal of it, not as a charger that cannot be reached."""

import json

from conftest import Sim

PASSWORD = "warp-Secret-7"


class Warp(Sim):
    """The WARP simulator behind Digest (SHA256 token) with a vehicle that
    follows the external current."""

    def __init__(self):
        super().__init__("CORVANE_WARP_SIM", "--username", "admin", "--password", PASSWORD, "--qop", "auth,auth-int")

    def posts(self):
        """The bodies of the current writes received so far, as numbers."""
        out = []
        for line in self.command("requests"):
            method, path, _nc, *body = line.split(" ", 3)
            if method == "POST" and path == "/evse/external_current":
                out.append(json.loads(body[0])["current"])
        return out


def test_start_and_stop_write_the_external_current(service, sims):
    warp = sims(Warp)
    s = service(None, charger_yaml="charger_integration:\n  type: warp_http\n"
                f"  url: http://127.0.0.1:{warp.port}\n  username: admin\n  password: {PASSWORD}\n")
    s.write(5009, 0)  # Manual
    s.write(5016, 10)  # the Manual current
    s.write(5010, 1)  # start
    doc = s.wait(lambda d: (d.get("charger_command") or {}).get("status") == "confirmed"
                 and d["charger_command"]["command"]["value"] == 10.0, 30, "start confirmed")
    assert doc["product_name"] == "WARP2 Charger Pro"
    assert doc["ac_current"] == 10.0
    assert [c for c in warp.posts() if c] == [10000, 10000]
    # The WARP sends no phase powers: the GX reads each phase's voltage
    # times its current.
    s.until(lambda: [s.register(a) for a in (5011, 5012, 5013)] == [2300] * 3, 10, "the GX sees each phase")
    before = len(warp.posts())

    s.write(5010, 0)  # stop
    s.until(lambda: warp.posts()[before:][:1] == [0], 30, "stop written")
    assert set(warp.posts()[before:]) == {0}
    assert PASSWORD not in s.log()


def test_a_wrong_password_is_named_as_the_chargers_refusal(service, sims):
    """The owner saves a wrong password for a WARP: the charger refuses it,
    and the status (its link and its reason) and the health answer say so;
    with the right password saved again, the refusal is gone."""
    from test_charger_hand_back import api, put_config

    wrong = "not-the-warp-password"
    warp = sims(Warp)
    s = service(None, charger_yaml="charger_integration:\n  type: warp_http\n"
                f"  url: http://127.0.0.1:{warp.port}\n  username: admin\n  password: {PASSWORD}\n")

    def save_password(password):
        status, doc = api(s, "GET", "/api/config")
        assert status == 200, doc
        doc["charger_integration"]["password"] = password
        status, answer = put_config(s, doc)
        assert status == 200, answer

    save_password(wrong)
    doc = s.wait(lambda d: d.get("modbus_connected") is False and d.get("charger_credentials_refused") is True,
                 60, "the refusal")
    # The same snapshot explains it.
    assert doc["status_reason"]["code"] == "charger_credentials_refused", doc["status_reason"]
    assert "user name or password" in doc["status_reason"]["detail"], doc["status_reason"]
    status, health = api(s, "GET", "/api/health")
    assert status == 200, health
    assert (health["modbus_connected"], health["charger_credentials_refused"]) == (False, True), health
    assert "WARP authentication rejected" in s.log()

    save_password(PASSWORD)
    s.wait(lambda d: d.get("modbus_connected") is True and d.get("charger_credentials_refused") is False, 60,
           "the link with the right password")
    status, health = api(s, "GET", "/api/health")
    assert (health["modbus_connected"], health["charger_credentials_refused"]) == (True, False), health
    assert wrong not in s.log() and PASSWORD not in s.log()

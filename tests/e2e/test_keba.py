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

"""The chart history, the sessions list and the schedule preview of the running
service with the demo charger: chart points appear as the driver polls, a
"sessions.json" written before start comes back newest first with its
totals, and the preview follows the schedule windows of "config.yaml"."""

import json
import os
import subprocess
from datetime import datetime, timedelta, timezone

from conftest import free_port, https_json, password_hash, wait_until

PASSWORD = "history-sessions-secret"

POINT_KEYS = ["t", "current", "commanded_current", "commanded_power", "requested_current", "allowed", "station",
              "phases", "power", "allowed_power", "station_power", "mode", "pv_excess_w"]

SESSIONS = [
    # Kept in end order; the last one started first.
    {"id": "s-a", "start_time": "2025-04-10T08:00:00Z", "end_time": "2025-04-10T10:00:00Z",
     "energy_delivered_kwh": 10.0, "pv_energy_delivered_kwh": 4.0, "grid_energy_delivered_kwh": 6.0,
     "cost": None, "saved_cost": None, "peak_power_w": 7400.0, "average_power_w": 5000.0,
     "price_source": "static"},
    {"id": "s-b", "start_time": "2025-04-11T08:00:00.5Z", "end_time": "2025-04-11T09:00:00Z",
     "energy_delivered_kwh": 2.5, "pv_energy_delivered_kwh": 2.5, "grid_energy_delivered_kwh": 0.0,
     "cost": 1.2, "saved_cost": 0.6, "peak_power_w": 3700.0, "average_power_w": 2500.0,
     "price_source": "vrm"},
    {"id": "s-c", "start_time": "2025-04-09T20:00:00Z", "end_time": "2025-04-12T07:00:00Z",
     "energy_delivered_kwh": 30.0, "pv_energy_delivered_kwh": 0.0, "grid_energy_delivered_kwh": 30.0,
     "cost": None, "saved_cost": None, "peak_power_w": 11000.0, "average_power_w": 1000.0,
     "price_source": "static"},
]


def get(port, path):
    """GET with Basic credentials: (status, content type, body text)."""
    r = subprocess.run(["curl", "-sk", "--max-time", "5", "-u", f"admin:{PASSWORD}",
                        "-w", "\n%{http_code} %{content_type}", f"https://127.0.0.1:{port}{path}"],
                       capture_output=True, text=True, timeout=30)
    body, _, tail = r.stdout.rpartition("\n")
    status, _, ctype = tail.partition(" ")
    return int(status), ctype, body


def hhmm(t):
    return t.strftime("%H:%M")


def zulu(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def test_history_sessions_and_preview(corvane):
    c = corvane
    web_port = free_port()
    os.makedirs(c.data_dir, exist_ok=True)
    now = datetime.now(timezone.utc).replace(second=0, microsecond=0)
    # A price window around now (no VRM: no prices), then a plain window
    # opening 61 minutes from now for an hour.
    opens = now + timedelta(minutes=61)
    closes = opens + timedelta(minutes=60)
    with open(os.path.join(c.data_dir, "config.yaml"), "w") as f:
        f.write(
            "charger_integration:\n  type: dummy\n"
            "poll_interval_ms: 500\n"
            "timezone: UTC\n"
            f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n  username: admin\n"
            f"  password: {password_hash(PASSWORD)}\n"
            "pricing:\n  static_rate_eur_per_kwh: 0.25\n  currency_symbol: \"CHF\"\n"
            "schedule:\n  items:\n"
            f'    - active: true\n      days: []\n      start_time: "{hhmm(now - timedelta(minutes=60))}"\n'
            f'      end_time: "{hhmm(now + timedelta(minutes=30))}"\n      max_price_per_kwh: 0.3\n'
            f'    - active: true\n      days: []\n      start_time: "{hhmm(opens)}"\n      end_time: "{hhmm(closes)}"\n'
        )
    with open(os.path.join(c.data_dir, "sessions.json"), "w") as f:
        json.dump({"schema_version": 1, "sessions": SESSIONS}, f)
    proc = c.start()

    def history():
        assert proc.poll() is None, "corvane ended: " + proc.stderr.read()
        status, _, body = get(web_port, "/api/history")
        if status != 200:
            return None
        points = json.loads(body, object_pairs_hook=lambda pairs: pairs)[0][1]
        return points if len(points) >= 3 else None

    points = wait_until(history, 40, "three chart points")
    times = []
    for pairs in points:
        keys = [k for k, _ in pairs]
        assert keys == [k for k in POINT_KEYS if k in keys], keys
        assert set(POINT_KEYS) - set(keys) <= {"commanded_power"}, keys
        point = dict(pairs)
        assert isinstance(point["phases"], int) and isinstance(point["mode"], int)
        assert point["t"] == int(point["t"])
        times.append(point["t"])
    assert all(b - a >= 2 for a, b in zip(times, times[1:])), times

    status, ctype, body = get(web_port, "/api/history?window=abc")
    assert (status, ctype) == (400, "text/plain; charset=utf-8")
    assert body == "Failed to deserialize query string: window: invalid digit found in string"

    doc = https_json(web_port, "/api/sessions", "admin", PASSWORD)
    assert [s["id"] for s in doc["sessions"]] == ["s-c", "s-b", "s-a"]
    # A record without the estimate marker (as every file before it) is metered.
    assert doc["sessions"][1] == {**SESSIONS[1], "start_time": "2025-04-11T08:00:00.500Z",
                                  "energy_estimated": False}
    assert doc["totals"] == {"count": 3, "energy_kwh": 42.5, "pv_energy_kwh": 6.5, "grid_energy_kwh": 36.0,
                             "cost": 1.2, "saved_cost": 0.6, "first_start": "2025-04-09T20:00:00Z"}
    assert doc["currency"] == "CHF"

    preview = https_json(web_port, "/api/schedule/preview", "admin", PASSWORD)
    assert preview["current"]["reason"] == "price_unavailable", preview["current"]
    assert preview["current"]["window_index"] == 0
    assert preview["current"]["allowed"] is False
    assert preview["awaiting_prices"] is True
    assert preview["next_start"] == zulu(opens)
    assert preview["next_end"] == zulu(closes)
    assert preview["rates"] == []
    assert preview["currency"] == "CHF"

"""Settings the GX writes through the EVCS Modbus registers: pymodbus plays the
GX against the running service with the demo charger; the values land in
"config.yaml" as the register rules convert them, the first write at once and
later ones at most every 5 s."""

import os

from pymodbus.client import ModbusTcpClient

from conftest import free_port, password_hash, wait_until


def config_text(c):
    with open(os.path.join(c.data_dir, "config.yaml"), encoding="utf-8") as f:
        return f.read()


def holds(c, *needles):
    text = config_text(c)
    return all(n in text for n in needles)


def test_gx_setting_writes_land_in_config_yaml_with_the_save_spacing(corvane):
    c = corvane
    web_port, modbus_port = free_port(), free_port()
    os.makedirs(c.data_dir, exist_ok=True)
    with open(os.path.join(c.data_dir, "config.yaml"), "w") as f:
        f.write(
            "charger_integration:\n  type: dummy\n"
            "poll_interval_ms: 500\n"
            f"web:\n  host: 127.0.0.1\n  port: {web_port}\n  auth_enabled: true\n  username: admin\n"
            f"  password: {password_hash('gx-control-secret')}\n"
            f"modbus_server:\n  enabled: true\n  host: 127.0.0.1\n  port: {modbus_port}\n  unit_id: 1\n"
        )
    proc, lines = c.start_collecting()
    gx = ModbusTcpClient("127.0.0.1", port=modbus_port, timeout=5)

    def readable():
        assert proc.poll() is None, "corvane ended: " + "".join(lines)
        if not gx.connected and not gx.connect():
            return False
        r = gx.read_holding_registers(5082, 1, slave=1)
        return not r.isError()

    try:
        wait_until(readable, 30, "the EVCS registers answering")
        assert "balance_soc_max_percent: 80" in config_text(c)

        # The times of the saves are the file's own (its modification time),
        # not when this test happened to look.
        def saved_at():
            return os.stat(os.path.join(c.data_dir, "config.yaml")).st_mtime_ns / 1e9

        assert not gx.write_register(5082, 150, slave=1).isError()
        wait_until(lambda: holds(c, "balance_soc_max_percent: 100"), 10, "the first GX write saved")
        first = saved_at()
        assert gx.read_holding_registers(5082, 1, slave=1).registers == [100]

        assert not gx.write_register(5093, 300, slave=1).isError()
        assert not gx.write_register(5062, 10, slave=1).isError()
        wait_until(lambda: gx.read_holding_registers(5093, 1, slave=1).registers == [44], 5,
                   "the second write applied")
        # Applied, but the save waits for the spacing after the first one:
        # either the file has not changed since, or it changed no earlier
        # than the spacing allows.
        text = config_text(c)
        if saved_at() == first:
            assert "on_grid_detection_threshold_w: 10" in text

        wait_until(lambda: holds(c, "on_grid_detection_threshold_w: 44", "min_set_current: 10.0"), 15,
                   "the later GX writes saved")
        second = saved_at()
        assert second - first >= 4.0, second - first
        assert "balance_soc_max_percent: 100" in config_text(c)

        log = "".join(lines)
        assert "Auto mode setting BalanceSocMax changed from the GX: 80 -> 100" in log
        assert "Auto mode setting OnGridDetectionThreshold changed from the GX: 10 -> 44" in log
        assert "Minimum current changed from the GX: 6.0 A -> 10 A" in log
    finally:
        gx.close()
        c.stop_all()

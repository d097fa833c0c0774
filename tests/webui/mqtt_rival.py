"""A GX broker (mosquitto on a free loopback port) and a rival MQTT client
(paho-mqtt) for the browser tests, speaking the simulators' protocol: prints
"listening PORT" once the broker answers, then takes one command a line and
answers "ok":
  take CLIENT_ID   connect as CLIENT_ID, reconnecting a second after being
                   thrown off, as a second station with that id does
  release          disconnect and stay away
Ends, stopping the broker, at the end of its input or on SIGTERM."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import paho.mqtt.client as mqtt


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_broker(work):
    port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\nuser root\n")
    proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("mosquitto did not start")


def main():
    work = tempfile.mkdtemp(prefix="mqtt-rival-")
    broker, port = start_broker(work)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    rival = None
    try:
        print(f"listening {port}", flush=True)
        for line in sys.stdin:
            words = line.split()
            if words[:1] == ["take"] and len(words) == 2:
                rival = mqtt.Client(client_id=words[1], protocol=mqtt.MQTTv311)
                rival.reconnect_delay_set(1, 1)
                rival.connect("127.0.0.1", port)
                rival.loop_start()
            elif words == ["release"] and rival:
                rival.loop_stop()
                rival.disconnect()
                rival = None
            print("ok", flush=True)
    finally:
        if rival:
            rival.loop_stop()
        broker.terminate()
        broker.wait(10)


if __name__ == "__main__":
    main()

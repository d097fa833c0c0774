"""A GX broker (mosquitto on a free loopback port) and a rival MQTT client
(paho-mqtt) for the browser tests, speaking the simulators' protocol: prints
"listening PORT" once the broker answers, then takes one command a line and
answers "ok":
  take CLIENT_ID   connect as CLIENT_ID, reconnecting a second after being
                   thrown off, as a second station with that id does
  release          disconnect and stay away
Ends, stopping the broker, at the end of its input or on SIGTERM."""

import os
import shutil
import signal
import sys
import tempfile

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from conftest import start_mosquitto  # noqa: E402


def main():
    work = tempfile.mkdtemp(prefix="mqtt-rival-")
    broker, port = start_mosquitto(work)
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
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A GX as the Portal ID discovery sees it, in paho-mqtt over a broker.

  gx_responder.py PORT ID [--answer VALUE] [--raw PAYLOAD] [--user U --password P] [--tls CERT]

Publishes "N/{ID}/heartbeat" every 0.2 s and answers every request on
"R/{ID}/system/0/Serial" with {"value": VALUE} (VALUE defaults to ID in
upper case) on "N/{ID}/system/0/Serial", or with PAYLOAD as it is when --raw
is given. --tls connects over TLS trusting the broker's self-signed CERT. Prints "ready" once subscribed and one JSON line per request it
answered (topic, payload).
"""
import argparse
import json
import sys
import threading
import time

import paho.mqtt.client as mqtt


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("id")
    parser.add_argument("--answer")
    parser.add_argument("--raw")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--tls")
    a = parser.parse_args()

    answer = a.raw if a.raw is not None else json.dumps({"value": a.answer or a.id.upper()})
    client = mqtt.Client(client_id="gx-responder", protocol=mqtt.MQTTv311)
    if a.user is not None:
        client.username_pw_set(a.user, a.password)
    if a.tls is not None:
        client.tls_set(ca_certs=a.tls)
        client.tls_insecure_set(True)  # the test certificate names no host
    ready = threading.Event()

    def on_connect(c, userdata, flags, rc):
        c.subscribe(f"R/{a.id}/system/0/Serial", qos=0)

    def on_subscribe(c, userdata, mid, granted):
        ready.set()
        print("ready", flush=True)

    def on_message(c, userdata, msg):
        c.publish(f"N/{a.id}/system/0/Serial", answer, qos=0)
        print(json.dumps({"topic": msg.topic, "payload": msg.payload.decode("latin-1")}), flush=True)

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.connect("127.0.0.1", a.port)
    client.loop_start()
    if not ready.wait(10):
        return 1
    try:
        while True:
            client.publish(f"N/{a.id}/heartbeat", json.dumps({"value": int(time.time())}), qos=0)
            time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

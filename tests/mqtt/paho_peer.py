#!/usr/bin/env python3
"""paho-mqtt as an independent peer of the MQTT client tests.

  paho_peer.py PORT publish TOPIC PAYLOAD [--qos N] [--retain] [--correlation TEXT] [--size N] [--v311]
  paho_peer.py PORT record FILTER COUNT [--v311]

publish prints "done" once the broker has the message. record prints "ready"
once its subscription is acknowledged, then one JSON line per message
(topic, payload, qos, retain, correlation) and ends after COUNT messages.
"""
import argparse
import json
import sys
import threading

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties


def make_client(v311):
    protocol = mqtt.MQTTv311 if v311 else mqtt.MQTTv5
    return mqtt.Client(client_id="", protocol=protocol)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("mode", choices=["publish", "record"])
    parser.add_argument("topic")
    parser.add_argument("arg")
    parser.add_argument("--qos", type=int, default=0)
    parser.add_argument("--retain", action="store_true")
    parser.add_argument("--correlation")
    parser.add_argument("--size", type=int)
    parser.add_argument("--v311", action="store_true")
    a = parser.parse_args()

    client = make_client(a.v311)
    done = threading.Event()

    if a.mode == "publish":
        client.connect("127.0.0.1", a.port)
        client.loop_start()
        props = None
        if a.correlation is not None:
            props = Properties(PacketTypes.PUBLISH)
            props.CorrelationData = a.correlation.encode()
        payload = ("x" * a.size) if a.size is not None else a.arg
        info = client.publish(a.topic, payload, qos=a.qos, retain=a.retain, properties=props)
        info.wait_for_publish(10)
        client.disconnect()
        client.loop_stop()
        print("done", flush=True)
        return 0

    wanted = int(a.arg)
    seen = [0]

    def on_connect(c, userdata, flags, rc, properties=None):
        c.subscribe(a.topic, qos=1)

    def on_subscribe(c, userdata, mid, granted, properties=None):
        print("ready", flush=True)

    def on_message(c, userdata, msg):
        corr = None
        props = getattr(msg, "properties", None)
        if props is not None and hasattr(props, "CorrelationData"):
            corr = props.CorrelationData.decode("latin-1")
        print(json.dumps({"topic": msg.topic, "payload": msg.payload.decode("latin-1"), "qos": msg.qos,
                          "retain": bool(msg.retain), "correlation": corr}), flush=True)
        seen[0] += 1
        if seen[0] >= wanted:
            done.set()

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.connect("127.0.0.1", a.port)
    client.loop_start()
    ok = done.wait(20)
    client.disconnect()
    client.loop_stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

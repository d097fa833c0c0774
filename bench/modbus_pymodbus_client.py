"""Modbus round trips of pymodbus's own synchronous client: reads the five
status registers of unit 1 COUNT times from 127.0.0.1:PORT and prints the
rate as "round_trips_per_s <n>"."""

import sys
import time

from pymodbus.client import ModbusTcpClient


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    client = ModbusTcpClient("127.0.0.1", port=port)
    if not client.connect():
        sys.exit("cannot connect")
    for _ in range(50):  # warm-up
        client.read_holding_registers(1201, 5, slave=1)
    start = time.perf_counter()
    for _ in range(count):
        reply = client.read_holding_registers(1201, 5, slave=1)
        if reply.isError():
            sys.exit(f"error: {reply}")
    elapsed = time.perf_counter() - start
    client.close()
    print(f"round_trips_per_s {count / elapsed:.1f}", flush=True)


if __name__ == "__main__":
    main()

"""Runs pymodbus's own Modbus TCP server on 127.0.0.1:PORT with holding
registers 0-1999 on unit 1 (register i holds i), prints "ready" and serves
until killed. An independent peer for the service's Modbus client."""

import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartTcpServer


def main():
    port = int(sys.argv[1])
    block = ModbusSequentialDataBlock(0, list(range(2000)))
    unit = ModbusSlaveContext(hr=block, zero_mode=True)
    context = ModbusServerContext(slaves={1: unit}, single=False)
    print("ready", flush=True)
    StartTcpServer(context=context, address=("127.0.0.1", port))


if __name__ == "__main__":
    main()

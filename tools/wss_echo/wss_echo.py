#!/usr/bin/python3
"""A WebSocket echo peer over TLS on 127.0.0.1 for the outbound client's tests.

    wss_echo.py --cert CHAIN.pem --key KEY.pem [--port N]

Serves one path, /ws: each text or binary message comes back as it was sent
(same kind), pings are answered with their payload, and the message "bye" is
answered with a normal close. Prints "listening PORT" first, then takes
commands on standard input, one a line, each answered by its output lines and
"ok" ("error ..." on a bad one):
  header NAME   the value of request header NAME on every upgrade so far, one a line
  quit
"""

import argparse
import asyncio
import ssl
import sys

from aiohttp import WSMsgType, web


class Echo:
    def __init__(self):
        self.upgrades = []  # the request headers of each upgrade

    async def handle(self, request):
        self.upgrades.append(request.headers.copy())
        ws = web.WebSocketResponse(autoping=True)
        await ws.prepare(request)
        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                if msg.data == "bye":
                    await ws.close()
                    break
                await ws.send_str(msg.data)
            elif msg.type == WSMsgType.BINARY:
                await ws.send_bytes(msg.data)
            elif msg.type == WSMsgType.ERROR:
                break
        return ws

    def command(self, line):
        words = line.split()
        if not words:
            return []
        if words[0] == "header" and len(words) == 2:
            return [h.get(words[1], "") for h in self.upgrades]
        raise ValueError(f"unknown command {line}")


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    echo = Echo()
    app = web.Application()
    app.router.add_get("/ws", echo.handle)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port, ssl_context=tls)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"listening {port}", flush=True)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        raw = await reader.readline()
        if not raw:
            break
        line = raw.decode().strip()
        if line == "quit":
            break
        try:
            for out in echo.command(line):
                print(out)
            print("ok", flush=True)
        except Exception as e:  # noqa: BLE001 - reported to the test
            print(f"error {e}", flush=True)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())

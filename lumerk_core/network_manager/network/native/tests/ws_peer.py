# A WebSocket client that is not ours: connects to the listener given on the
# command line, exchanges binary messages, pings, and closes cleanly.
import asyncio
import sys

import websockets


async def main(port: int) -> None:
    url = f"ws://127.0.0.1:{port}/ws"
    async with websockets.connect(url, compression=None, max_size=2**20, open_timeout=5, close_timeout=5) as ws:
        for message in (b"\x00\x01hello", bytes(range(256)) * 255 + bytes(227)):
            await ws.send(message)
            reply = await asyncio.wait_for(ws.recv(), 5)
            if reply != message[::-1]:
                raise SystemExit(f"bad echo of {len(message)} bytes")
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 5)
        await ws.send(b"after ping")
        reply = await asyncio.wait_for(ws.recv(), 5)
        if reply != b"after ping"[::-1]:
            raise SystemExit("bad echo after ping")
    if ws.close_code != 1000:
        raise SystemExit(f"close code {ws.close_code}")
    print("OK")


asyncio.run(main(int(sys.argv[1])))

#!/usr/bin/python3
"""A page enrolling a certificate over the bridge, for the tests.

    enroll_page.py URL ORIGIN FIRST FIFO

Sends FIRST and prints its reply as "RECV <text>". After an "Ok" reply it
reads the next message from the named pipe FIFO (the test writes it once it
has the certificate): an empty text closes the connection without sending,
anything else is sent and its reply printed. Ends with "CLOSED <code>".
"""
import asyncio
import json
import sys

import websockets


async def main(url, origin, first, fifo):
    async with websockets.connect(url, origin=origin, max_size=None, ping_interval=None, close_timeout=5) as ws:
        await ws.send(first)
        reply = await ws.recv()
        print("RECV", reply, flush=True)
        if json.loads(reply).get("Status") == "Ok":
            with open(fifo) as pipe:
                second = await asyncio.to_thread(pipe.read)
            if second:
                await ws.send(second)
                try:
                    print("RECV", await ws.recv(), flush=True)
                except websockets.ConnectionClosed:
                    pass
        await ws.close()
    print("CLOSED", ws.close_code, flush=True)


asyncio.run(main(*sys.argv[1:5]))

#!/usr/bin/python3
"""A page's side of the bridge for the tests, on python3-websockets.

    ws_client.py URL ORIGIN [options] MESSAGE...

Sends the messages back to back, then prints every text received as
"RECV <text>" and, at the end, "CLOSED <code>". ORIGIN "-" sends no Origin.
A refused upgrade prints "REFUSED <HTTP status>", or "REFUSED no answer" when
the connection ends before any HTTP answer.
Options:
  --after-first        send the remaining messages only after the first reply
  --ping-every SECONDS while waiting, ping at this pace; prints "PONGS <n>"
  --fragments N:SIZE   send one message of N continuation fragments of SIZE bytes
  --big SIZE           send one text message of SIZE bytes in a single frame
  --wait SECONDS       give up after this long (prints "GAVE UP")
  --replies N          close the connection after N texts received
  --leave-on-usr1      on SIGUSR1, close the connection as a closing tab does
                       (status 1001, "going away")
"""
import asyncio
import signal
import sys

import websockets


async def converse(ws, messages, opts, limit):
    """Sends, then prints what arrives until the bridge closes."""
    pongs = 0
    if "--leave-on-usr1" in opts:
        asyncio.get_running_loop().add_signal_handler(
            signal.SIGUSR1, lambda: asyncio.ensure_future(ws.close(1001)))

    async def pinger():
        nonlocal pongs
        while True:
            await asyncio.sleep(float(opts["--ping-every"]))
            waiter = await ws.ping()
            await waiter
            pongs += 1

    later = messages[1:] if "--after-first" in opts else []
    task = None
    try:
        if "--big" in opts:
            await ws.send("x" * int(opts["--big"]))
        if "--fragments" in opts:
            n, size = (int(v) for v in opts["--fragments"].split(":"))
            await ws.send(("y" * size for _ in range(n)))
        for m in messages[: 1 if later else len(messages)]:
            await ws.send(m)
        async def reader():
            nonlocal task
            received = 0
            async for text in ws:
                print("RECV", text, flush=True)
                received += 1
                if received == int(opts.get("--replies", "0")):
                    await ws.close()
                    return
                for m in later:
                    await ws.send(m)
                later.clear()
                if "--ping-every" in opts and task is None:
                    task = asyncio.create_task(pinger())

        await asyncio.wait_for(reader(), limit)
    except asyncio.TimeoutError:
        print("GAVE UP", flush=True)
    except websockets.ConnectionClosed:
        pass
    if task:
        task.cancel()
        print("PONGS", pongs, flush=True)


async def main(argv):
    url, origin = argv[0], argv[1]
    messages, opts, i = [], {}, 2
    while i < len(argv):
        if argv[i] in ("--ping-every", "--fragments", "--big", "--wait", "--replies"):
            opts[argv[i]] = argv[i + 1]
            i += 2
        elif argv[i] in ("--after-first", "--leave-on-usr1"):
            opts[argv[i]] = True
            i += 1
        else:
            messages.append(argv[i])
            i += 1
    kwargs = dict(max_size=None, ping_interval=None, close_timeout=5)
    if origin != "-":
        kwargs["origin"] = origin
    limit = float(opts.get("--wait", "60"))
    try:
        ws = await websockets.connect(url, **kwargs)
    except websockets.InvalidStatusCode as refused:
        print("REFUSED", refused.status_code, flush=True)
        return
    except (websockets.InvalidMessage, ConnectionError):
        print("REFUSED no answer", flush=True)
        return
    try:
        await converse(ws, messages, opts, limit)
    finally:
        await ws.close()
    print("CLOSED", ws.close_code, flush=True)


asyncio.run(main(sys.argv[1:]))

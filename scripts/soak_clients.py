#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Load for the soak: N line-server clients, each sending SCALE lines at a steady rate and
checking every reply. Prints one summary line of key=value pairs when the time is up.

usage: soak_clients.py <port> <clients> <lines-per-second-each> <seconds>
"""
import asyncio
import sys


async def client(index, port, rate, seconds, totals):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        totals["refused"] += 1
        return
    loop = asyncio.get_running_loop()
    start = loop.time()
    n = 0
    try:
        while loop.time() - start < seconds:
            value = f"{index}.{n}"
            writer.write(f"SCALE {value}\n".encode())
            await writer.drain()
            reply = await asyncio.wait_for(reader.readline(), timeout=10)
            totals["sent"] += 1
            if not reply:
                totals["dropped"] += 1
                return
            if reply != f"Label -> {value}\r\n".encode():
                totals["wrong"] += 1
            n += 1
            # Paced by absolute deadlines, so a slow reply does not lower the rate.
            delay = start + n / rate - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
        writer.write(b"QUIT\n")
        await writer.drain()
        if await asyncio.wait_for(reader.readline(), timeout=10) != b"Goodbye...\r\n":
            totals["wrong"] += 1
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
        totals["dropped"] += 1
    finally:
        writer.close()


async def main():
    port, clients, rate, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    totals = {"sent": 0, "wrong": 0, "dropped": 0, "refused": 0}
    await asyncio.gather(*(client(i, port, rate, seconds, totals) for i in range(clients)))
    print(" ".join(f"{k}={v}" for k, v in totals.items()), flush=True)


asyncio.run(main())

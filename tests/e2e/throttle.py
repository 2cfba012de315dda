#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that makes a link slow, for tests and benches.

  throttle.py --target PORT [--up BYTES_PER_S] [--down BYTES_PER_S] [--buffer BYTES]

"up" is client to target, "down" target to client; 0 is unlimited. Without --buffer the
proxy holds little of its own (small socket buffers, 16 KiB queued), so a sender meets
the slow link in its own socket, as behind a slow uplink. With --buffer the proxy takes
up to that many bytes from the client at once and forwards them at the rate, as a
tunnel or forwarding hop with a big buffer does.

Prints "port N" once listening, then one JSON line per event ("accept", "close").
Commands on standard input, one a line: "up N", "down N", "buffer N", "drop on|off"
(drop: on the connections open at that moment nothing is read or forwarded either way and
what was queued is thrown away, as on a path whose packets are lost; new connections pass;
"drop off" then resets those connections),
"stats" (prints bytes forwarded and queued).
"""
import argparse
import asyncio
import json
import socket
import sys
import time

SMALL_QUEUE = 16 * 1024
SOCKET_BUFFER = 32 * 1024
TICK = 0.01
PIECE = 16 * 1024


def now_ms():
    return time.time() * 1000


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Settings:
    def __init__(self, up, down, buffer):
        self.rate = {"up": up, "down": down}
        self.buffer = buffer
        self.changed = asyncio.Event()

    def poke(self):
        self.changed.set()
        self.changed = asyncio.Event()


class Direction:
    """One direction of one connection: a reader filling a queue, a writer draining it."""

    def __init__(self, name, settings, src, dst):
        self.name, self.s, self.src, self.dst = name, settings, src, dst
        self.drop = False
        self.queue = bytearray()
        self.room = asyncio.Event()
        self.data = asyncio.Event()
        self.forwarded = 0
        self.eof = False

    def limit(self):
        return self.s.buffer if (self.name == "up" and self.s.buffer) else SMALL_QUEUE

    async def read(self):
        while True:
            while self.drop or len(self.queue) >= self.limit():
                self.room.clear()
                waiter = asyncio.ensure_future(self.s.changed.wait())
                roomer = asyncio.ensure_future(self.room.wait())
                await asyncio.wait([waiter, roomer], timeout=0.2, return_when=asyncio.FIRST_COMPLETED)
                waiter.cancel()
                roomer.cancel()
            try:
                b = await self.src.read(PIECE * 4)
            except (ConnectionError, OSError):
                b = b""
            if not b:
                self.eof = True
                self.data.set()
                return
            if self.drop:
                continue
            self.queue += b
            self.data.set()

    async def write(self):
        budget = 0.0
        last = time.monotonic()
        while True:
            if self.drop:
                self.queue.clear()
                self.room.set()
            if not self.queue:
                if self.eof:
                    break
                self.data.clear()
                try:
                    await asyncio.wait_for(self.data.wait(), 0.2)
                except asyncio.TimeoutError:
                    pass
                last = time.monotonic()
                budget = 0.0
                continue
            rate = self.s.rate[self.name]
            if rate:
                t = time.monotonic()
                budget = min(budget + (t - last) * rate, max(rate * 0.05, 1500))
                last = t
                if budget < 1:
                    await asyncio.sleep(TICK)
                    continue
                n = min(len(self.queue), int(budget), PIECE)
                budget -= n
            else:
                n = min(len(self.queue), PIECE * 4)
            chunk = bytes(self.queue[:n])
            del self.queue[:n]
            self.room.set()
            try:
                self.dst.write(chunk)
                await self.dst.drain()
            except (ConnectionError, OSError):
                break
            self.forwarded += n
        if not self.drop:
            try:
                self.dst.write_eof()
            except (ConnectionError, OSError, RuntimeError):
                pass


class Proxy:
    def __init__(self, target, settings):
        self.target, self.s = target, settings
        self.conns = []
        self.dropped = []
        self.count = 0

    async def serve(self, creader, cwriter):
        self.count += 1
        n = self.count
        emit({"ev": "accept", "conn": n, "t": now_ms()})
        try:
            treader, twriter = await asyncio.open_connection("127.0.0.1", self.target)
        except OSError:
            cwriter.close()
            return
        sock = twriter.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SOCKET_BUFFER)
        cwriter.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SOCKET_BUFFER)
        up = Direction("up", self.s, creader, twriter)
        down = Direction("down", self.s, treader, cwriter)
        conn = {"n": n, "up": up, "down": down, "cw": cwriter, "tw": twriter}
        self.conns.append(conn)
        tasks = [asyncio.ensure_future(x) for x in (up.read(), up.write(), down.read(), down.write())]
        await asyncio.gather(*tasks, return_exceptions=True)
        emit({"ev": "close", "conn": n, "t": now_ms()})
        self.conns.remove(conn)
        for w in (cwriter, twriter):
            w.close()

    def stats(self):
        emit({"ev": "stats", "t": now_ms(), "conns": [
            {"conn": c["n"], "up": c["up"].forwarded, "down": c["down"].forwarded,
             "upQueued": len(c["up"].queue), "downQueued": len(c["down"].queue)} for c in self.conns]})


async def commands(proxy, settings):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        parts = line.decode().split()
        if not parts:
            continue
        cmd, arg = parts[0], parts[1] if len(parts) > 1 else ""
        if cmd in ("up", "down"):
            settings.rate[cmd] = int(arg)
        elif cmd == "buffer":
            settings.buffer = int(arg)
        elif cmd == "drop":
            if arg == "on":
                proxy.dropped = list(proxy.conns)
                for c in proxy.dropped:
                    c["up"].drop = c["down"].drop = True
            else:
                # The path comes back after both ends have given up: the connection is reset.
                for c in proxy.dropped:
                    for w in (c["cw"], c["tw"]):
                        w.transport.abort()
                    c["up"].drop = c["down"].drop = False
                proxy.dropped = []
        elif cmd == "stats":
            proxy.stats()
            continue
        settings.poke()
        emit({"ev": "done", "cmd": cmd, "t": now_ms()})


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", type=int, required=True)
    ap.add_argument("--up", type=int, default=0)
    ap.add_argument("--down", type=int, default=0)
    ap.add_argument("--buffer", type=int, default=0)
    a = ap.parse_args()
    settings = Settings(a.up, a.down, a.buffer)
    proxy = Proxy(a.target, settings)
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Set before listening, so that accepted sockets advertise a small window from the start.
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER)
    lsock.bind(("127.0.0.1", 0))
    server = await asyncio.start_server(proxy.serve, sock=lsock)
    emit({"ev": "port", "port": lsock.getsockname()[1]})
    await commands(proxy, settings)
    server.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass

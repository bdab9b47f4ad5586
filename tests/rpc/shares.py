"""Shares of one host at the server, run as an attacker would: a 100 KB submission from 127.0.0.1
is answered in its usual time beside four idle connections of 127.0.0.2 that each declare a 16 MiB
body, and beside four slow calls of 127.0.0.2 (a method that holds its handler thread for 4 s);
with every place held by 8 hosts of 32 connections, a newcomer takes the place of the connection
that has waited longest, which gets the busy reply."""

import socket
import threading
import time

from rpc_harness import Checks, Server, connect, read_all, show

BUSY = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nRetry-After: 5\r\nConnection: close\r\n\r\n"
        b"Service Unavailable: Max concurrent connections reached")
SLOW_MS = 4000
# An answer that took ten times longer than this waited behind the attacker.
PROMPT = 2.0


def submission(size=100_000):
    body = b'{"jsonrpc":"2.0","method":"veko_sendRawTransaction","params":["' + b"00" * (size // 2) + b'"],"id":7}'
    return b"POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body


def submit(port, source="127.0.0.1"):
    """The seconds a 100 KB submission takes and its reply (an invalid transaction: the server has no
    chain, so this times reading and routing)."""
    start = time.monotonic()
    s = connect(port, source)
    s.sendall(submission())
    got = read_all(s, 40)
    s.close()
    return time.monotonic() - start, got


def read_within(s, secs):
    """What came within `secs`; None when the connection is still open and silent."""
    try:
        return read_all(s, secs)
    except socket.timeout:
        return None


def answered(got):
    return got.startswith(b"HTTP/1.1 200 OK\r\n") and b'"id":7' in got


def beside_declared_bodies(t):
    with Server() as srv:
        usual, got = submit(srv.port)
        t.check("100 KB submission alone", answered(got), f"{usual * 1000:.0f} ms: {show(got[-60:])}")
        idle = []
        for _ in range(4):
            s = connect(srv.port, "127.0.0.2")
            s.sendall(b"POST / HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n")
            idle.append(s)
        time.sleep(0.5)  # the four headers are read
        took, got = submit(srv.port)
        t.check("beside 4 idle 16 MiB bodies of another host", answered(got) and took < PROMPT,
                f"{took * 1000:.0f} ms (alone {usual * 1000:.0f} ms): {show(got[-60:])}")
        for s in idle:
            s.close()


def beside_slow_calls(t):
    with Server("--slow-ms", SLOW_MS) as srv:
        usual, _ = submit(srv.port, "127.0.0.3")
        slow = []
        for _ in range(4):
            s = connect(srv.port, "127.0.0.2")
            s.sendall(b"GET /slow HTTP/1.1\r\n\r\n")
            slow.append(s)
        time.sleep(0.3)  # the four calls hold their threads
        start = time.monotonic()
        slow_ends = []

        def wait_end(s):
            read_within(s, 20)
            slow_ends.append(time.monotonic() - start)

        waiters = [threading.Thread(target=wait_end, args=(s,)) for s in slow]
        for w in waiters:
            w.start()
        took, got = submit(srv.port, "127.0.0.3")
        done = time.monotonic() - start
        for w in waiters:
            w.join()
        for s in slow:
            s.close()
        # Order, not time: the submission must not wait for any of the slow calls to end.
        t.check("beside 4 slow calls of another host", answered(got) and done < min(slow_ends),
                f"{took * 1000:.0f} ms (alone {usual * 1000:.0f} ms); slow calls ended at "
                + ", ".join(f"{e:.1f}" for e in slow_ends) + " s")


def newcomer_takes_a_place(t):
    with Server() as srv:
        held = []
        for host in range(8):
            held += [connect(srv.port, f"127.0.1.{host + 1}") for _ in range(32)]
        time.sleep(0.5)  # all 256 places are held
        start = time.monotonic()
        s = connect(srv.port, "127.0.0.3")
        s.sendall(b"GET /ping HTTP/1.1\r\n\r\n")
        got = read_all(s, 10)
        took = time.monotonic() - start
        s.close()
        t.check("newcomer beside 8 hosts holding all 256 places", got.endswith(b'"protocol":"Veko"}') and took < PROMPT,
                f"{took * 1000:.0f} ms: {show(got[:40])}")
        oldest = read_within(held[0], 2)
        t.check("the connection waiting longest gives up its place", oldest == BUSY, show(oldest, 50))
        for c in held:
            c.close()


def main():
    t = Checks("shares of one host")
    beside_declared_bodies(t)
    beside_slow_calls(t)
    newcomer_takes_a_place(t)
    t.finish()


if __name__ == "__main__":
    main()

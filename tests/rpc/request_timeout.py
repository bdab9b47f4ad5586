"""The request limits: a silent client gets the 408 reply 30 s after its connection task started
(the one test of this limit in real time); on a server whose limits are scaled down tenfold, a
client that stops in the middle of its body gets it once the body has not moved for 0.5 s (the 5 s
stall limit), and one whose body keeps moving, a byte every 0.2 s, at the 3 s request limit."""

import threading
import time

from rpc_harness import Checks, Server, connect, read_all, show

TIMEOUT_REPLY = (b"HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n"
                 b"Connection: close\r\n\r\nRequest Timeout")


def trickle(s, stop):
    """A byte of the body every 0.2 s until the server closes or `stop` is set."""
    while not stop.is_set():
        try:
            s.sendall(b" ")
        except OSError:
            return
        stop.wait(0.2)


def main():
    t = Checks("request time limits")
    with Server() as real, Server("--scale", 10) as scaled:
        silent = connect(real.port)
        start = time.monotonic()
        header = b"POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\""
        mid_body = connect(scaled.port)
        mid_start = time.monotonic()
        mid_body.sendall(header)
        got_mid = read_all(mid_body, 20)
        mid_after = time.monotonic() - mid_start

        moving = connect(scaled.port)
        moving_start = time.monotonic()
        moving.sendall(header)
        stop = threading.Event()
        trickler = threading.Thread(target=trickle, args=(moving, stop))
        trickler.start()
        got_moving = read_all(moving, 20)
        moving_after = time.monotonic() - moving_start
        stop.set()
        trickler.join()

        got = read_all(silent, 40)
        after = time.monotonic() - start
        t.check("silent client, real time", got == TIMEOUT_REPLY and 29.5 <= after <= 32,
                f"{len(got)} bytes after {after:.2f} s: {show(got, 40)}")
        t.check("body stopped, stall limit 0.5 s", got_mid == TIMEOUT_REPLY and 0.45 <= mid_after <= 2,
                f"{len(got_mid)} bytes after {mid_after:.2f} s")
        t.check("body moving slowly, request limit 3 s", got_moving == TIMEOUT_REPLY and 2.9 <= moving_after <= 4,
                f"{len(got_moving)} bytes after {moving_after:.2f} s")
        silent.close()
        mid_body.close()
        moving.close()
    t.finish()


if __name__ == "__main__":
    main()

"""The 30-second request limit: a silent client gets the 408 reply 30 s after its connection task
started (the one test of this limit in real time); a client that stops in the middle of its body
gets it too (on a server whose limits are scaled down tenfold)."""

import time

from rpc_harness import Checks, Server, connect, read_all, show

TIMEOUT_REPLY = (b"HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n"
                 b"Connection: close\r\n\r\nRequest Timeout")


def main():
    t = Checks("request time limit")
    with Server() as real, Server("--scale", 10) as scaled:
        silent = connect(real.port)
        start = time.monotonic()
        mid_body = connect(scaled.port)
        mid_start = time.monotonic()
        mid_body.sendall(b"POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\"")
        got_mid = read_all(mid_body, 20)
        mid_after = time.monotonic() - mid_start
        got = read_all(silent, 40)
        after = time.monotonic() - start
        t.check("silent client, real time", got == TIMEOUT_REPLY and 29.5 <= after <= 32,
                f"{len(got)} bytes after {after:.2f} s: {show(got, 40)}")
        t.check("stopped mid-body, limit 3 s", got_mid == TIMEOUT_REPLY and 2.9 <= mid_after <= 4,
                f"{len(got_mid)} bytes after {mid_after:.2f} s")
        silent.close()
        mid_body.close()
    t.finish()


if __name__ == "__main__":
    main()

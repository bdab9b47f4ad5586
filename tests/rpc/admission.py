"""Admission limits: 256 connections at a time (with one connection from each of 256 hosts, the
257th gets the busy reply at once), 120 admitted connections per client address per minute (the
121st gets the rate-limit reply while other addresses are still served), and a wrk load of 300
connections that leaves the server answering with nothing but 200, 429 and 503."""

import os
import re
import subprocess
import tempfile
import time

from rpc_harness import Checks, Server, connect, read_all, show

BUSY = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nRetry-After: 5\r\nConnection: close\r\n\r\n"
        b"Service Unavailable: Max concurrent connections reached")
RATE = (b"HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain\r\nRetry-After: 60\r\nConnection: close\r\n\r\n"
        b"Too Many Requests: Rate limit exceeded (120 req/min)")

WRK_SCRIPT = r"""
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) codes = {} end
function response(status, headers, body) codes[status] = (codes[status] or 0) + 1 end
function done(summary, latency, requests)
  local total = {}
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("codes")) do total[status] = (total[status] or 0) + n end
  end
  for status, n in pairs(total) do io.write(string.format("status %d %d\n", status, n)) end
  local e = summary.errors
  io.write(string.format("errors connect %d read %d write %d timeout %d status %d\n",
                         e.connect, e.read, e.write, e.timeout, e.status))
end
"""


def curl_status(port, source):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "--interface", source,
                        f"http://127.0.0.1:{port}/health"], capture_output=True, text=True, timeout=10)
    return r.stdout


def wait_for_fresh_minute(room=20):
    # The window is the calendar minute: keep the whole burst inside one.
    left = 60 - time.time() % 60
    if left < room:
        time.sleep(left + 0.2)


def busy(t):
    with Server() as srv:
        # 256 hosts holding one connection each: a newcomer takes a place only from a host holding
        # at least two more than its own (shares.py), so none here.
        idle = [connect(srv.port, f"127.0.{1 + host // 200}.{1 + host % 200}") for host in range(256)]
        time.sleep(0.5)  # let the server take all 256
        start = time.monotonic()
        extra = connect(srv.port, "127.0.0.4")
        got = read_all(extra, 5)
        took = time.monotonic() - start
        extra.close()
        t.check("257th connection, nothing sent", got == BUSY and took < 1,
                f"{len(got)} bytes after {took * 1000:.0f} ms: {show(got, 50)}")
        idle.pop().close()
        served = ""
        for _ in range(20):
            served = curl_status(srv.port, "127.0.0.4")
            if served == "200":
                break
            time.sleep(0.1)
        t.check("one of the 256 ends, the next is served", served == "200", f"curl /health: {served}")
        for s in idle:
            s.close()


def rate_limited(t):
    with Server() as srv:
        wait_for_fresh_minute()
        # One after another: a host holds at most 32 at once, and each one served counts.
        for _ in range(120):
            s = connect(srv.port, "127.0.0.5")
            s.sendall(b"GET /ping HTTP/1.1\r\n\r\n")
            read_all(s)
            s.close()
        held = []
        extra = connect(srv.port, "127.0.0.5")
        got = read_all(extra, 5)
        extra.close()
        t.check("121st connection of one address", got == RATE, f"{len(got)} bytes: {show(got, 50)}")
        t.check("another address meanwhile", curl_status(srv.port, "127.0.0.2") == "200",
                "curl --interface 127.0.0.2 /health: 200")
        for s in held:
            s.close()


def wrk_load(t):
    with Server() as srv, tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "codes.lua")
        with open(script, "w") as f:
            f.write(WRK_SCRIPT)
        r = subprocess.run(["wrk", "-t", "2", "-c", "300", "-d", "5s", "-s", script, f"http://127.0.0.1:{srv.port}/health"],
                           capture_output=True, text=True, timeout=60)
        codes = {int(a): int(b) for a, b in re.findall(r"^status (\d+) (\d+)$", r.stdout, re.M)}
        errors = dict(re.findall(r"(connect|read|write|timeout|status) (\d+)", r.stdout.split("errors", 1)[-1]))
        requests = re.search(r"(\d+) requests in", r.stdout)
        t.check("wrk -c 300 -d 5s: only 200, 429, 503", bool(codes) and set(codes) <= {200, 429, 503},
                f"{codes}, {requests.group(1) if requests else '?'} requests")
        # wrk counts one read error for every reply that ends at the close rather than at a
        # Content-Length (the 429 and 503 replies have none): the message is parsed in full at the
        # end of stream, then wrk's end-of-stream check sees a fresh parser. A reset or a short
        # read adds read errors without a counted reply, so the two counts must agree exactly.
        eof_delimited = codes.get(429, 0) + codes.get(503, 0)
        t.check("wrk: no socket read errors", int(errors.get("read", -1)) == eof_delimited and
                errors.get("connect") == "0" and errors.get("timeout") == "0",
                f"errors {errors}; 429 + 503 replies: {eof_delimited}")
        t.check("answering after the load", srv.proc.poll() is None and curl_status(srv.port, "127.0.0.2") == "200",
                "curl --interface 127.0.0.2 /health: 200")


def main():
    t = Checks("admission limits")
    busy(t)
    rate_limited(t)
    wrk_load(t)
    t.finish()


if __name__ == "__main__":
    main()

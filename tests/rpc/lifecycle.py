"""The listener's life and its defences: the bind error and the stop line, an IPv6 listener, accept
errors while descriptors are exhausted (no busy loop), replies to clients that never read (the
write-stall limit frees their permits), and a method that meets a poisoned cell (no reply, permit
back)."""

import os
import signal
import socket
import subprocess
import time

from rpc_harness import Checks, Server, connect, read_all, show


def curl_code(url, source=None):
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3"]
    if source:
        args += ["--interface", source]
    r = subprocess.run(args + [url], capture_output=True, text=True, timeout=10)
    return r.stdout


def bind_and_stop(t):
    with Server() as first:
        with Server(addr=f"127.0.0.1:{first.port}") as second:
            second.proc.wait(5)
            err = second.err_lines[0] if second.err_lines else ""
            want = f"Fallo al vincular servidor RPC en 127.0.0.1:{first.port}: "
            t.check("bind failure on stderr", err.startswith(want) and len(err) > len(want) and not second.lines,
                    err)
        t.check("listening line shows the configured address",
                first.lines[0] == "[Veko RPC] Servidor JSON-RPC 2.0 escuchando en http://127.0.0.1:0", first.lines[0])

    delays = []
    for _ in range(5):
        with Server() as srv:
            time.sleep(0.05)
            sent = time.monotonic()
            srv.proc.send_signal(signal.SIGINT)
            line = srv.wait_line(lambda l: l == "[Veko RPC] Servidor JSON-RPC detenido ordenadamente.", 5)
            if line is None:
                delays.append(float("inf"))
                continue
            delays.append(srv.line_times[srv.lines.index(line)] - sent)
            srv.proc.wait(5)
    t.check("stop line after running is cleared", max(delays) < 0.25,
            "ms: " + ", ".join(f"{d * 1000:.0f}" for d in delays))


def ipv6(t):
    with Server(addr="[::1]:0") as srv:
        s = connect(srv.port, host="::1", family=socket.AF_INET6)
        s.sendall(b"GET /ping HTTP/1.1\r\n\r\n")
        got = read_all(s)
        s.close()
        t.check("IPv6 listener", srv.lines[0].endswith("http://[::1]:0") and got.endswith(b'"protocol":"Veko"}'),
                f"{srv.lines[0]}; {show(got[-20:])}")


def accept_errors(t):
    with Server(nofile=64) as srv:
        used = len(os.listdir(f"/proc/{srv.proc.pid}/fd"))
        # From several hosts: one host holds at most 32 connections.
        idle = [connect(srv.port, f"127.0.2.{1 + i // 16}") for i in range(64 - used + 10)]
        time.sleep(0.3)
        before = srv.cpu_seconds()
        time.sleep(2)
        cpu = srv.cpu_seconds() - before
        held = len(os.listdir(f"/proc/{srv.proc.pid}/fd"))
        t.check("descriptors exhausted for 2 s: CPU", cpu < 0.3 and held >= 63,
                f"{cpu:.2f} s of CPU, {held} of 64 descriptors open, {len(idle)} clients")
        for s in idle:
            s.close()
        code = ""
        for _ in range(30):
            code = curl_code(f"http://127.0.0.1:{srv.port}/health")
            if code == "200":
                break
            time.sleep(0.1)
        t.check("served once descriptors free up", code == "200", f"curl /health: {code}")


def write_stall(t):
    # Limits scaled tenfold: the write-stall limit is 3 s. Eight connections at most, so eight
    # clients that never read hold every permit.
    with Server("--scale", 10, "--max-connections", 8, "--big-reply", 8 << 20) as srv:
        url = f"http://127.0.0.1:{srv.port}/health"
        stalled = []
        for _ in range(8):
            s = connect(srv.port, rcvbuf=4096)
            s.sendall(b"GET /big HTTP/1.1\r\n\r\n")
            stalled.append(s)
        start = time.monotonic()
        time.sleep(0.5)
        during = curl_code(url)
        code, freed_after = "", None
        while time.monotonic() - start < 10:
            code = curl_code(url)
            if code == "200":
                freed_after = time.monotonic() - start
                break
            time.sleep(0.1)
        t.check("clients that never read hold every permit", during == "503", f"curl /health meanwhile: {during}")
        t.check("permits back after the stall limit", code == "200" and 2.5 < freed_after < 4.5,
                f"curl /health: 200 after {freed_after:.2f} s (limit 3 s)" if freed_after else f"curl: {code}")
        for s in stalled:
            s.close()


def poisoned(t):
    with Server("--max-connections", 2) as srv:
        replies = []
        for _ in range(5):
            s = connect(srv.port)
            s.sendall(b"GET /poison HTTP/1.1\r\n\r\n")
            replies.append(read_all(s))
            s.close()
        code = curl_code(f"http://127.0.0.1:{srv.port}/health")
        t.check("poisoned cell: no reply, permit back", all(r == b"" for r in replies) and code == "200",
                f"replies {[len(r) for r in replies]}, then curl /health: {code}")


def main():
    t = Checks("listener life and defences")
    bind_and_stop(t)
    ipv6(t)
    accept_errors(t)
    write_stall(t)
    poisoned(t)
    t.finish()


if __name__ == "__main__":
    main()

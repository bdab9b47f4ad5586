"""Shared helpers of the JSON-RPC server tests: start rpc_test_server on a free loopback port, talk
to it over raw sockets, and check results into a printed table. Every process started here is
ended by its owner (Server.stop, or the context manager)."""

import os
import resource
import socket
import subprocess
import sys
import threading
import time

SERVER = os.environ.get("VEKO_RPC_SERVER", "")


class Server:
    def __init__(self, *args, addr="127.0.0.1:0", nofile=None):
        if not SERVER:
            sys.exit("VEKO_RPC_SERVER is not set")
        preexec = None
        if nofile is not None:
            def preexec():
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen([SERVER, addr, *map(str, args)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, preexec_fn=preexec)
        self.lines = []
        self.line_times = []
        self.err_lines = []
        self._cv = threading.Condition()
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines, True), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.err_lines, False), daemon=True).start()
        self.port = None
        line = self.wait_line(lambda l: l.startswith("bound-port ") or l.startswith("Fallo"), 10, stderr_too=True)
        if line and line.startswith("bound-port "):
            self.port = int(line.split()[1])

    def _pump(self, stream, sink, timed):
        for line in stream:
            with self._cv:
                sink.append(line.rstrip("\n"))
                if timed:
                    self.line_times.append(time.monotonic())
                self._cv.notify_all()

    def wait_line(self, pred, timeout, stderr_too=False):
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                pool = self.lines + (self.err_lines if stderr_too else [])
                for line in pool:
                    if pred(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cv.wait(left)

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def connect(port, source="127.0.0.1", rcvbuf=None, host="127.0.0.1", family=socket.AF_INET):
    s = socket.socket(family, socket.SOCK_STREAM)
    if rcvbuf is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if family == socket.AF_INET:
        s.bind((source, 0))
    s.settimeout(10)
    s.connect((host, port))
    return s


def read_all(s, timeout=10):
    """Everything the server sends until it closes; b"" when it closes without a byte."""
    s.settimeout(timeout)
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return out + b"<RESET>"
        if not chunk:
            return out
        out += chunk


def exchange(port, data, close_write=False, timeout=10, source="127.0.0.1"):
    s = connect(port, source)
    try:
        if data:
            s.sendall(data)
        if close_write:
            s.shutdown(socket.SHUT_WR)
        return read_all(s, timeout)
    finally:
        s.close()


class Checks:
    def __init__(self, title):
        self.title = title
        self.rows = []
        self.failed = 0

    def check(self, name, ok, detail=""):
        self.rows.append((name, "ok" if ok else "FAIL", detail))
        if not ok:
            self.failed += 1

    def finish(self):
        print(f"== {self.title}")
        width = max((len(r[0]) for r in self.rows), default=10)
        for name, verdict, detail in self.rows:
            print(f"  {name:<{width}}  {verdict:<4}  {detail}")
        passed = len(self.rows) - self.failed
        print(f"{passed} passed, {self.failed} failed")
        sys.exit(1 if self.failed else 0)


def show(data, limit=90):
    text = repr(data)
    return text if len(text) <= limit else text[:limit] + "..."

"""What the scripted HTTP fakes share (standard library only): reading one raw request, logging it
byte for byte, and a threaded loopback server."""

import json
import socketserver
import threading


def read_request(conn, limit):
    """One request as it arrived: the head up to the blank line (read until `limit` bytes at most),
    then as many body bytes as its Content-Length names, or fewer when the client stops."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return data
        data += piece
        if len(data) > limit:
            return data
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        body += piece
    return head + b"\r\n\r\n" + body


class RequestLog:
    """Appends each request to a file as one JSON line {"raw": hex of the request bytes}."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def append(self, raw):
        with self.lock, open(self.path, "a", encoding="ascii") as log:
            log.write(json.dumps({"raw": raw.hex()}) + "\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

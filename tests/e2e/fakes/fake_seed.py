#!/usr/bin/env python3
"""A scripted seed directory for the discovery tests (standard library only).

A raw HTTP/1.1 server on 127.0.0.1, optionally behind TLS, that answers every request with the
bytes its routes file names and logs every request exactly as it arrived.

    fake_seed.py --routes ROUTES.json --log LOG.jsonl [--tls CERT.pem KEY.pem] [--times TIMES.txt]

The first line of standard output is the port it listens on. The routes file is read again for
every request, so a test may change the answers between requests. It maps a request path (the
request line's second word, query included) or "*" to an answer:

    head        hex of the bytes sent first (status line, headers, blank line, perhaps a body)
    fill        that many "a" bytes after head; -1 sends them until the client goes away
    tail        hex of the bytes sent after the fill
    trickle_ms  send the answer one byte at a time, this many milliseconds apart
    hold        keep the connection open after answering until the client closes it
    delay_ms    wait this many milliseconds after reading the request, before answering

Each request is appended to the log as one JSON line {"raw": hex of the request bytes}; with
--times, also "<monotonic seconds> <request path>" as one line of TIMES.txt.
"""

import argparse
import json
import socketserver
import ssl
import sys
import time

from http_fake import RequestLog, Server, read_request

MAX_REQUEST = 1 << 20


def answer_pieces(route):
    yield bytes.fromhex(route.get("head", ""))
    fill = route.get("fill", 0)
    block = b"a" * 65536
    if fill < 0:
        while True:
            yield block
    while fill > 0:
        n = min(fill, len(block))
        yield block[:n]
        fill -= n
    yield bytes.fromhex(route.get("tail", ""))


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        srv = self.server
        try:
            if srv.tls is not None:
                conn = srv.tls.wrap_socket(conn, server_side=True)
            raw = read_request(conn, MAX_REQUEST)
            srv.request_log.append(raw)
            if srv.times_path:
                first = raw.split(b"\r\n", 1)[0].split(b" ")
                with open(srv.times_path, "a") as times:
                    times.write("%.3f %s\n" % (time.monotonic(), first[1].decode("latin-1") if len(first) > 1 else ""))
            with open(srv.routes_path) as f:
                routes = json.load(f)
            path = raw.split(b"\r\n", 1)[0].split(b" ")
            path = path[1].decode("latin-1") if len(path) > 1 else ""
            route = routes.get(path, routes.get("*", {"head": b"HTTP/1.1 404 Not Found\r\n\r\n".hex()}))
            trickle = route.get("trickle_ms", 0) / 1000.0
            time.sleep(route.get("delay_ms", 0) / 1000.0)
            for piece in answer_pieces(route):
                if trickle:
                    for i in range(len(piece)):
                        conn.sendall(piece[i:i + 1])
                        time.sleep(trickle)
                else:
                    conn.sendall(piece)
            if route.get("hold"):
                while conn.recv(65536):
                    pass
        except (OSError, ssl.SSLError):
            pass  # the client went away or refused our certificate
        finally:
            try:
                conn.close()
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--routes", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--times")
    args = ap.parse_args()

    srv = Server(("127.0.0.1", 0), Handler)
    srv.routes_path = args.routes
    srv.request_log = RequestLog(args.log)
    srv.times_path = args.times
    srv.tls = None
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        srv.tls = ctx
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

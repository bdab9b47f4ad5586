#!/usr/bin/env python3
"""A scripted JSON-RPC node for the `wallet send` tests (standard library only).

A raw HTTP/1.1 server on 127.0.0.1 that reads one request per connection, logs it byte for byte
and answers by the JSON-RPC method it names.

    fake_node.py --script SCRIPT.json --log LOG.jsonl [--port PORT] [--host ADDRESS]

The first line of standard output is the port it listens on. The script file is read again for
every request, so a test may change the answers between calls. It maps a method name (or "*" for
any other) to an answer:

    body     text sent as the body of an HTTP 200 reply with Content-Length and Connection: close
    raw      hex of the exact bytes to send instead of a built reply
    silent   true: send nothing and keep the connection open until the client goes away
    close    true: close the connection without a byte
    repeat   {"head": H, "item": I, "count": N, "tail": T}: the body H, then N copies of I joined by
             commas, then T (a large reply without a large script)

A missing script entry answers {"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1}.
Each request is appended to the log as one JSON line {"raw": hex of the request bytes}.
"""

import argparse
import json
import socket
import socketserver
import sys

from http_fake import RequestLog, Server, read_request

MAX_REQUEST = 16 << 20


def method_of(request):
    _, _, body = request.partition(b"\r\n\r\n")
    try:
        return json.loads(body.decode("utf-8")).get("method", "")
    except (ValueError, AttributeError):
        return ""


def http_reply(body):
    data = body.encode("utf-8")
    head = (
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n"
    )
    return head.encode("ascii") + data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    request_log = RequestLog(args.log)

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            conn = self.request
            request = read_request(conn, MAX_REQUEST)
            request_log.append(request)
            with open(args.script, encoding="utf-8") as f:
                script = json.load(f)
            method = method_of(request)
            answer = script.get(method, script.get("*"))
            if answer is None:
                answer = {"body": '{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1}'}
            try:
                if answer.get("silent"):
                    while conn.recv(65536):
                        pass
                    return
                if answer.get("close"):
                    return
                if "raw" in answer:
                    conn.sendall(bytes.fromhex(answer["raw"]))
                elif "repeat" in answer:
                    r = answer["repeat"]
                    conn.sendall(http_reply(r["head"] + ",".join([r["item"]] * r["count"]) + r["tail"]))
                else:
                    conn.sendall(http_reply(answer.get("body", "")))
                conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    server = Server((args.host, args.port), Handler)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())

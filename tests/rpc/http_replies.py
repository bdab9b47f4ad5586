"""Exact replies of the JSON-RPC server: curl against the routes, raw sockets against the request
reader's limits. The expected bytes are written out here from the protocol's fixed texts."""

import subprocess

from rpc_harness import Checks, Server, exchange, show

CORS = (b"Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
        b"Access-Control-Allow-Headers: Content-Type, Authorization\r\n")
HEALTH = b'{"status":"healthy","protocol":"Veko"}'
SERVICE = b'{"service":"Veko JSON-RPC 2.0 Server","docs":"Use POST with JSON-RPC body"}'
PARSE_ERROR = b'{"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":0}'


def reply(status, ctype, body):
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: " + ctype + b"\r\nContent-Length: " +
            str(len(body)).encode() + b"\r\n" + CORS + b"Connection: close\r\n\r\n" + body)


def fixed(status, body):
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: text/plain\r\nContent-Length: " + str(len(body)).encode() +
            b"\r\nConnection: close\r\n\r\n" + body)


TOO_LARGE_431 = fixed(b"431 Request Header Fields Too Large", b"Request Header Fields Too Large")
TOO_LARGE_413 = fixed(b"413 Payload Too Large", b"Payload Too Large")
BAD_LENGTH = fixed(b"400 Bad Request", b"Invalid Content-Length")
BAD_REQUEST = fixed(b"400 Bad Request", b"Bad Request")

CHAIN_ID = b'{"jsonrpc":"2.0","method":"veko_chainId","id":7}'
CHAIN_ID_REPLY = reply(b"200 OK", b"application/json", b'{"jsonrpc":"2.0","result":"veko-mainnet-1","id":7}')


def post(length_lines, body=b"", line=b"POST / HTTP/1.1"):
    return line + b"\r\n" + length_lines + b"\r\n" + body


def main():
    t = Checks("JSON-RPC server replies")
    with Server() as srv:
        p = srv.port
        url = f"http://127.0.0.1:{p}"

        def curl_path(path, *args):
            r = subprocess.run(["curl", "-s", "-i", "--max-time", "10", *args, url + path], capture_output=True,
                               timeout=20)
            return r.stdout

        curl_cases = [
            ("curl GET /health", curl_path("/health"), reply(b"200 OK", b"application/json", HEALTH)),
            ("curl GET /ping", curl_path("/ping"), reply(b"200 OK", b"application/json", HEALTH)),
            ("curl GET /health/", curl_path("/health/"), reply(b"200 OK", b"application/json", SERVICE)),
            ("curl GET /ping?x=1", curl_path("/ping?x=1"), reply(b"200 OK", b"application/json", SERVICE)),
            ("curl OPTIONS /", curl_path("/", "-X", "OPTIONS"), reply(b"200 OK", b"text/plain", b"")),
            ("curl PUT /anything JSON-RPC", curl_path("/anything", "-X", "PUT", "-d", CHAIN_ID.decode()), CHAIN_ID_REPLY),
            ("curl -d ' '", curl_path("/", "-d", " "), reply(b"400 Bad Request", b"application/json", PARSE_ERROR)),
        ]
        for name, got, want in curl_cases:
            body = got.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in got else b""
            t.check(name, got == want, f"{len(got)} bytes, body {len(body)}: {show(body, 60)}")

        big_header = b"GET / HTTP/1.1\r\nX: " + b"a" * 69_980
        raw_cases = [
            ("70,000 header bytes", dict(data=big_header[:70_000]), TOO_LARGE_431),
            ("Content-Length 16,777,217, no body sent",
             dict(data=post(b"Content-Length: 16777217\r\n")), TOO_LARGE_413),
            ("Content-Length +5", dict(data=post(b"Content-Length: +5\r\n", b"12345")),
             reply(b"200 OK", b"application/json",
                   b'{"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":0}')),
            ("Content-Length -1", dict(data=post(b"Content-Length: -1\r\n", b"{}")), BAD_LENGTH),
            ("Content-Length abc", dict(data=post(b"Content-Length: abc\r\n", b"{}")), BAD_LENGTH),
            ("two different lengths", dict(data=post(b"Content-Length: 2\r\nContent-Length: 3\r\n", b"{}")),
             BAD_LENGTH),
            ("short body then close", dict(data=post(b"Content-Length: 100\r\n", b"{}"), close_write=True),
             BAD_REQUEST),
            ("LF LF terminator", dict(data=b"POST / HTTP/1.1\nContent-Length: %d\n\n" % len(CHAIN_ID) + CHAIN_ID),
             CHAIN_ID_REPLY),
            ("connect and close", dict(data=b"", close_write=True), b""),
            ("two requests back to back",
             dict(data=post(b"Content-Length: %d\r\n" % len(CHAIN_ID), CHAIN_ID) + b"GET /health HTTP/1.1\r\n\r\n"),
             CHAIN_ID_REPLY),
            ("POST without Content-Length",
             dict(data=b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"),
             reply(b"400 Bad Request", b"application/json", PARSE_ERROR)),
            ("GET with a body", dict(data=b"GET /ping HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"),
             reply(b"200 OK", b"application/json", HEALTH)),
            ("ill-formed UTF-8 in the method",
             dict(data=post(b"Content-Length: 38\r\n", b'{"jsonrpc":"2.0","method":"a\xff","id":1}')),
             reply(b"200 OK", b"application/json",
                   '{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: a\ufffd"},"id":1}'
                   .encode())),
        ]
        for name, kwargs, want in raw_cases:
            got = exchange(p, **kwargs)
            t.check(name, got == want, f"{len(got)} bytes: {show(got, 70)}")

        # The sizes the protocol fixes for these replies.
        t.check("fixed reply sizes", (len(TOO_LARGE_431), len(TOO_LARGE_413), len(BAD_LENGTH), len(BAD_REQUEST))
                == (144, 116, 115, 104), "431: 144, 413: 116, 400 length: 115, 400: 104")
    t.finish()


if __name__ == "__main__":
    main()

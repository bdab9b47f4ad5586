#!/usr/bin/env python3
"""A scripted SOCKS5 proxy for the dialer's tests: one connection, fixed answers, a record of bytes.

Usage: socks5_script.py LOG GREETING_REPLY_HEX CONNECT_REPLY_HEX [close-after-greeting|close-after-reply]

Prints its port on the first line of standard output, accepts one connection, reads the 3-byte
greeting and answers GREETING_REPLY_HEX; then (unless told to close) reads a CONNECT request of
whatever length its length byte says and answers CONNECT_REPLY_HEX. It then keeps reading until the
client closes (or, with close-after-reply, closes at once), and writes every byte it received, in hex, to LOG.
"""
import socket
import sys


def read_exact(conn, n, got):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    got.extend(data)
    return data


def main():
    log, greet_reply, connect_reply = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    mode = sys.argv[4] if len(sys.argv) > 4 else ""
    close_after_greeting = mode == "close-after-greeting"
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print(srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    conn.settimeout(20)
    got = bytearray()
    try:
        read_exact(conn, 3, got)
        conn.sendall(greet_reply)
        if not close_after_greeting:
            head = read_exact(conn, 5, got)
            if len(head) == 5:
                read_exact(conn, head[4] + 2, got)
                conn.sendall(connect_reply)
            while mode != "close-after-reply":
                chunk = conn.recv(4096)
                if not chunk:
                    break
                got.extend(chunk)
    except OSError:
        pass
    finally:
        conn.close()
        with open(log, "w") as f:
            f.write(got.hex())


if __name__ == "__main__":
    main()

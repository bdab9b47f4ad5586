#!/usr/bin/env python3
"""A scripted Tor control port that lies, stalls and floods, for the node's control-client tests.

    tor_control_fake.py TRANSCRIPT [key=value ...]

Listens on a free loopback port, prints "PORT <n>" on its first line, and serves every connection
until it is killed. Each line received is appended, as received, to TRANSCRIPT.

Options (defaults in brackets):
  protocolinfo=ok|fail|silent|longline|manylines|trickle   [ok]
      ok: "250-AUTH METHODS=<methods>[ COOKIEFILE="<cookiefile>"]"; fail: a 510 line; silent: no
      answer; longline: 1 MiB without a line feed; manylines: 100,000 lines without an end;
      trickle: an endless reply, one line every 0.3 s
  methods=WORDS             the METHODS value                               [NULL]
  cookiefile=TEXT           COOKIEFILE value, written as given (escapes included)
  cookie=PATH               the real cookie, for a correct SAFECOOKIE exchange
  challenge=good|wrong      SERVERHASH computed from the cookie, or random     [good]
  accept=none|any|null|cookie|safecookie|password                           [none]
  password=TEXT             the password that accept=password takes
  port=N                    listen on this port instead of a free one              [0]
  close_on_reject=0|1       close the connection after a refused AUTHENTICATE  [0]
  add_onion=ok|ok_suffix|no_id|fail|fail_echo|collision_once                  [ok]
      ok: ServiceID, PrivateKey and "250 OK"; ok_suffix: a ServiceID ending in ".onion", an
      unknown "250-Other" line and no PrivateKey; no_id: "250 OK" alone; fail: 550; fail_echo: a
      550 line quoting everything received so far; collision_once: "550 Onion address collision"
      for the first ADD_ONION that carries a key, success afterwards
  private_key=new|always    ok and collision_once: a PrivateKey line only for "NEW:", or after
                            every ADD_ONION, also one that carried the node's own key      [new]
"""

import hashlib
import hmac
import os
import socket
import sys
import threading
import time

SERVER_LABEL = b"Tor safe cookie authentication server-to-controller hash"
CLIENT_LABEL = b"Tor safe cookie authentication controller-to-server hash"
SERVICE_ID = "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd"
PRIVATE_KEY = "ED25519-V3:" + "A" * 86 + "=="

opts = {}
transcript_lock = threading.Lock()
collided = [False]


def log(path, line):
    with transcript_lock, open(path, "ab") as f:
        f.write(line if line.endswith(b"\n") else line + b"\n")


def escape(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def serve(conn, transcript):
    f = conn.makefile("rb")
    received = []
    expected_client_hash = None

    def send(data):
        conn.sendall(data)

    try:
        while True:
            line = f.readline(1 << 20)
            if not line:
                return
            log(transcript, line)
            received.append(line.rstrip(b"\r\n"))
            cmd = line.rstrip(b"\r\n").decode("utf-8", "replace")

            if cmd.startswith("PROTOCOLINFO"):
                mode = opts.get("protocolinfo", "ok")
                if mode == "ok":
                    auth = "250-AUTH METHODS=" + opts.get("methods", "NULL")
                    if "cookiefile" in opts:
                        auth += ' COOKIEFILE="' + opts["cookiefile"] + '"'
                    send(("250-PROTOCOLINFO 1\r\n" + auth + '\r\n250-VERSION Tor="0.4.9.0"\r\n250 OK\r\n').encode())
                elif mode == "fail":
                    send(b'510 Unrecognized command "PROTOCOLINFO"\r\n')
                elif mode == "silent":
                    pass
                elif mode == "longline":
                    send(b"A" * (1 << 20))
                elif mode == "manylines":
                    for _ in range(100000):
                        send(b"250-X\r\n")
                elif mode == "trickle":
                    while True:
                        send(b"250-AUTH METHODS=NULL\r\n")
                        time.sleep(0.3)

            elif cmd.startswith("AUTHCHALLENGE SAFECOOKIE "):
                client_nonce = bytes.fromhex(cmd.split()[2])
                server_nonce = os.urandom(32)
                if opts.get("challenge", "good") == "good":
                    cookie = open(opts["cookie"], "rb").read()
                    message = cookie + client_nonce + server_nonce
                    server_hash = hmac.new(SERVER_LABEL, message, hashlib.sha256).digest()
                    expected_client_hash = hmac.new(CLIENT_LABEL, message, hashlib.sha256).hexdigest()
                else:
                    server_hash = os.urandom(32)
                # Upper-case hex, as Tor writes it.
                send(("250 AUTHCHALLENGE SERVERHASH=%s SERVERNONCE=%s\r\n"
                      % (server_hash.hex().upper(), server_nonce.hex().upper())).encode())

            elif cmd.startswith("AUTHENTICATE"):
                arg = cmd[len("AUTHENTICATE"):].strip()
                mode = opts.get("accept", "none")
                ok = mode == "any"
                if mode == "null":
                    ok = arg == '""'
                elif mode == "cookie":
                    ok = arg.lower() == open(opts["cookie"], "rb").read().hex()
                elif mode == "safecookie":
                    ok = expected_client_hash is not None and arg.lower() == expected_client_hash
                elif mode == "password":
                    ok = arg == '"' + escape(opts.get("password", "")) + '"'
                if ok:
                    send(b"250 OK\r\n")
                else:
                    send(b"515 Authentication failed\r\n")
                    if opts.get("close_on_reject") == "1":
                        return

            elif cmd.startswith("ADD_ONION"):
                mode = opts.get("add_onion", "ok")
                carries_key = not cmd.startswith("ADD_ONION NEW:")
                if mode == "collision_once" and carries_key and not collided[0]:
                    collided[0] = True
                    send(b"550 Onion address collision\r\n")
                elif mode in ("ok", "collision_once"):
                    reply = "250-ServiceID=%s\r\n" % SERVICE_ID
                    if not carries_key or opts.get("private_key") == "always":
                        reply += "250-PrivateKey=%s\r\n" % PRIVATE_KEY
                    send((reply + "250 OK\r\n").encode())
                elif mode == "ok_suffix":
                    send(("250-ServiceID=%s.onion\r\n250-Other=1\r\n250 OK\r\n" % SERVICE_ID).encode())
                elif mode == "no_id":
                    send(b"250 OK\r\n")
                elif mode == "fail":
                    send(b"551 Failed to add Onion Service\r\n")
                elif mode == "fail_echo":
                    send(b"550 " + b" | ".join(received) + b"\r\n")

            elif cmd.startswith("DEL_ONION"):
                send(b"250 OK\r\n")

            else:
                send(b'510 Unrecognized command\r\n')
    except OSError:
        return
    finally:
        conn.close()


def main():
    transcript = sys.argv[1]
    for arg in sys.argv[2:]:
        key, _, value = arg.partition("=")
        opts[key] = value
    open(transcript, "wb").close()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", int(opts.get("port", "0"))))
    srv.listen(8)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, transcript), daemon=True).start()


if __name__ == "__main__":
    main()

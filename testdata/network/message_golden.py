#!/usr/bin/env python3
"""Independent golden values for the network messages (network/message/message_test.cpp): the
payload of each of the 22 messages and its gossip identifier, laid out here from the message tables.

Transactions and the block are taken as opaque records from testdata/tx/digest_golden.txt (their own
script lays them out); everything else is built here. The only outside tool is b3sum.
Run: python3 testdata/network/message_golden.py > testdata/network/message_golden.txt
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from golden_hash import h512, tagged  # noqa: E402


def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def var(b): return u32(len(b)) + b


def load_tx_goldens():
    values = {}
    with open(os.path.join(HERE, "..", "tx", "digest_golden.txt")) as f:
        for line in f:
            line = line.strip()
            if " = " in line:
                k, v = line.split(" = ", 1)
                values[k] = bytes.fromhex(v)
    return values


G = load_tx_goldens()
TX, TX_ID = G["tx_wire"], G["tx_id"]
CB = G["coinbase_wire"]
BLOCK = G["block_record"]
HEADER = BLOCK[4:4 + struct.unpack("<I", BLOCK[:4])[0]]

V1, V2 = h512(b"v1"), h512(b"v2")


def qc(block_hash, view, height, sigs):
    b = block_hash + u64(view) + u64(height) + u32(len(sigs))
    for vid, sig in sigs:
        b += vid + var(sig)
    return b


def main():
    out = []

    # A gossip kind's identifier covers the whole payload, after its type byte.
    def add(name, type_byte, payload, gossip=False):
        gid = tagged("VEKO-GOSSIP-ID-V2", bytes([type_byte]) + payload) if gossip else None
        out.append((name, type_byte, payload, gid))

    add("handshake", 0x01, u32(1) + u16(9000) + h512(b"genesis") + u64(0x0102030405060708))
    add("handshake_ack", 0x02, bytes([1]) + var("génesis distinto".encode()))
    add("ping", 0x03, u64(42))
    add("pong", 0x04, u64(0xFFFFFFFFFFFFFFFF))
    add("gossip_tx", 0x10, TX, True)
    add("gossip_block", 0x11, BLOCK, True)

    bh, sig = h512(b"bloque"), b"firma" * 3
    add("gossip_vote", 0x12, bh + u64(9) + u64(7) + V1 + var(sig), True)

    cert = qc(h512(b"parent"), 8, 6, [(V1, b"sig-one"), (V2, b"")])
    add("gossip_qc", 0x13, cert, True)

    add("gossip_cr_list", 0x14, u32(2) + var(CB) + var(TX), True)
    add("gossip_cr_list_empty", 0x14, u32(0), True)

    short_ids = [TX_ID[:16], bytes(range(16))]
    add("gossip_compact_block", 0x15, var(HEADER) + var(CB) + u32(2) + b"".join(short_ids), True)

    add("get_blocks", 0x20, u64(100) + u32(50))
    add("blocks_response", 0x21, u32(1) + var(BLOCK))
    add("get_peers", 0x22, b"")
    peers = [b"127.0.0.1:9000", b"abcdefghijklmnop.onion:9000", b"[::1]:9001"]
    add("peers_list", 0x23, u32(len(peers)) + b"".join(var(p) for p in peers))
    add("get_block_txs", 0x24, bh + u32(2) + u32(1) + u32(0xFFFFFFFF))
    add("block_txs_response", 0x25, bh + u32(2) + u32(1) + var(TX) + u32(0) + var(CB))

    tsig = b"timeout-sig"
    add("gossip_timeout_vote", 0x16, u64(11) + V1 + u64(9) + var(tsig), True)
    tcert = u64(7) + u32(2) + V1 + u64(5) + var(b"a") + V2 + u64(6) + var(b"")
    add("gossip_timeout_cert", 0x17, tcert, True)

    add("get_state_snapshot", 0x26, b"")
    add("state_snapshot_response", 0x27, u64(12) + h512(b"state") + var(bytes(range(100))))
    add("handshake_challenge", 0x05, var(bytes(range(32))))
    add("handshake_challenge_response", 0x06, var(b"s" * 10) + var(bytes([3] * 7)) + var(V2))

    for name, t, payload, gid in out:
        print(f"name = {name}")
        print(f"type = {t:02x}")
        print(f"payload = {payload.hex()}")
        print(f"id = {gid.hex() if gid is not None else 'none'}")
        print()


if __name__ == "__main__":
    main()

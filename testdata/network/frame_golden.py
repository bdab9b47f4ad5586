#!/usr/bin/env python3
"""Independent golden values for the frame format (network/message/frame_test.cpp).

A frame is "VEKO" || type || payload length (u32 LE) || checksum (64) || payload, where the checksum
is the first 64 bytes of BLAKE3's extendable output over LE64(len(tag)) || tag || "VEKO" || type ||
payload with the tag "VEKO-NET-FRAME-V1". The only outside tool is b3sum.
Run: python3 testdata/network/frame_golden.py > testdata/network/frame_golden.txt
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from golden_hash import h512  # noqa: E402

TAG = b"VEKO-NET-FRAME-V1"
MAGIC = b"VEKO"


def checksum(type_byte, payload):
    # Spelled out rather than through golden_hash.tagged, so the tag length prefix is visible here.
    return h512(struct.pack("<Q", len(TAG)) + TAG + MAGIC + bytes([type_byte]) + payload)


def frame(type_byte, payload):
    return MAGIC + bytes([type_byte]) + struct.pack("<I", len(payload)) + checksum(type_byte, payload) + payload


def main():
    records = []
    # A key-exchange frame: 0x07 with a 1,568-byte payload (the size of an encapsulation key).
    kex = bytes((i * 131 + 7) & 0xFF for i in range(1568))
    records.append(("kex", 0x07, kex))
    # An empty payload: the checksum covers the five bytes of magic and type only.
    records.append(("empty", 0x03, b""))
    # A type byte outside every defined range still frames.
    records.append(("odd_type", 0xAB, b"veko"))
    for name, t, payload in records:
        print(f"name = {name}")
        print(f"type = {t:02x}")
        print(f"payload = {payload.hex()}")
        print(f"checksum = {checksum(t, payload).hex()}")
        print(f"frame = {frame(t, payload).hex()}")
        print()


if __name__ == "__main__":
    main()

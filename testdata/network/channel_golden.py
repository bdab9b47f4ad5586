#!/usr/bin/env python3
"""Independent golden values for the connection cipher (network/transport/session_cipher_test.cpp).

For a fixed 32-byte shared secret: the two directional keys (BLAKE3 derive-key mode), and for a Ping
sealed by each side plus a Pong sealed as the initiator's second message (counter 1): the keystream
(BLAKE3 keyed mode, extendable output, over counter u64 LE and the type byte), the ciphertext, the
16-byte tag (keyed BLAKE3 over "VEKO-AEAD-TAG", counter, type, ciphertext) and the frame that
carries the sealed payload. BLAKE3 comes from the b3sum tool only; the layouts are written here.
Run: python3 testdata/network/channel_golden.py > testdata/network/channel_golden.txt
"""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from golden_hash import tagged  # noqa: E402

SHARED = bytes(range(0xA0, 0xC0))
PING_SEQ = 0x0102030405060708
PONG_SEQ = 9


def derive(context: str, material: bytes) -> bytes:
    return subprocess.run(["b3sum", "--derive-key", context, "--no-names", "--raw"], input=material,
                          capture_output=True, check=True).stdout


def keyed(key: bytes, data: bytes, length: int) -> bytes:
    # b3sum reads the key from standard input, so the data goes through a file.
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(data)
        path = f.name
    try:
        return subprocess.run(["b3sum", "--keyed", "--length", str(length), "--raw", path], input=key,
                              capture_output=True, check=True).stdout
    finally:
        os.unlink(path)


def seal(key: bytes, counter: int, typ: int, plain: bytes):
    nonce = struct.pack("<Q", counter) + bytes([typ])
    stream = keyed(key, nonce, len(plain)) if plain else b""
    ct = bytes(p ^ s for p, s in zip(plain, stream))
    tag = keyed(key, b"VEKO-AEAD-TAG" + nonce + ct, 16)
    return stream, ct, tag


def frame(typ: int, payload: bytes) -> bytes:
    magic = b"VEKO"
    return magic + bytes([typ]) + struct.pack("<I", len(payload)) + tagged("VEKO-NET-FRAME-V1", magic + bytes([typ]) + payload) + payload


k_ir = derive("VEKO-P2P-MLKEM1024-INIT-TO-RESP-V1", SHARED)
k_ri = derive("VEKO-P2P-MLKEM1024-RESP-TO-INIT-V1", SHARED)
print(f"shared_secret = {SHARED.hex()}")
print(f"k_ir = {k_ir.hex()}")
print(f"k_ri = {k_ri.hex()}")

cases = [
    ("init_ping", k_ir, 0, 0x03, struct.pack("<Q", PING_SEQ)),
    ("init_pong", k_ir, 1, 0x04, struct.pack("<Q", PONG_SEQ)),
    ("resp_ping", k_ri, 0, 0x03, struct.pack("<Q", PING_SEQ)),
]
for name, key, counter, typ, plain in cases:
    stream, ct, tag = seal(key, counter, typ, plain)
    print(f"{name}_plain = {plain.hex()}")
    print(f"{name}_keystream = {stream.hex()}")
    print(f"{name}_sealed = {(ct + tag).hex()}")
    print(f"{name}_tag = {tag.hex()}")
    print(f"{name}_frame = {frame(typ, ct + tag).hex()}")

_, _, empty_tag = seal(k_ir, 0, 0x03, b"")
print(f"init_empty_sealed = {empty_tag.hex()}")

#!/usr/bin/env python3
"""Prints the hex of a made-up transaction in the node's wire form, for the tests that hand one to a
node from outside (a seed directory's pending transactions).

    junk_tx.py INPUTS BYTES

INPUTS inputs that name random outputs and carry no signature; the first holds a 2,592-byte key
that the others share (an empty key field), the most expensive shape for a node that hashes every
input's signature message (each covers the whole transaction). One confidential-shaped output
(amount 0, a KEM ciphertext, a PQC commitment) whose encrypted payload pads the transaction to BYTES
bytes in all (at least the size without it).

Wire form (little-endian): version u32, input count u32, per input: previous id (64 bytes), output
index u32, signature (u32 length and bytes), key (u32 length and bytes; 0 on a later input takes
input 0's key), sequence u32, presence bytes of nullifier, anchor and Merkle branch; output count
u32, per output: amount u128, recipient (64 bytes), presence bytes of commitment, range proof and
KEM ciphertext (u32 length and bytes when present), of the PQC commitment (64 bytes), then of the
encrypted payload (u32 length and bytes); lock time u64; presence byte of the excess signature.
"""

import os
import struct
import sys


def main():
    inputs, total = int(sys.argv[1]), int(sys.argv[2])
    if not 1 <= inputs <= 20000:
        sys.exit("INPUTS: 1 a 20000")
    parts = [struct.pack("<II", 1, inputs)]
    for i in range(inputs):
        key = struct.pack("<I", 2592) + os.urandom(2592) if i == 0 else struct.pack("<I", 0)
        parts.append(os.urandom(64) + struct.pack("<II", 0, 0) + key + struct.pack("<I", 0xFFFFFFFF) + b"\0\0\0")
    head = b"".join(parts)
    # Output: amount 0, recipient, no commitment or range proof, a KEM ciphertext, a PQC commitment
    # and the payload.
    kem = b"\1" + struct.pack("<I", 32) + os.urandom(32)
    pqc = b"\1" + os.urandom(64)
    fixed = len(head) + 4 + 16 + 64 + 2 + len(kem) + len(pqc) + 1 + 4 + 8 + 1
    payload = max(0, total - fixed)
    out = (struct.pack("<I", 1) + bytes(16) + os.urandom(64) + b"\0\0" + kem + pqc + b"\1"
           + struct.pack("<I", payload) + b"\x5a" * payload)
    tx = head + out + struct.pack("<Q", 0) + b"\0"
    sys.stdout.write(tx.hex())


if __name__ == "__main__":
    main()

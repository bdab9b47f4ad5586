#!/usr/bin/env python3
"""Independent golden values for transactions whose first output takes each shape the output rules
allow: plain, hidden amount (commitment and range proof), note (ciphertext, note commitment and
payload, also with empty ones), a lone note commitment, and every field at once
(tx/transaction_test.cpp). Each transaction has one input and two outputs, the shaped one and a
plain one after it, so a field read past its end shows in the next output. Written with the layouts
of digest_golden.py; one record per shape: its name, wire form, identifier and input 0's signature
hash.
Run: python3 testdata/tx/output_shapes_golden.py > testdata/tx/output_shapes_golden.txt
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
from digest_golden import K1, RANGE_PROOF, inp, out, sighash, tx_id, wire  # noqa: E402
from golden_hash import h512  # noqa: E402

VERSION = 3
LOCK_TIME = 42
INPUTS = [inp(b"shape-in", 0, bytes([9]) * 10, K1, 0)]
COMMITMENT = h512(b"commitment")
NOTE = h512(b"note commitment")

SHAPES = [
    ("plain", out(5, b"shaped")),
    ("hidden amount", out(0, b"shaped", commitment=COMMITMENT, range_proof=RANGE_PROOF)),
    ("note", out(0, b"shaped", kem=bytes([0x33]) * 40, pqc=NOTE, payload=bytes([0x44]) * 9)),
    ("note with empty ciphertext and payload", out(0, b"shaped", kem=b"", pqc=NOTE, payload=b"")),
    ("note commitment alone", out(7, b"shaped", pqc=NOTE)),
    ("hidden amount with note commitment", out(0, b"shaped", commitment=COMMITMENT, range_proof=RANGE_PROOF,
                                                pqc=NOTE)),
    ("every field", out(0, b"shaped", commitment=COMMITMENT, range_proof=RANGE_PROOF, kem=bytes([0x33]) * 40,
                        pqc=NOTE, payload=bytes([0x44]) * 9)),
]


def main():
    records = []
    for name, shaped in SHAPES:
        outputs = [shaped, out(1, b"plain")]
        records.append("\n".join([
            f"name = {name}",
            f"tx_wire = {wire(VERSION, INPUTS, outputs, LOCK_TIME, None).hex()}",
            f"tx_id = {tx_id(VERSION, INPUTS, outputs, LOCK_TIME).hex()}",
            f"sighash0 = {sighash(VERSION, INPUTS, outputs, LOCK_TIME, 0).hex()}",
        ]))
    print("\n\n".join(records))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Independent golden values for the transaction and block byte forms and digests
(tx/transaction_test.cpp, consensus-types/block_test.cpp).

Builds a transaction that uses every optional field and public-key back-references, a coinbase, a
two-transaction block with a signed justifying certificate, and writes their wire forms, transaction
identifiers, per-input signature hashes, block hash and block record. Everything is laid out here
from scratch; the only outside tool is b3sum (BLAKE3, 64 bytes of extendable output). The range
proof and balance proof are carried as opaque length-prefixed blobs (their own encodings are tested
with the proof code), taken from the proof fixtures of the C++ test.
Run: python3 testdata/tx/digest_golden.py > testdata/tx/digest_golden.txt
"""
import struct
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from golden_hash import h512, merkle_root, tagged  # noqa: E402


def u8(v): return struct.pack("<B", v)
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def u128(v): return v.to_bytes(16, "little")
def var(b): return u32(len(b)) + b
def opt_fixed(b): return u8(0) if b is None else u8(1) + b
def opt_var(b): return u8(0) if b is None else u8(1) + var(b)


# Opaque sub-record encodings (RangeProof of the C++ sample_range_proof(5), ExcessSignature of
# sample_excess()).
RANGE_PROOF = bytes.fromhex("40000000999d8655d88d778df75269235b0e95b5a1b6993abc420c34e1177c4ba5880038ea64d2fe39fd0931d8d51a8c6ef20ce5ed0fdba0a88583250f82ca73484c095dfc000000080000004cdcd1084b946acfd447c9f4b82192460628081fbc1ef3d58bc7998cf54167ae3513e802fbe9f6744351871bd3308fa48dc755f0fb4beba8b444fcbc5d95ad81e451d9a341fa46829fab639ce7f8c87062478a390f55d63de490e71e6cd231928d04a03c8a6682b8a9cd1cf82111dee38ec2ae6d72902b84b27210466fb8d2bc00000000700000002000000001000000859732cd9c0dd1cbdb011583600a830cda1b8d6c4ea88457d53ba39d56fec3d4f1e446df00c03811e7b44bd8126f4e011846068fe08cdad1f48b44c90e8ad2ad04000000010000000000000002000000000000000300000000000000040000000000000000000000")
EXCESS = bytes.fromhex("1f56d271bd17435f6180a8902ca9189afae71eaac5e0558c5bff9c6944b34f4f069694f4e8041a4f79687f39b635a0e08767ffe3f439bd95fbad5293ac33f754fc00000008000000dc6deab4387422a106b8e1b1022cce146c8a45c0b15431888921be6846f309067f82d377ee5aa5c0c0bbdd501d842223e05412d7c44b6b677a8bc3ab0ba5803e4aacf3e1e2fc53dceb62a6ab88d713927ac5896867914d08ffabd1f2da29508e69422e13aa5371a91e707fdb181e5d880ee1b9fd64c639cc77f575bfa9dfadbb00000000700000002000000001000000c487e736349ebda5f65f7b097e8252d919e6dd0ac1f18c8719860806ac9f28b844b5b8ca4bfaeb1029cd8a886a076069994c6354e9d68093935c29cf20cb518004000000010000000000000002000000000000000300000000000000040000000000000000000000")

# MerkleBranch: leaf index (u64) and 32 sibling hashes.
BRANCH = u64(12345) + b"".join(h512(bytes([i])) for i in range(32))

K1 = bytes(range(1, 25))        # 24-byte key
K2 = bytes([0x22]) * 20         # 20-byte key


def inp(prev, index, sig, key, seq, nullifier=None, anchor=None, branch=None):
    return dict(prev=h512(prev), index=index, sig=sig, key=key, seq=seq, nullifier=nullifier,
                anchor=anchor, branch=branch)


INPUTS = [
    inp(b"prev-a", 0, bytes([1]) * 10, K1, 0xFFFFFFFE, h512(b"nullifier"), h512(b"ancla"), BRANCH),
    inp(b"prev-b", 1, bytes([2]) * 12, K1, 7),
    inp(b"prev-c", 2, b"", K2, 0, nullifier=h512(b"nullifier-c")),
    inp(b"prev-d", 3, bytes([4]) * 5, K2, 1),
]


def out(amount, to, commitment=None, range_proof=None, kem=None, pqc=None, payload=None):
    return dict(amount=amount, recipient=h512(to), commitment=commitment, range_proof=range_proof,
                kem=kem, pqc=pqc, payload=payload)


OUTPUTS = [
    out(0, b"conf", commitment=h512(b"commitment"), range_proof=RANGE_PROOF),
    out(0, b"note", kem=bytes([0x33]) * 30, pqc=h512(b"pqc"), payload=bytes([1, 2, 3, 4, 5, 6, 7])),
    out((1 << 64) + 5, b"tagged", pqc=h512(b"solo pqc")),
    out(1, b"plain"),
]
VERSION = 3
LOCK_TIME = 0x1122334455667788


def wire(version, inputs, outputs, lock_time, excess):
    b = u32(version) + u32(len(inputs))
    for i, x in enumerate(inputs):
        b += x["prev"] + u32(x["index"]) + var(x["sig"])
        if not x["key"]:
            b += u32(0)
        else:
            j = next((j for j in range(i) if inputs[j]["key"] == x["key"]), None)
            b += u32(0x80000000 | j) if i > 0 and j is not None else var(x["key"])
        b += u32(x["seq"]) + opt_fixed(x["nullifier"]) + opt_fixed(x["anchor"]) + opt_var(x["branch"])
    b += u32(len(outputs))
    for o in outputs:
        b += u128(o["amount"]) + o["recipient"] + opt_fixed(o["commitment"]) + opt_var(o["range_proof"])
        b += opt_var(o["kem"]) + opt_fixed(o["pqc"]) + opt_var(o["payload"])
    return b + u64(lock_time) + opt_var(excess)


def tx_id(version, inputs, outputs, lock_time):
    b = u32(version) + u32(len(inputs))
    for x in inputs:
        b += x["prev"] + u32(x["index"]) + u32(x["seq"]) + opt_fixed(x["nullifier"])
        b += opt_fixed(x["anchor"]) + opt_var(x["branch"])
    b += u32(len(outputs))
    for o in outputs:
        b += u128(o["amount"]) + o["recipient"] + opt_fixed(o["commitment"]) + opt_var(o["kem"])
        b += opt_fixed(o["pqc"]) + opt_var(o["payload"])
    return tagged("VEKO-TX-V1", b + u64(lock_time))


def sighash(version, inputs, outputs, lock_time, index):
    b = u32(version) + u32(len(inputs))
    for j, x in enumerate(inputs):
        b += x["prev"] + u32(x["index"]) + u32(x["seq"]) + opt_fixed(x["nullifier"]) + opt_fixed(x["anchor"])
        if x["nullifier"] is not None:
            # A note input's leaf: its branch's presence byte, then the branch's leading u64.
            b += u8(0) if x["branch"] is None else u8(1) + x["branch"][:8]
        if j == index:
            key = x["key"] if x["key"] else inputs[0]["key"]
            b += var(key)
        else:
            b += u32(0)
    b += u32(len(outputs))
    for o in outputs:
        b += u128(o["amount"]) + o["recipient"] + opt_fixed(o["commitment"]) + opt_var(o["range_proof"])
        b += opt_fixed(o["pqc"]) + opt_var(o["kem"]) + opt_var(o["payload"])
    return tagged("VEKO-TX-V1", b + u64(lock_time) + u32(index))


def main():
    lines = []
    tx_wire = wire(VERSION, INPUTS, OUTPUTS, LOCK_TIME, EXCESS)
    tid = tx_id(VERSION, INPUTS, OUTPUTS, LOCK_TIME)
    lines.append(("tx_wire", tx_wire))
    lines.append(("tx_id", tid))
    for i in range(len(INPUTS)):
        lines.append((f"sighash{i}", sighash(VERSION, INPUTS, OUTPUTS, LOCK_TIME, i)))
    # Input 3 without a key of its own signs with input 0's key.
    keyless = [dict(x) for x in INPUTS]
    keyless[3]["key"] = b""
    lines.append(("sighash3_keyless", sighash(VERSION, keyless, OUTPUTS, LOCK_TIME, 3)))

    # Coinbase of height 7 paying 70.192246188829643366 VEKO with extra data "veko-extra".
    height, extra = 7, b"veko-extra"
    cb_in = [dict(prev=bytes(64), index=0xFFFFFFFF, sig=u64(height) + extra, key=b"", seq=0xFFFFFFFF,
                  nullifier=None, anchor=None, branch=None)]
    cb_out = [out(70192246188829643366, b"miner")]
    cb_wire = wire(1, cb_in, cb_out, height, None)
    cb_id = tx_id(1, cb_in, cb_out, height)
    lines.append(("coinbase_wire", cb_wire))
    lines.append(("coinbase_tx_id", cb_id))

    # Block at height 7, view 9: the coinbase and the transaction above, justified by a certificate
    # with two signatures.
    root = merkle_root([cb_id, tid])
    qc_hash, qc_view, qc_height = h512(b"parent"), 8, 6
    qc_sigs = [(h512(b"v1"), b"sig-one"), (h512(b"v2"), b"")]
    qc = qc_hash + u64(qc_view) + u64(qc_height) + u32(len(qc_sigs))
    for vid, sig in qc_sigs:
        qc += vid + var(sig)
    fixed = (h512(b"parent") + u64(height) + u64(9) + root + h512(b"state") + u64(1790000000) +
             h512(b"proposer"))
    assert len(fixed) == 280
    header = fixed + var(qc)
    vote = tagged("VEKO-BFT-VOTE-V1", qc_hash + u64(qc_view) + u64(qc_height))
    block_hash = tagged("VEKO-BLOCK-HEADER-V1", fixed + vote)
    block = var(header) + u32(2) + var(cb_wire) + var(tx_wire)
    lines.append(("block_tx_merkle_root", root))
    lines.append(("block_hash", block_hash))
    lines.append(("block_record", block))
    for name, value in lines:
        print(f"{name} = {value.hex()}")


if __name__ == "__main__":
    main()

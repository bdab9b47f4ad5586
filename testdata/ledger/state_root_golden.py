#!/usr/bin/env python3
"""Independent golden values for the ledger state root tests (ledger/state_test.cpp).

Uses only the b3sum tool (BLAKE3, 64 bytes of extendable output) and the byte layouts of the leaf
preimage, the tagged hash, the Merkle tree and the hash commitment, written out here from scratch.
Run: python3 testdata/ledger/state_root_golden.py
"""
import struct
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from golden_hash import h512, merkle_root, tagged  # noqa: E402


def leaf(tx_id: bytes, index: int, amount: int, recipient: bytes, height: int, coinbase: bool,
         commitment: bytes | None) -> bytes:
    pre = tx_id + struct.pack("<I", index) + amount.to_bytes(16, "little") + recipient
    pre += struct.pack("<Q", height) + bytes([1 if coinbase else 0, 1 if commitment else 0])
    if commitment:
        pre += commitment
    assert len(pre) == (222 if commitment else 158)
    return tagged("VEKO-STATE-COMMITMENT-V1", pre)


def b(byte):
    return bytes([byte]) * 64


# The three UTXOs of the test, keyed by outpoint; sorted by (tx_id bytes, index).
utxos = {
    (b(0x22), 1): (500, b(0xA1), 7, False, None),
    (b(0x11), 9): (1, b(0xA2), 0, True, None),
    (b(0x22), 0): (0, b(0xA1), 3, False, b(0xC0)),
}
print("leaf 11:9 (158 bytes)      ", leaf(b(0x11), 9, *utxos[(b(0x11), 9)]).hex())
print("leaf 22:0 (222 bytes)      ", leaf(b(0x22), 0, *utxos[(b(0x22), 0)]).hex())
ordered = [leaf(t, i, *utxos[(t, i)]) for (t, i) in sorted(utxos)]
print("utxo root of three         ", merkle_root(ordered).hex())
n1, n2 = b(0x05), b(0x03)
print("nullifier root {03,05}     ", tagged("VEKO-PQC-NULLIFIER-SET-ROOT-V1", n2 + n1).hex())
print("hash_commitment(1000, 0)   ", tagged("VEKO-ZK-HASH-COMMITMENT-V2", (1000).to_bytes(16, "little") + bytes(32)).hex())

# Three outputs of one transaction whose index order (1, 2, 256) differs from the order of their
# little-endian index bytes (256, 1, 2) and from the order of their leaf hashes; one amount needs the
# upper 64 bits.
idx = {1: (2**64 + 7, b(0xA3), 4, False, None), 2: (12, b(0xA3), 4, False, None),
       256: (266, b(0xA4), 5, True, None)}
by_index = [leaf(b(0x33), i, *idx[i]) for i in sorted(idx)]
assert sorted(by_index) != by_index
print("leaf 33:1 (amount 2^64+7)  ", by_index[0].hex())
print("utxo root of 33:{1,2,256}  ", merkle_root(by_index).hex())

#!/usr/bin/env python3
"""Independent golden values for the staking tests (staking/election_test.cpp).

BLAKE3 through the b3sum tool only; the tagged hash, the fixed-point logarithm and the election order
are written out here from their definitions with Python's unbounded integers.
Run: python3 testdata/staking/election_golden.py
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from golden_hash import h512, tagged  # noqa: E402

LN2_Q60 = 0x0B1702C16D1853D7
MIN_STAKE = 10**22


def score_terms(b, stake):
    b = max(b, 1)
    k = b.bit_length() - 1
    p = 1 << k
    t = ((b - p) << 60) // (b + p)
    t2 = (t * t) >> 60
    powers = [t, (t2 * t) >> 60]
    while len(powers) < 8:
        powers.append((powers[-1] * t2) >> 60)
    s = sum(x // (2 * i + 1) for i, x in enumerate(powers))
    d = max(64 * LN2_Q60 - (k * LN2_Q60 + 2 * s), 0)
    d = max(d, 1)
    return k, t, d, (stake << 64) // d


def beacon(epoch, hashes):
    return tagged("VEKO_RANDOM_BEACON_V1", struct.pack("<Q", epoch) + b"".join(hashes))


def election_hash(seed, vid):
    return tagged("VEKO_COMMITTEE_ELECTION_V1", seed + vid)


def score(seed, vid, stake):
    return score_terms(int.from_bytes(election_hash(seed, vid)[:8], "little"), stake)[3]


def b(byte):
    return bytes([byte]) * 64


print("reserve address   ", tagged("VEKO-STAKING-RESERVE-V1", b"staking_reserve_vault").hex())
print("unbond address    ", tagged("VEKO-STAKING-UNBOND-V1", b"staking_unbond_signal").hex())
print("seed(0, [])       ", beacon(0, []).hex())
seed = beacon(7, [b(0x11), b(0x22)])
print("seed(7, [11, 22]) ", seed.hex())
eh = election_hash(seed, b(0x33))
print("election hash 33  ", eh.hex())
print("leading word 33   ", int.from_bytes(eh[:8], "little"))
print("score 33, 10^22   ", score(seed, b(0x33), MIN_STAKE))
print("score 33, 2.5e22  ", score(seed, b(0x33), 25 * 10**21))

# An election of ten candidates: key i is 40 + i bytes of value i (i = 1..10), bond (i + 1) * 10^22
# minus i Brenmar, so weights differ and three bonds fall just below a multiple. Size 7.
cands = []
for i in range(1, 11):
    key = bytes([i]) * (40 + i)
    vid = h512(key)
    bond = (i + 1) * 10**22 - i
    eh = election_hash(seed, vid)
    cands.append((score(seed, vid, bond), eh, vid, i, bond))
cands.sort(key=lambda c: (c[0], c[1], c[2]), reverse=True)
print("committee of 7 (key byte, weight):", [(c[3], max(c[4] // MIN_STAKE, 1)) for c in cands[:7]])

#!/usr/bin/env python3
"""Argon2id (version 0x13) in plain Python, written from the algorithm's description, to compute
golden values for the wallet's key derivation independently of libargon2. Slow (about a minute
for 64 MiB and 3 passes): run by hand, not by the tests.

  argon2id_ref.py            checks the two published vectors, then prints the wallet golden value
"""
import hashlib
import struct

M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF


def le32(x):
    return struct.pack("<I", x)


def blake2b(data, n):
    return hashlib.blake2b(data, digest_size=n).digest()


def h_prime(x, t):
    if t <= 64:
        return blake2b(le32(t) + x, t)
    r = (t + 31) // 32 - 2
    v = blake2b(le32(t) + x, 64)
    out = v[:32]
    for _ in range(r - 1):
        v = blake2b(v, 64)
        out += v[:32]
    return out + blake2b(v, t - 32 * r)


def gb(v, a, b, c, d):
    va, vb, vc, vd = v[a], v[b], v[c], v[d]
    va = (va + vb + 2 * (va & M32) * (vb & M32)) & M64
    vd ^= va
    vd = ((vd >> 32) | (vd << 32)) & M64
    vc = (vc + vd + 2 * (vc & M32) * (vd & M32)) & M64
    vb ^= vc
    vb = ((vb >> 24) | (vb << 40)) & M64
    va = (va + vb + 2 * (va & M32) * (vb & M32)) & M64
    vd ^= va
    vd = ((vd >> 16) | (vd << 48)) & M64
    vc = (vc + vd + 2 * (vc & M32) * (vd & M32)) & M64
    vb ^= vc
    vb = ((vb >> 63) | (vb << 1)) & M64
    v[a], v[b], v[c], v[d] = va, vb, vc, vd


def permute(v, idx):
    # idx: the 16 word positions of one 128-byte register row/column, in order
    gb(v, idx[0], idx[4], idx[8], idx[12])
    gb(v, idx[1], idx[5], idx[9], idx[13])
    gb(v, idx[2], idx[6], idx[10], idx[14])
    gb(v, idx[3], idx[7], idx[11], idx[15])
    gb(v, idx[0], idx[5], idx[10], idx[15])
    gb(v, idx[1], idx[6], idx[11], idx[12])
    gb(v, idx[2], idx[7], idx[8], idx[13])
    gb(v, idx[3], idx[4], idx[9], idx[14])


ROWS = [list(range(16 * i, 16 * i + 16)) for i in range(8)]
COLS = [[2 * i + 16 * k + j for k in range(8) for j in (0, 1)] for i in range(8)]


def compress(x, y):
    r = [a ^ b for a, b in zip(x, y)]
    q = list(r)
    for idx in ROWS:
        permute(q, idx)
    for idx in COLS:
        permute(q, idx)
    return [a ^ b for a, b in zip(q, r)]


def to_words(b):
    return list(struct.unpack("<128Q", b))


def to_bytes(w):
    return struct.pack("<128Q", *w)


def argon2id(password, salt, t, m, p, tag_len, secret=b"", ad=b""):
    y, version = 2, 0x13
    h0 = blake2b(le32(p) + le32(tag_len) + le32(m) + le32(t) + le32(version) + le32(y)
                 + le32(len(password)) + password + le32(len(salt)) + salt
                 + le32(len(secret)) + secret + le32(len(ad)) + ad, 64)
    mp = 4 * p * (m // (4 * p))
    q = mp // p
    seg = q // 4
    B = [[None] * q for _ in range(p)]
    for i in range(p):
        B[i][0] = to_words(h_prime(h0 + le32(0) + le32(i), 1024))
        B[i][1] = to_words(h_prime(h0 + le32(1) + le32(i), 1024))
    zero = [0] * 128
    for r in range(t):
        for s in range(4):
            for l in range(p):
                independent = r == 0 and s < 2
                addresses = None
                counter = 0
                start = 2 if (r == 0 and s == 0) else 0

                def next_addresses():
                    nonlocal counter, addresses
                    counter += 1
                    z = [r, l, s, mp, t, y, counter] + [0] * 121
                    addresses = compress(zero, compress(zero, z))

                if independent and start == 2:
                    next_addresses()
                for idx in range(start, seg):
                    col = s * seg + idx
                    prev = B[l][col - 1] if col > 0 else B[l][q - 1]
                    if independent:
                        if idx % 128 == 0:
                            next_addresses()
                        rnd = addresses[idx % 128]
                    else:
                        rnd = prev[0]
                    j1, j2 = rnd & M32, rnd >> 32
                    ref_lane = l if (r == 0 and s == 0) else j2 % p
                    same = ref_lane == l
                    if r == 0:
                        if s == 0:
                            area = idx - 1
                        elif same:
                            area = s * seg + idx - 1
                        else:
                            area = s * seg - (1 if idx == 0 else 0)
                    else:
                        if same:
                            area = q - seg + idx - 1
                        else:
                            area = q - seg - (1 if idx == 0 else 0)
                    xx = (j1 * j1) >> 32
                    yy = (area * xx) >> 32
                    rel = area - 1 - yy
                    start_pos = 0 if r == 0 else (0 if s == 3 else (s + 1) * seg)
                    ref_index = (start_pos + rel) % q
                    new = compress(prev, B[ref_lane][ref_index])
                    if r > 0:
                        new = [a ^ b for a, b in zip(new, B[l][col])]
                    B[l][col] = new
    c = list(B[0][q - 1])
    for l in range(1, p):
        c = [a ^ b for a, b in zip(c, B[l][q - 1])]
    return h_prime(to_bytes(c), tag_len)


if __name__ == "__main__":
    # RFC 9106, section 5.3 (Argon2id with secret and associated data).
    got = argon2id(bytes([1]) * 32, bytes([2]) * 16, 3, 32, 4, 32, bytes([3]) * 8, bytes([4]) * 12)
    assert got.hex() == "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659", got.hex()
    print("RFC 9106 Argon2id vector: ok")
    import sys
    if "--quick" in sys.argv:
        sys.exit(0)
    # Reference implementation's own test: t=2, m=2^16 KiB, p=1, "password"/"somesalt", 32 bytes.
    got = argon2id(b"password", b"somesalt", 2, 65536, 1, 32)
    assert got.hex() == "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7", got.hex()
    print("t=2 m=65536 p=1 vector: ok")
    # The wallet's parameters: 64 MiB, 3 passes, 1 lane, 64 bytes; salt = 32 bytes 0x00..0x1f.
    got = argon2id(b"contrase\xc3\xb1a segura", bytes(range(32)), 3, 65536, 1, 64)
    print("wallet golden:", got.hex())

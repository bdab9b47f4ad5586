#!/usr/bin/env python3
"""Independent reference values for the 256-bit integer tests (src/common/u256_test.cpp).

Python's big integers give the expected results; the printed C++ rows are pasted into the test.
Besides edge values and seeded random operands, the division table carries operands found by a
base-2^64 simulation of long division whose quotient estimate needs the rare correction steps
(the two-limb test and the add-back), which random operands practically never reach.
"""
import itertools
import math
import random

MAX = (1 << 256) - 1
B = 1 << 64
rng = random.Random(20261001)


def limbs(x, n):
    return [(x >> (64 * i)) & (B - 1) for i in range(n)]


def knuth_paths(u, v):
    """Which correction paths base-2^64 algorithm D takes for u // v (v has >= 2 limbs)."""
    n = (v.bit_length() + 63) // 64
    m = (u.bit_length() + 63) // 64
    if n < 2 or m < n:
        return set()
    s = 64 - limbs(v, n)[n - 1].bit_length()
    vn = limbs(v << s, n)
    un = limbs(u << s, m + 1)
    paths = set()
    for j in range(m - n, -1, -1):
        num = un[j + n] * B + un[j + n - 1]
        qhat, rhat = divmod(num, vn[n - 1])
        while qhat >= B or qhat * vn[n - 2] > rhat * B + un[j + n - 2]:
            paths.add("qhat-correct")
            qhat -= 1
            rhat += vn[n - 1]
            if rhat >= B:
                break
        window = sum(un[j + i] << (64 * i) for i in range(n + 1))
        window -= qhat * sum(vn[i] << (64 * i) for i in range(n))
        if window < 0:
            paths.add("add-back")
            window += sum(vn[i] << (64 * i) for i in range(n))
        for i, limb in enumerate(limbs(window, n + 1)):
            un[j + i] = limb
    return paths


def rand_bits(lo=1, hi=256):
    bits = rng.randint(lo, hi)
    return rng.getrandbits(bits) | (1 << (bits - 1))


def out(x):
    return f'"{x}"'


print("// checked_mul: a, b, product (\"\" = overflow)")
mul_cases = [
    (0, MAX), (1, MAX), (2, MAX), (MAX, MAX),
    ((1 << 128) - 1, (1 << 128) - 1), (1 << 128, 1 << 128), (1 << 128, (1 << 128) - 1),
    (1 << 255, 2), ((1 << 255) - 1, 2), (B - 1, B - 1), (10**26, 10**26),
    (10**52, 84100), (10**52, (1 << 204)), (3, (MAX // 3) + 1),
]
for _ in range(10):
    a = rand_bits(1, 200)
    b = rand_bits(1, 257 - a.bit_length())
    mul_cases.append((a, b))
for _ in range(4):
    mul_cases.append((rand_bits(129, 256), rand_bits(129, 256)))
for a, b in mul_cases:
    p = a * b
    print(f"    {{{out(a)}, {out(b)}, {out(p) if p <= MAX else out('')}}},")

print("// divmod: dividend, divisor, quotient, remainder")
div_cases = [
    (0, 1), (MAX, 1), (MAX, MAX), (MAX - 1, MAX), (MAX, 2), (MAX, B - 1), (MAX, B), (MAX, B + 1),
    (MAX, (1 << 128) - 1), (MAX, 1 << 128), (MAX, (1 << 192) + 1), (1 << 255, (1 << 128) + 1),
    (10**52 * 84100, 290), (12345, 67890), ((1 << 200) + 12345, 1 << 100),
]
for _ in range(12):
    div_cases.append((rand_bits(1, 256), rand_bits(1, 256)))
for _ in range(12):
    a = rand_bits(128, 256)
    div_cases.append((a, rand_bits(65, a.bit_length())))
# Structured limbs that make the quotient estimate overshoot.
special = [0, 1, (1 << 63) - 1, 1 << 63, (1 << 63) + 1, B - 2, B - 1]
found = {}
for vl in itertools.product(special, repeat=3):
    v = vl[0] + (vl[1] << 64) + (vl[2] << 128)
    if v >> 64 == 0:
        continue
    for ul in itertools.product(special, repeat=4):
        u = sum(x << (64 * i) for i, x in enumerate(ul))
        for path in knuth_paths(u, v):
            if path not in found or len(found[path]) < 3:
                found.setdefault(path, [])
                if (u, v) not in found[path]:
                    found[path].append((u, v))
    if all(len(found.get(p, [])) >= 3 for p in ("qhat-correct", "add-back")):
        break
for path in ("qhat-correct", "add-back"):
    assert path in found, path
    div_cases.extend(found[path])
for a, b in div_cases:
    q, r = divmod(a, b)
    print(f"    {{{out(a)}, {out(b)}, {out(q)}, {out(r)}}},")

print("// isqrt: a, floor(sqrt(a))")
sq_cases = [0, 1, 2, 3, 4, 8, 9, (1 << 128) - 1, 1 << 128, ((1 << 64) + 1) ** 2 - 1, ((1 << 64) + 1) ** 2,
            ((1 << 128) - 1) ** 2 - 1, ((1 << 128) - 1) ** 2, MAX, 10**52 * 84100, 10**52 * 579]
for _ in range(10):
    r = rand_bits(1, 128)
    sq_cases += [r * r - 1, r * r]
for _ in range(6):
    sq_cases.append(rand_bits(129, 256))
for a in sq_cases:
    print(f"    {{{out(a)}, {out(math.isqrt(a))}}},")

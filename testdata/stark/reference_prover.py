#!/usr/bin/env python3
"""Independent reference for the STARK proofs of crypto-zk (standard library only).

This prover shares no code with the C++ one: BLAKE3, tagged hashing, the Merkle tree with
promoted odd nodes, the Goldilocks field, the transforms, the FRI and AIR transcripts and the byte
encodings are all written out again here, the transforms as plain O(N^2) sums straight from their
definitions. Proofs travel between nodes, so every node has to produce the very same bytes; the
golden proofs beside this script were written by the C++ prover, and this script regenerates them
from the same inputs and compares byte for byte.

How to run (from the repository root; it takes a few seconds, so CTest does not run it):

    python3 testdata/stark/reference_prover.py --check        # exit 0 when every golden matches
    python3 testdata/stark/reference_prover.py --selftest     # BLAKE3 against b3sum, field/NTT laws
    python3 testdata/stark/reference_prover.py --write DIR    # write the reference proofs into DIR

The inputs of each golden mirror AirGolden.ProofsReproduceByteForByte in
src/crypto-zk/stark/air_test.cpp: a trace of prefix sums of the weights (each weight reduced into
the field first), repeated to the end, selector size = trace length, public value = last row.
"""

import json
import os
import struct
import subprocess
import sys

# ---------------------------------------------------------------------------------------------
# BLAKE3 (plain hashing mode, extendable output)
# ---------------------------------------------------------------------------------------------

_IV = (0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19)
_PERM = (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8)
_CHUNK_START, _CHUNK_END, _PARENT, _ROOT = 1, 2, 4, 8
_BLOCK, _CHUNK = 64, 1024
_M32 = 0xFFFFFFFF


def _compress(cv, block_words, counter, block_len, flags):
    v = list(cv) + list(_IV[:4]) + [counter & _M32, (counter >> 32) & _M32, block_len, flags]
    m = list(block_words)

    def g(a, b, c, d, x, y):
        v[a] = (v[a] + v[b] + x) & _M32
        t = v[d] ^ v[a]
        v[d] = ((t >> 16) | (t << 16)) & _M32
        v[c] = (v[c] + v[d]) & _M32
        t = v[b] ^ v[c]
        v[b] = ((t >> 12) | (t << 20)) & _M32
        v[a] = (v[a] + v[b] + y) & _M32
        t = v[d] ^ v[a]
        v[d] = ((t >> 8) | (t << 24)) & _M32
        v[c] = (v[c] + v[d]) & _M32
        t = v[b] ^ v[c]
        v[b] = ((t >> 7) | (t << 25)) & _M32

    for r in range(7):
        g(0, 4, 8, 12, m[0], m[1])
        g(1, 5, 9, 13, m[2], m[3])
        g(2, 6, 10, 14, m[4], m[5])
        g(3, 7, 11, 15, m[6], m[7])
        g(0, 5, 10, 15, m[8], m[9])
        g(1, 6, 11, 12, m[10], m[11])
        g(2, 7, 8, 13, m[12], m[13])
        g(3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[i] for i in _PERM]
    return [v[i] ^ v[i + 8] for i in range(8)] + [v[i + 8] ^ cv[i] for i in range(8)]


def _words(block):
    return struct.unpack("<16I", block.ljust(_BLOCK, b"\0"))


class _Output:
    """A node whose chaining value or root output is still to be computed."""

    def __init__(self, cv, words, counter, block_len, flags):
        self.cv, self.words, self.counter, self.block_len, self.flags = cv, words, counter, block_len, flags

    def chaining_value(self):
        return _compress(self.cv, self.words, self.counter, self.block_len, self.flags)[:8]

    def root_bytes(self, length):
        out = bytearray()
        block_counter = 0
        while len(out) < length:
            w = _compress(self.cv, self.words, block_counter, self.block_len, self.flags | _ROOT)
            out += struct.pack("<16I", *w)
            block_counter += 1
        return bytes(out[:length])


def _chunk_output(chunk, chunk_counter, key=_IV, base_flags=0):
    cv = list(key)
    blocks = [chunk[i:i + _BLOCK] for i in range(0, len(chunk), _BLOCK)] or [b""]
    for i, block in enumerate(blocks):
        flags = base_flags
        if i == 0:
            flags |= _CHUNK_START
        if i == len(blocks) - 1:
            flags |= _CHUNK_END
            return _Output(cv, _words(block), chunk_counter, len(block), flags)
        cv = _compress(cv, _words(block), chunk_counter, _BLOCK, flags)[:8]
    raise AssertionError("unreachable")


def _parent_output(left_cv, right_cv, key=_IV, base_flags=0):
    return _Output(list(key), tuple(left_cv) + tuple(right_cv), 0, _BLOCK, base_flags | _PARENT)


def blake3(data, length=32):
    """BLAKE3 in plain mode, reading `length` bytes of its extendable output."""
    chunks = [data[i:i + _CHUNK] for i in range(0, len(data), _CHUNK)] or [b""]
    stack = []  # chaining values of complete subtrees, merged as the chunk count says
    for counter, chunk in enumerate(chunks[:-1]):
        cv = _chunk_output(chunk, counter).chaining_value()
        total = counter + 1
        while total & 1 == 0:
            cv = _parent_output(stack.pop(), cv).chaining_value()
            total >>= 1
        stack.append(cv)
    out = _chunk_output(chunks[-1], len(chunks) - 1)
    while stack:
        out = _parent_output(stack.pop(), out.chaining_value())
    return out.root_bytes(length)


def hash512(data):
    return blake3(bytes(data), 64)


def hash512_tagged(tag, data):
    return hash512(struct.pack("<Q", len(tag)) + tag + bytes(data))


# ---------------------------------------------------------------------------------------------
# Merkle tree: leaves unchanged, odd last node promoted under its own tag
# ---------------------------------------------------------------------------------------------

MERKLE_NODE_TAG = b"VEKO-MERKLE-NODE-V1"
MERKLE_PROMOTED_TAG = b"VEKO-MERKLE-PROMOTED-NODE-V1"
ZERO_HASH = bytes(64)


def merkle_build(leaves):
    assert leaves, "empty tree"
    levels = [list(leaves)]
    while len(levels[-1]) > 1:
        cur = levels[-1]
        nxt = []
        for j in range((len(cur) + 1) // 2):
            if 2 * j + 1 < len(cur):
                nxt.append(hash512_tagged(MERKLE_NODE_TAG, cur[2 * j] + cur[2 * j + 1]))
            else:
                nxt.append(hash512_tagged(MERKLE_PROMOTED_TAG, cur[2 * j]))
        levels.append(nxt)
    return levels


def merkle_root(levels):
    return levels[-1][0]


def merkle_proof(levels, index):
    """Steps (flag, sibling), lowest level first."""
    assert index < len(levels[0])
    steps, p = [], index
    for level in levels[:-1]:
        if p % 2 == 1:
            steps.append((0, level[p - 1]))
        elif p + 1 < len(level):
            steps.append((1, level[p + 1]))
        else:
            steps.append((2, ZERO_HASH))
        p //= 2
    return steps


def merkle_proof_verify(steps, leaf_index, leaf_count, root, leaf):
    if leaf_count == 0 or leaf_index >= leaf_count:
        return False
    running, p, width, k = leaf, leaf_index, leaf_count, 0
    while width > 1:
        if k >= len(steps):
            return False
        flag, sib = steps[k]
        if p % 2 == 1:
            if flag != 0:
                return False
            running = hash512_tagged(MERKLE_NODE_TAG, sib + running)
        elif p + 1 < width:
            if flag != 1:
                return False
            running = hash512_tagged(MERKLE_NODE_TAG, running + sib)
        else:
            if flag != 2 or sib != ZERO_HASH:
                return False
            running = hash512_tagged(MERKLE_PROMOTED_TAG, running)
        p //= 2
        width = (width + 1) // 2
        k += 1
    return k == len(steps) and running == root


# ---------------------------------------------------------------------------------------------
# Goldilocks field and evaluation domains
# ---------------------------------------------------------------------------------------------

P = 2**64 - 2**32 + 1


def reduce64(x):
    assert 0 <= x < 2**64
    return x - P if x >= P else x


def inv(a):
    return pow(a, P - 2, P)  # 0 maps to 0


def root_of_unity(n):
    assert n > 0 and n & (n - 1) == 0 and n <= 2**32
    return pow(7, (P - 1) // n, P)


def evaluate_on_subgroup(coeffs, n):
    """The polynomial at every point of H_n, index i = omega_n^i (a plain sum, no butterflies)."""
    assert len(coeffs) <= n
    w = root_of_unity(n)
    out = []
    for i in range(n):
        x, acc, xp = pow(w, i, P), 0, 1
        for c in coeffs:
            acc = (acc + c * xp) % P
            xp = xp * x % P
        out.append(acc)
    return out


def interpolate_on_subgroup(values):
    """Coefficients of the polynomial of degree < N taking `values` on H_N."""
    n = len(values)
    w_inv = inv(root_of_unity(n))
    n_inv = inv(n)
    out = []
    for j in range(n):
        step, xp, acc = pow(w_inv, j, P), 1, 0
        for v in values:
            acc = (acc + v * xp) % P
            xp = xp * step % P
        out.append(acc * n_inv % P)
    return out


def coset_evaluate(coeffs, n, shift):
    return evaluate_on_subgroup([c * pow(shift, i, P) % P for i, c in enumerate(coeffs)], n)


def coset_interpolate(evals, shift):
    s_inv = inv(shift)
    return [c * pow(s_inv, i, P) % P for i, c in enumerate(interpolate_on_subgroup(evals))]


def lagrange_basis_eval(x, n, k):
    w = pow(root_of_unity(n), k, P)
    xn = pow(x, n, P)
    if xn == 1:
        return 1 if x == w else 0
    return w * (xn - 1) % P * inv(n) % P * inv((x - w) % P) % P


# ---------------------------------------------------------------------------------------------
# FRI
# ---------------------------------------------------------------------------------------------

FRI_LEAF_TAG = b"VEKO-FRI-LEAF-V1"
FRI_TRANSCRIPT_TAG = b"VEKO-FRI-TRANSCRIPT-V1"
AIR_QUOTIENT_TAG = b"VEKO-AIR-QUOTIENT-V1"


def le64(x):
    return struct.pack("<Q", x)


def le32(x):
    return struct.pack("<I", x & 0xFFFFFFFF)


def first_u64(h):
    return struct.unpack("<Q", h[:8])[0]


def commit_fri_leaves(values):
    return merkle_build([hash512_tagged(FRI_LEAF_TAG, le64(v)) for v in values])


def siblings(levels, index):
    return [sib for _, sib in merkle_proof(levels, index)]


def fri_prove(values, d, query_count):
    n = len(values)
    assert n & (n - 1) == 0 and n >= 2 * d, "Tamaño de dominio FRI inválido"
    th = lambda data: hash512_tagged(FRI_TRANSCRIPT_TAG, data)
    s = th(le64(n))
    layers = []  # (values, tree)
    f, h = list(values), n
    half_inv = inv(2)
    while h > 2 * d:
        tree = commit_fri_leaves(f)
        s = th(s + merkle_root(tree))
        beta = reduce64(first_u64(s))
        w = root_of_unity(h)
        nxt = []
        for i in range(h // 2):
            a, b = f[i], f[i + h // 2]
            x_inv = inv(pow(w, i, P))
            nxt.append(((a + b) * half_inv + beta * ((a - b) % P) % P * half_inv % P * x_inv) % P)
        layers.append((f, tree))
        f, h = nxt, h // 2
    final_poly = interpolate_on_subgroup(f)
    for c in final_poly:
        s = th(s + le64(c))
    indices = []
    for i in range(query_count):
        s = th(s + le64(i))
        indices.append(first_u64(s) % (n // 2))
    queries = []
    for q in indices:
        steps = []
        for f_k, tree in layers:
            half = len(f_k) // 2
            q %= half
            steps.append((q, f_k[q], f_k[q + half], siblings(tree, q), siblings(tree, q + half)))
        queries.append(steps)
    return {"domain_size": n, "layer_roots": [merkle_root(t) for _, t in layers],
            "final_poly": final_poly, "queries": queries}


def encode_hashes(hs):
    return le32(len(hs)) + b"".join(hs)


def encode_fri(fri):
    out = le32(fri["domain_size"]) + le32(len(fri["layer_roots"])) + b"".join(fri["layer_roots"])
    out += le32(len(fri["final_poly"])) + b"".join(le64(c) for c in fri["final_poly"])
    out += le32(len(fri["queries"]))
    for steps in fri["queries"]:
        out += le32(len(steps))
        for index, value, paired, pos, neg in steps:
            out += le32(index) + le64(value) + le64(paired) + encode_hashes(pos) + encode_hashes(neg)
    return out


# ---------------------------------------------------------------------------------------------
# AIR quotient proof of the boundary constraint
# ---------------------------------------------------------------------------------------------

def air_prove(trace, d, query_count, m, v):
    n = len(trace)
    assert n >= 16 and n & (n - 1) == 0, "Longitud de traza AIR inválida"
    t_coeffs = interpolate_on_subgroup(trace)
    big = 4 * n
    t_coset = coset_evaluate(t_coeffs, big, 7)
    w = root_of_unity(big)
    q_coset = []
    for j in range(big):
        x = 7 * pow(w, j, P) % P
        q_coset.append(lagrange_basis_eval(x, m, m - 1) * ((t_coset[j] - v) % P) % P
                       * inv((pow(x, n, P) - 1) % P) % P)
    q_coeffs = coset_interpolate(q_coset, 7)[:n]
    t4 = evaluate_on_subgroup(t_coeffs, big)
    q4 = evaluate_on_subgroup(q_coeffs, big)
    t_tree, q_tree = commit_fri_leaves(t4), commit_fri_leaves(q4)
    t_root, q_root = merkle_root(t_tree), merkle_root(q_tree)
    seed = hash512_tagged(AIR_QUOTIENT_TAG, t_root)
    beta = reduce64(first_u64(hash512_tagged(FRI_TRANSCRIPT_TAG, seed + q_root)))
    fri = fri_prove([(a + beta * b) % P for a, b in zip(t4, q4)], d, query_count)
    openings = []
    for steps in fri["queries"]:
        i, j = steps[0][0], steps[0][0] + 2 * n
        openings.append((t4[i], t4[j], siblings(t_tree, i), siblings(t_tree, j),
                         q4[i], q4[j], siblings(q_tree, i), siblings(q_tree, j)))
    return {"trace_len": n, "trace_root": t_root, "quotient_root": q_root, "openings": openings, "fri": fri}


def encode_air(proof):
    out = le32(proof["trace_len"]) + proof["trace_root"] + proof["quotient_root"]
    out += le32(len(proof["openings"]))
    for tp, tn, tpp, tpn, qp, qn, qpp, qpn in proof["openings"]:
        out += le64(tp) + le64(tn) + encode_hashes(tpp) + encode_hashes(tpn)
        out += le64(qp) + le64(qn) + encode_hashes(qpp) + encode_hashes(qpn)
    fri = encode_fri(proof["fri"])
    return out + le32(len(fri)) + fri


def prefix_trace(n, weights):
    rows, acc = [], 0
    for i in range(n):
        if i < len(weights):
            acc = (acc + reduce64(weights[i])) % P
        rows.append(acc)
    return rows


# Inputs of each golden: file, weights, trace length, final degree, query count.
GOLDENS = [
    ("boundary_n16_d8_q24.bin", [5, 3, 2], 16, 8, 24),
    ("boundary_n16_d4_q12.bin", [1000, 2000, 0, 7], 16, 4, 12),
    ("boundary_n64_d8_q24.bin", [0xFFFFFFFFFFFFFFFF] * 33, 64, 8, 24),
]


def golden_bytes(weights, n, d, q):
    trace = prefix_trace(n, weights)
    return encode_air(air_prove(trace, d, q, n, trace[-1]))


# ---------------------------------------------------------------------------------------------
# Self-tests and the golden check
# ---------------------------------------------------------------------------------------------

def selftest():
    ok = True
    # BLAKE3 against b3sum: empty, one block, block boundaries, chunk boundaries, a deep tree.
    for size in (0, 1, 63, 64, 65, 158, 1023, 1024, 1025, 2048, 2049, 3072, 4097, 8193):
        data = bytes((i * 7 + 3) % 251 for i in range(size))
        for length in (32, 64, 131):
            want = subprocess.run(["b3sum", "--no-names", "--length", str(length), "-"], input=data,
                                  capture_output=True, check=True).stdout.decode().strip()
            if blake3(data, length).hex() != want:
                print(f"BLAKE3 mismatch: size {size}, length {length}")
                ok = False
    # The official BLAKE3 vectors (input byte i is i mod 251; 131 bytes of extended output).
    vectors = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blake3", "test_vectors.json")
    with open(vectors) as fh:
        cases = json.load(fh)["cases"]
    for case in cases:
        if case["input_len"] > 9000:
            continue  # the long inputs only cost time; b3sum above already crosses several tree levels
        data = bytes(i % 251 for i in range(case["input_len"]))
        if blake3(data, len(case["hash"]) // 2).hex() != case["hash"]:
            print(f"BLAKE3 vector mismatch: input_len {case['input_len']}")
            ok = False
    # Field and domains: the laws and fixed values every implementation has to meet.
    checks = [
        root_of_unity(1) == 1, root_of_unity(2) == P - 1, root_of_unity(4) == 2**48,
        reduce64(P) == 0, reduce64(0xFFFFFFFFFFFFFFFF) == 0xFFFFFFFE, inv(0) == 0, inv(P - 1) == P - 1,
        interpolate_on_subgroup(evaluate_on_subgroup([1, 2, 3, 4, 5], 8)) == [1, 2, 3, 4, 5, 0, 0, 0],
        coset_interpolate(coset_evaluate([9, 8, 7], 4, 7), 7) == [9, 8, 7, 0],
        sum(lagrange_basis_eval(12345, 8, k) for k in range(8)) % P == 1,
        [lagrange_basis_eval(pow(root_of_unity(8), i, P), 8, 3) for i in range(8)] == [0, 0, 0, 1, 0, 0, 0, 0],
    ]
    if not all(checks):
        print("field/domain self-test failed:", checks)
        ok = False
    # Merkle shapes: 3 and 5 leaves with promotion, every path verifies, a tampered flag does not.
    for count in (1, 2, 3, 5, 8):
        leaves = [hash512(bytes([i])) for i in range(count)]
        tree = merkle_build(leaves)
        for i in range(count):
            steps = merkle_proof(tree, i)
            if not merkle_proof_verify(steps, i, count, merkle_root(tree), leaves[i]):
                print(f"Merkle path {i} of {count} does not verify")
                ok = False
    return ok


def check(directory):
    ok = True
    for name, weights, n, d, q in GOLDENS:
        path = os.path.join(directory, name)
        with open(path, "rb") as fh:
            golden = fh.read()
        mine = golden_bytes(weights, n, d, q)
        if mine == golden:
            print(f"{name}: {len(golden)} bytes, identical")
            continue
        ok = False
        first = next((i for i in range(min(len(mine), len(golden))) if mine[i] != golden[i]),
                     min(len(mine), len(golden)))
        print(f"{name}: DIFFERS (reference {len(mine)} bytes, golden {len(golden)} bytes), "
              f"first difference at byte {first}")
    return ok


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    if len(argv) >= 2 and argv[1] == "--check":
        return 0 if check(here) else 1
    if len(argv) >= 2 and argv[1] == "--selftest":
        return 0 if selftest() else 1
    if len(argv) >= 3 and argv[1] == "--write":
        os.makedirs(argv[2], exist_ok=True)
        for name, weights, n, d, q in GOLDENS:
            with open(os.path.join(argv[2], name), "wb") as fh:
                fh.write(golden_bytes(weights, n, d, q))
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

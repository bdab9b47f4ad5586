#!/usr/bin/env python3
"""Independent reference for the STARK proofs of crypto-zk (standard library only).

This prover and verifier share no code with the C++ ones: BLAKE3, tagged hashing, the Merkle tree
with promoted odd nodes, the Goldilocks field, the transforms (plain O(N^2) sums straight from their
definitions), the FRI and AIR transcripts, provers, verifiers and byte encodings are all written out
again here. Proofs travel between nodes, so every node has to make and accept the very same bytes.

Files beside this script:
- boundary_*.bin: golden proofs written by the C++ prover (AirGolden in stark/air_test.cpp); this
  script regenerates them from the same inputs and compares byte for byte.
- qc_*.bin, range_*.bin: proofs written by this script; the C++ quorum-certificate proof must
  reproduce the qc_ ones (stark/qc_proof_test.cpp), the C++ range verifier must accept the range_
  ones and its test prover reproduce them (range/proof_test.cpp).
- verifier_cases.txt: damaged goldens with this script's verdict, which the C++ verifier must give
  too (AirGolden.DamagedProofsGetTheReferenceVerdict).

How to run, from the repository root (CTest does not run it):

    python3 testdata/stark/reference_prover.py --check        # about a second; exit 0 when all match
    python3 testdata/stark/reference_prover.py --selftest     # BLAKE3 against b3sum and the official
                                                              # vectors, field and Merkle laws
    python3 testdata/stark/reference_prover.py --check-cases  # about 30 s: verifier_cases.txt again
    python3 testdata/stark/reference_prover.py --write DIR    # every proof file into DIR
    python3 testdata/stark/reference_prover.py --write-cases  # rewrite verifier_cases.txt

The inputs of the boundary goldens mirror air_test.cpp: a trace of prefix sums of the weights (each
weight reduced into the field first), repeated to the end, selector size = trace length, public
value = last row.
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
    """The boundary AIR: the last row of H_m's selector equals v."""
    return air_prove_constraint(trace, d, query_count, boundary_constraint(m, v))


def air_prove_constraint(trace, d, query_count, constraint):
    n = len(trace)
    assert n >= 16 and n & (n - 1) == 0, "Longitud de traza AIR inválida"
    t_coeffs = interpolate_on_subgroup(trace)
    big = 4 * n
    t_coset = coset_evaluate(t_coeffs, big, 7)
    w = root_of_unity(big)
    q_coset = []
    for j in range(big):
        x = 7 * pow(w, j, P) % P
        q_coset.append(constraint(x, t_coset[j]) * inv((pow(x, n, P) - 1) % P) % P)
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


class ProofRefused(Exception):
    pass


def _refuse(text):
    raise ProofRefused(text)


def verify_fri_leaf_opening(root, w, index, value, sibs):
    steps, q = [], index
    for sib in sibs:
        steps.append((0 if q & 1 else 1, sib))
        q >>= 1
    return merkle_proof_verify(steps, index, w, root, hash512_tagged(FRI_LEAF_TAG, le64(value)))


def fri_verify(fri, d, query_count):
    """Raises ProofRefused with the verifier's text at the first failing check."""
    roots, final_poly = fri["layer_roots"], fri["final_poly"]
    n = fri["domain_size"]
    if not roots or len(fri["queries"]) != query_count:
        _refuse("Estructura de prueba FRI inválida")
    if len(final_poly) > 2 * d:
        _refuse("Polinomio final FRI excede grado")
    c = len(final_poly)
    if c == 0 or c & (c - 1) or n == 0 or n & (n - 1) or len(roots) > n.bit_length() - 1:
        _refuse("malformed FRI proof")  # the wording here is left to each implementation
    th = lambda data: hash512_tagged(FRI_TRANSCRIPT_TAG, data)
    s = th(le64(n))
    betas = []
    for r in roots:
        s = th(s + r)
        betas.append(reduce64(first_u64(s)))
    for coeff in final_poly:
        s = th(s + le64(coeff))
    indices = []
    for i in range(query_count):
        s = th(s + le64(i))
        indices.append(first_u64(s) % (n // 2))
    final_evals = evaluate_on_subgroup(final_poly, c)
    half_inv = inv(2)
    for q, steps in zip(indices, fri["queries"]):
        if len(steps) != len(roots):
            _refuse("Pasos de consulta FRI incompletos")
        w = n
        for k, (index, value, paired, pos, neg) in enumerate(steps):
            q %= w // 2
            if q != index:
                _refuse("Índice de consulta FRI manipulado")
            if not (verify_fri_leaf_opening(roots[k], w, q, value, pos)
                    and verify_fri_leaf_opening(roots[k], w, q + w // 2, paired, neg)):
                _refuse("Verificación Merkle BLAKE3-512 fallida en consulta FRI")
            x_inv = inv(pow(root_of_unity(w), q, P))
            folded = ((value + paired) * half_inv + betas[k] * ((value - paired) % P) * half_inv % P * x_inv) % P
            if k + 1 < len(steps):
                nxt = steps[k + 1]
                if folded != (nxt[1] if q < w // 4 else nxt[2]):
                    _refuse("Consistencia de plegado FRI fallida")
            elif folded != final_evals[q % c]:
                _refuse("Evaluación final FRI no coincide")
            w //= 2


RANGE_K = int.from_bytes(b"VEKOPAD\x01", "big")


def range_air_constraint(x, t, m, bits):
    sel = 0
    for i in range(bits, m):
        sel = (sel + lagrange_basis_eval(x, m, i)) % P
    return (t * ((t - 1) % P) + t * (RANGE_K * sel % P)) % P


def boundary_constraint(m, v):
    return lambda x, t: lagrange_basis_eval(x, m, m - 1) * ((t - v) % P) % P


def range_constraint(m, bits):
    return lambda x, t: range_air_constraint(x, t, m, bits)


def air_verify(proof, d, query_count, constraint):
    """air_verify_boundary / air_verify_range with the constraint C(x, T(x)) given as a function."""
    n = proof["trace_len"]
    if n < 16 or n & (n - 1):
        _refuse("Longitud de traza AIR inválida")
    if proof["fri"]["domain_size"] != 4 * n:
        _refuse("Dominio FRI no coincide con traza AIR")
    if len(proof["openings"]) != query_count or len(proof["fri"]["queries"]) != query_count:
        _refuse("Cantidad de aperturas AIR inválida")
    fri_verify(proof["fri"], d, query_count)
    seed = hash512_tagged(AIR_QUOTIENT_TAG, proof["trace_root"])
    beta = reduce64(first_u64(hash512_tagged(FRI_TRANSCRIPT_TAG, seed + proof["quotient_root"])))
    w = root_of_unity(4 * n)
    for (tp, tn, tpp, tpn, qp, qn, qpp, qpn), steps in zip(proof["openings"], proof["fri"]["queries"]):
        i = steps[0][0]
        j = i + 2 * n
        opened = [(proof["trace_root"], i, tp, tpp), (proof["trace_root"], j, tn, tpn),
                  (proof["quotient_root"], i, qp, qpp), (proof["quotient_root"], j, qn, qpn)]
        for root, idx, value, sibs in opened:
            if not verify_fri_leaf_opening(root, 4 * n, idx, value, sibs):
                _refuse("Verificación Merkle de traza/cociente AIR fallida")
        if (tp + beta * qp) % P != steps[0][1] or (tn + beta * qn) % P != steps[0][2]:
            _refuse("Combinación lineal T(x)+beta*Q(x) inconsistente con FRI")
        x, y = pow(w, i, P), pow(w, j, P)
        if (constraint(x, tp) != (pow(x, n, P) - 1) * qp % P
                or constraint(y, tn) != (pow(y, n, P) - 1) * qn % P):
            _refuse("Identidad del polinomio cociente AIR C(x) = Q(x)*Z_H(x) fallida")


class DecodeError(Exception):
    pass


def _u32(data, pos):
    return struct.unpack_from("<I", data, pos)[0]


def _fe(data, pos):
    return reduce64(struct.unpack_from("<Q", data, pos)[0])


def decode_fri(data):
    """FriProof::decode with its truncation texts, checked where the format says."""
    if len(data) < 8:
        raise DecodeError("FriProof truncado")
    n, r = _u32(data, 0), _u32(data, 4)
    if len(data) < 12 + 64 * r:
        raise DecodeError("Raíces FriProof truncadas")
    roots = [data[8 + 64 * i:72 + 64 * i] for i in range(r)]
    pos = 8 + 64 * r
    c = _u32(data, pos)
    if len(data) < 8 + 64 * r + 4 + 8 * c + 4:
        raise DecodeError("Polinomio final FriProof truncado")
    pos += 4
    final_poly = [_fe(data, pos + 8 * i) for i in range(c)]
    pos += 8 * c
    m = _u32(data, pos)
    pos += 4
    queries = []
    for _ in range(m):
        if len(data) - pos < 4:
            raise DecodeError("Query FriProof truncada")
        s_count = _u32(data, pos)
        pos += 4
        steps = []
        for _ in range(s_count):
            if len(data) - pos < 24:
                raise DecodeError("Step FriProof truncado")
            index, value, paired, a = _u32(data, pos), _fe(data, pos + 4), _fe(data, pos + 12), _u32(data, pos + 20)
            if len(data) - pos < 24 + 64 * a + 4:
                raise DecodeError("proof_pos truncado")
            pos += 24
            proof_pos = [data[pos + 64 * i:pos + 64 * i + 64] for i in range(a)]
            pos += 64 * a
            b_count = _u32(data, pos)
            if len(data) - pos < 4 + 64 * b_count:
                raise DecodeError("proof_neg truncado")
            pos += 4
            proof_neg = [data[pos + 64 * i:pos + 64 * i + 64] for i in range(b_count)]
            pos += 64 * b_count
            steps.append((index, value, paired, proof_pos, proof_neg))
        queries.append(steps)
    return {"domain_size": n, "layer_roots": roots, "final_poly": final_poly, "queries": queries}


def _decode_hash_vec(data, pos):
    if len(data) - pos < 4:
        raise DecodeError("Vector de hashes truncado")
    c = _u32(data, pos)
    if len(data) - pos < 4 + 64 * c:
        raise DecodeError("Contenido de hashes truncado")
    pos += 4
    return [data[pos + 64 * i:pos + 64 * i + 64] for i in range(c)], pos + 64 * c


def decode_air(data):
    """AirQuotientProof::decode with its truncation texts."""
    if len(data) < 140:
        raise DecodeError("AirQuotientProof truncado")
    proof = {"trace_len": _u32(data, 0), "trace_root": data[4:68], "quotient_root": data[68:132]}
    k, pos = _u32(data, 132), 136
    openings = []
    for _ in range(k):
        if len(data) - pos < 16:
            raise DecodeError("AirQueryOpening truncado")
        tp, tn = _fe(data, pos), _fe(data, pos + 8)
        tpp, pos = _decode_hash_vec(data, pos + 16)
        tpn, pos = _decode_hash_vec(data, pos)
        if len(data) - pos < 16:
            raise DecodeError("AirQueryOpening Q truncado")
        qp, qn = _fe(data, pos), _fe(data, pos + 8)
        qpp, pos = _decode_hash_vec(data, pos + 16)
        qpn, pos = _decode_hash_vec(data, pos)
        openings.append((tp, tn, tpp, tpn, qp, qn, qpp, qpn))
    proof["openings"] = openings
    if len(data) - pos < 4:
        raise DecodeError("Longitud FRI faltante en AirQuotientProof")
    length = _u32(data, pos)
    pos += 4
    if len(data) - pos < length:
        raise DecodeError("FriProof truncado en AirQuotientProof")
    proof["fri"] = decode_fri(data[pos:pos + length])
    proof["fri_offset"] = pos
    return proof


def prefix_trace(n, weights):
    rows, acc = [], 0
    for i in range(n):
        if i < len(weights):
            acc = (acc + reduce64(weights[i])) % P
        rows.append(acc)
    return rows


def qc_proof_generate(weights, threshold):
    """StarkQcProof::generate: the AirQuotientProof over the prefix sums of the signers' weights."""
    total = sum(weights)
    assert total < 2**64
    if not (len(weights) == 0 and threshold == 0):
        assert len(weights) > 0 and total >= threshold, "Peso acumulado insuficiente para generar StarkQcProof"
    n = 16
    while n < len(weights):
        n *= 2
    partial, rows = 0, []
    for i in range(n):
        if i < len(weights):
            partial += weights[i]
        rows.append(partial % P)
    return air_prove(rows, 8, 24, n, total % P), total


RANGE_BINDING_TAG = b"VEKO-RANGE-STARK-AIR-V4"


def range_proof_bytes(commitment, bits, trace):
    """A RangeProof as a peer would send it: the range AIR over `trace`, bound to `commitment`."""
    m = bits if bits >= 16 else 16
    assert len(trace) == m
    proof = air_prove_constraint(trace, 8, 24, range_constraint(m, bits))
    binding = hash512_tagged(RANGE_BINDING_TAG, commitment + le32(bits) + proof["trace_root"])
    air = encode_air(proof)
    return le32(bits) + binding + le32(len(air)) + air


def range_trace(bits, value, pad):
    m = bits if bits >= 16 else 16
    return [(value >> i) & 1 for i in range(bits)] + [pad] * (m - bits)


def range_proof_verify_bytes(data, commitment):
    bits = struct.unpack("<I", data[:4])[0]
    binding = data[4:68]
    length = struct.unpack("<I", data[68:72])[0]
    proof = decode_air(data[72:72 + length])
    if bits not in (8, 16, 32, 64, 128):
        _refuse("Rango de bits fuera de límites")
    m = bits if bits >= 16 else 16
    if proof["trace_len"] != m:
        _refuse("Longitud de traza RangeProof inválida")
    if hash512_tagged(RANGE_BINDING_TAG, commitment + le32(bits) + proof["trace_root"]) != binding:
        _refuse("Vinculación de compromiso no coincide con RangeProof STARK")
    air_verify(proof, 8, 24, range_constraint(m, bits))


# Goldens written by the C++ prover (AirGolden in air_test.cpp): file, weights, trace length, final
# degree, query count. The trace is prefix_trace(n, weights), the selector size n, v its last row.
GOLDENS = [
    ("boundary_n16_d8_q24.bin", [5, 3, 2], 16, 8, 24),
    ("boundary_n16_d4_q12.bin", [1000, 2000, 0, 7], 16, 4, 12),
    ("boundary_n64_d8_q24.bin", [0xFFFFFFFFFFFFFFFF] * 33, 64, 8, 24),
]

# Proofs written by this script, that the C++ side must reproduce or accept (qc_proof_test.cpp and
# range/proof_test.cpp read them). Quorum-certificate proofs: file, weights, threshold; the file holds
# the encoded AirQuotientProof of StarkQcProof::generate.
QC_WEIGHTS_17 = [1_000_000 + 7919 * i for i in range(17)]
QC_REFERENCE = [
    ("qc_n32_17_signers.bin", QC_WEIGHTS_17, sum(QC_WEIGHTS_17) * 2 // 3 + 1),
    ("qc_n16_no_signers.bin", [], 0),
    ("qc_n16_weight_above_p.bin", [P - 1, 9, 5], P),
]

# Range proofs: file, commitment (64 bytes), bits, trace. Wire form of RangeProof.
RANGE_COMMITMENT = bytes(range(64))
RANGE_REFERENCE = [
    ("range_bits8_value200_zero_pad.bin", RANGE_COMMITMENT, 8, range_trace(8, 200, 0)),
    ("range_bits8_value77_k_pad.bin", RANGE_COMMITMENT, 8, range_trace(8, 77, (1 - RANGE_K) % P)),
    ("range_bits64_value.bin", RANGE_COMMITMENT, 64, range_trace(64, 0xFEDCBA9876543210, 0)),
]


def golden_bytes(weights, n, d, q):
    trace = prefix_trace(n, weights)
    return encode_air(air_prove(trace, d, q, n, trace[-1]))


def reference_files():
    """Every file this script writes, by name."""
    out = {}
    for name, weights, threshold in QC_REFERENCE:
        out[name] = encode_air(qc_proof_generate(weights, threshold)[0])
    for name, commitment, bits, trace in RANGE_REFERENCE:
        out[name] = range_proof_bytes(commitment, bits, trace)
    return out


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


def _first_difference(a, b):
    return next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))


def _refused(fn):
    try:
        fn()
    except ProofRefused as e:
        return str(e)
    return None


def check(directory):
    ok = True

    def report(name, mine, theirs):
        nonlocal ok
        if mine == theirs:
            print(f"{name}: {len(theirs)} bytes, identical")
            return True
        ok = False
        print(f"{name}: DIFFERS (reference {len(mine)} bytes, file {len(theirs)} bytes), "
              f"first difference at byte {_first_difference(mine, theirs)}")
        return False

    for name, weights, n, d, q in GOLDENS:
        with open(os.path.join(directory, name), "rb") as fh:
            golden = fh.read()
        report(name, golden_bytes(weights, n, d, q), golden)
        # The reference verifier accepts the golden, and refuses it for another public value.
        trace = prefix_trace(n, weights)
        proof = decode_air(golden)
        for v, want in ((trace[-1], None), ((trace[-1] + 1) % P,
                                            "Identidad del polinomio cociente AIR C(x) = Q(x)*Z_H(x) fallida")):
            got = _refused(lambda: air_verify(proof, d, q, boundary_constraint(n, v)))
            if got != want:
                ok = False
                print(f"{name}: reference verifier says {got!r} for v = {v}, expected {want!r}")
    for name, data in reference_files().items():
        with open(os.path.join(directory, name), "rb") as fh:
            report(name, data, fh.read())
    for name, weights, threshold in QC_REFERENCE:
        proof, total = qc_proof_generate(weights, threshold)
        got = _refused(lambda: air_verify(proof, 8, 24, boundary_constraint(proof["trace_len"], total % P)))
        if got is not None:
            ok = False
            print(f"{name}: reference verifier refuses it: {got}")
    for name, commitment, bits, trace in RANGE_REFERENCE:
        data = range_proof_bytes(commitment, bits, trace)
        for c, want in ((commitment, None), (bytes(64), "Vinculación de compromiso no coincide con RangeProof STARK")):
            got = _refused(lambda: range_proof_verify_bytes(data, c))
            if got != want:
                ok = False
                print(f"{name}: reference verifier says {got!r}, expected {want!r}")
    print("all match" if ok else "MISMATCH")
    return ok


# ---------------------------------------------------------------------------------------------
# Verifier cases: damaged goldens and what every verifier must answer
# ---------------------------------------------------------------------------------------------

CASES_FILE = "verifier_cases.txt"
IMPLEMENTER_TEXT = "*"  # a refusal whose wording the format leaves to each implementation


def _drop_last_step(p):
    p["fri"]["queries"][0] = p["fri"]["queries"][0][:-1]


def _no_layers(p):
    p["fri"]["layer_roots"] = []
    p["fri"]["queries"] = [[] for _ in p["fri"]["queries"]]


def _swap_first_queries(p):
    qs, os_ = p["fri"]["queries"], p["openings"]
    qs[0], qs[1] = qs[1], qs[0]
    os_[0], os_[1] = os_[1], os_[0]


# Changes made to a decoded proof (the C++ test makes the same ones by name); "v+1" verifies the
# untouched proof against the next public value.
MUTATIONS = {
    "none": lambda p: None,
    "v+1": lambda p: None,
    "drop_opening": lambda p: p["openings"].pop(),
    "drop_query": lambda p: p["fri"]["queries"].pop(),
    "drop_opening_and_query": lambda p: (p["openings"].pop(), p["fri"]["queries"].pop()),
    "drop_last_root": lambda p: p["fri"]["layer_roots"].pop(),
    "drop_last_step": _drop_last_step,
    "no_layers": _no_layers,
    "final_poly_plus_zero": lambda p: p["fri"]["final_poly"].append(0),
    "final_poly_minus_last": lambda p: p["fri"]["final_poly"].pop(),
    "final_poly_empty": lambda p: p["fri"]["final_poly"].clear(),
    "swap_first_queries": _swap_first_queries,
    "domain_size_x2": lambda p: p["fri"].update(domain_size=2 * p["fri"]["domain_size"]),
    "trace_len_x2": lambda p: p.update(trace_len=2 * p["trace_len"]),
}


def _verdict(data, d, q, v, mutation="none"):
    try:
        proof = decode_air(data)
    except DecodeError as e:
        return f"decode {e}"
    MUTATIONS[mutation](proof)
    if mutation == "v+1":
        v = (v + 1) % P
    n = proof["trace_len"]
    try:
        # The callers verify with the selector over the proof's own trace length.
        if n >= 16 and n & (n - 1) == 0:
            air_verify(proof, d, q, boundary_constraint(n, v))
        else:
            _refuse("Longitud de traza AIR inválida")
    except ProofRefused as e:
        text = str(e)
        return "verify " + (IMPLEMENTER_TEXT if text == "malformed FRI proof" else text)
    return "ok"


def _case_positions(golden, rng):
    """Byte offsets to damage: every count and header field, a sample of everything else."""
    proof = decode_air(golden)
    fri_at = proof["fri_offset"]
    r, c = len(proof["fri"]["layer_roots"]), len(proof["fri"]["final_poly"])
    picks = list(range(0, 4)) + list(range(132, 140)) + [4, 67, 68, 131]
    picks += list(range(fri_at - 4, fri_at + 8)) + [fri_at + 8, fri_at + 8 + 64 * r - 1]
    coeffs_at = fri_at + 8 + 64 * r
    picks += list(range(coeffs_at, coeffs_at + 4)) + [coeffs_at + 4, coeffs_at + 4 + 8 * c - 1]
    picks += list(range(coeffs_at + 4 + 8 * c, coeffs_at + 8 + 8 * c + 32))  # m, first query and step head
    picks += list(range(136, 136 + 24))  # first opening's values and first count
    picks += [rng.randrange(len(golden)) for _ in range(40)]
    return picks


def verifier_cases():
    import random
    rng = random.Random(1108)
    lines = []
    here = os.path.dirname(os.path.abspath(__file__))
    for name, weights, n, d, q in GOLDENS:
        with open(os.path.join(here, name), "rb") as fh:
            golden = fh.read()
        v = prefix_trace(n, weights)[-1]
        lines.append(f"{name} flip 0 0 {_verdict(golden, d, q, v)}")
        for pos in _case_positions(golden, rng):
            xor = rng.choice([0x01, 0x80, 0xFF, rng.randrange(1, 256)])
            damaged = bytearray(golden)
            damaged[pos] ^= xor
            lines.append(f"{name} flip {pos} {xor} {_verdict(bytes(damaged), d, q, v)}")
        for cut in (0, 139, 140, 200, len(golden) // 2, len(golden) - 1):
            lines.append(f"{name} cut {cut} 0 {_verdict(golden[:cut], d, q, v)}")
        lines.append(f"{name} append 0 0 {_verdict(golden + bytes(5), d, q, v)}")
        for mutation in MUTATIONS:
            lines.append(f"{name} {mutation} 0 0 {_verdict(golden, d, q, v, mutation)}")
    return lines


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    if len(argv) >= 2 and argv[1] == "--check":
        return 0 if check(here) else 1
    if len(argv) >= 2 and argv[1] == "--selftest":
        return 0 if selftest() else 1
    if len(argv) >= 3 and argv[1] == "--write":
        os.makedirs(argv[2], exist_ok=True)
        files = reference_files()
        for name, weights, n, d, q in GOLDENS:
            files[name] = golden_bytes(weights, n, d, q)
        for name, data in files.items():
            with open(os.path.join(argv[2], name), "wb") as fh:
                fh.write(data)
        return 0
    if len(argv) >= 2 and argv[1] == "--check-cases":
        with open(os.path.join(here, CASES_FILE), encoding="utf-8") as fh:
            stored = fh.read().splitlines()
        fresh = verifier_cases()
        for old, new in zip(stored, fresh):
            if old != new:
                print(f"case differs:\n  file:      {old}\n  reference: {new}")
                return 1
        if len(stored) != len(fresh):
            print(f"{len(stored)} cases stored, {len(fresh)} made")
            return 1
        print(f"{len(fresh)} verifier cases, identical")
        return 0
    if len(argv) >= 2 and argv[1] == "--write-cases":
        lines = verifier_cases()
        with open(os.path.join(here, CASES_FILE), "w", encoding="utf-8") as fh:
            fh.write("\n".join(lines) + "\n")
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

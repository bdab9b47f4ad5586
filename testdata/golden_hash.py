"""Hashing for the golden-value scripts under testdata/: BLAKE3 through the b3sum tool only, the
length-prefixed tagged hash and the Merkle tree with promoted odd nodes, written from their byte
layouts and independent of the node's code."""
import struct
import subprocess


def h512(data: bytes) -> bytes:
    """The first 64 bytes of BLAKE3's extendable output."""
    return subprocess.run(["b3sum", "--length", "64", "--no-names", "--raw"], input=data,
                          capture_output=True, check=True).stdout


def tagged(tag: str, data: bytes) -> bytes:
    t = tag.encode()
    return h512(struct.pack("<Q", len(t)) + t + data)


def merkle_root(leaves):
    level = list(leaves)
    while len(level) > 1:
        nxt = []
        for j in range(0, len(level), 2):
            if j + 1 < len(level):
                nxt.append(tagged("VEKO-MERKLE-NODE-V1", level[j] + level[j + 1]))
            else:
                nxt.append(tagged("VEKO-MERKLE-PROMOTED-NODE-V1", level[j]))
        level = nxt
    return level[0]

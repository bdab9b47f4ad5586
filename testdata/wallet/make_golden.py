#!/usr/bin/env python3
"""Golden values for the wallet tests, computed with b3sum (the BLAKE3 command-line tool) rather
than with the code under test. Run from anywhere; prints C++ constants to paste into the tests."""
import struct
import subprocess


def b3(data: bytes, length: int, key: bytes | None = None) -> bytes:
    args = ["b3sum", "--raw", "--length", str(length)]
    if key is None:
        return subprocess.run(args, input=data, capture_output=True, check=True).stdout
    # --keyed reads the key from stdin, so the data goes through a file.
    import tempfile
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        return subprocess.run(args + ["--keyed", f.name], input=key, capture_output=True, check=True).stdout


def tagged(tag: str, data: bytes) -> bytes:
    t = tag.encode()
    return b3(struct.pack("<Q", len(t)) + t + data, 64)


words = [w.strip() for w in open(__file__.rsplit("/", 1)[0] + "/wordlist.txt")]
assert len(words) == 256


def phrase(entropy: bytes) -> list[str]:
    return [words[b] for b in entropy] + [words[tagged("VEKO-MNEMONIC-CHECKSUM-V1", entropy)[0]]]


for name, ent in [("zeros", bytes(32)), ("ones", bytes([255]) * 32), ("counting", bytes(range(32)))]:
    p = phrase(ent)
    print(f"// {name}: checksum word {p[-1]!r}")
    seed = tagged("VEKO-MNEMONIC-MASTER-SEED-V1", " ".join(p).encode() + b"\x00")
    print(f"//   seed {seed.hex()}")

# Key stream and MAC with fixed keys.
stream_key, mac_key, nonce, scheme = bytes([1]) * 32, bytes([2]) * 32, bytes([3]) * 32, 3
secret = bytes(range(40))
public_key = b"clave-publica"
ks = b3(b"VEKO-WALLET-CIPHERSTREAM-V1" + bytes([scheme]) + nonce, len(secret), stream_key)
ct = bytes(a ^ b for a, b in zip(secret, ks))
mac = b3(b"VEKO-WALLET-MAC-V1" + bytes([scheme]) + nonce + public_key + ct, 64, mac_key)
print("// ciphertext", ct.hex())
print("// mac", mac.hex())

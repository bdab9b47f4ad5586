#!/usr/bin/env python3
# Writes utxo_set_v1.snapshot: a legacy (version 1) UTXO snapshot built from the byte layout alone,
# inside the checksummed envelope (64-byte BLAKE3 output of the payload, from b3sum, then the payload).
import struct, subprocess

records = [
    # tx_id, index, amount (u64), recipient, height, coinbase
    (bytes([0x01]) * 64, 0, 5_000_000_000, bytes([0xAA]) * 64, 7, 1),
    (bytes(range(64)), 3, 2**64 - 1, bytes([0xBB]) * 64, 12_345_678_901, 0),
    (bytes([0xFE]) * 64, 0xFFFFFFFF, 0, bytes([0xAA]) * 64, 0, 2),  # flag 2 is not a coinbase
]
payload = struct.pack('<I', len(records))
for tx_id, index, amount, recipient, height, cb in records:
    payload += tx_id + struct.pack('<IQ', index, amount) + recipient + struct.pack('<QB', height, cb)
payload += b'extra'  # ignored after the last record
digest = subprocess.run(['b3sum', '--no-names', '--length', '64', '-'], input=payload,
                        capture_output=True, check=True).stdout.split()[0]
open('utxo_set_v1.snapshot', 'wb').write(bytes.fromhex(digest.decode()) + payload)

#!/usr/bin/env python3
"""Computes the genesis block hash and state root from the published field layouts alone, with
b3sum as the only hash, to give the node's tests values that do not come from the node's code.

Input: the coinbase transaction identifier (given). Output: recipient, state root, genesis hash."""
import struct
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from golden_hash import h512, tagged  # noqa: E402

COINBASE_TX_ID = bytes.fromhex(
    "d005edf76dd8bb73ce244271f72cf8d30c72801d177f7f809f7371d477f36a3c"
    "68c06e7f856bbd5e20de67eac6d29b19b5c9cfe5b99feeee7fa994b763ce3316")


recipient = h512(b"veko_genesis_brenmar_cluster")

# UTXO leaf preimage: tx_id, index u32, amount u128, recipient, height u64, is_coinbase, no commitment.
leaf = COINBASE_TX_ID + struct.pack("<I", 0) + (0).to_bytes(16, "little") + recipient + struct.pack("<Q", 0) + b"\x01\x00"
assert len(leaf) == 158
state_root = tagged("VEKO-STATE-COMMITMENT-V1", leaf)  # one leaf, empty shielded pool: the leaf is the root

# One transaction: the Merkle root is its identifier.
tx_root = COINBASE_TX_ID

# Genesis certificate: zero block hash, view 0, height 0.
vote_digest = tagged("VEKO-BFT-VOTE-V1", bytes(64) + struct.pack("<QQ", 0, 0))

preimage = (bytes(64) + struct.pack("<QQ", 0, 0) + tx_root + state_root + struct.pack("<Q", 1792533600) + recipient
            + vote_digest)
assert len(preimage) == 344
genesis = tagged("VEKO-BLOCK-HEADER-V1", preimage)

print("recipient ", recipient.hex())
print("state_root", state_root.hex())
print("genesis   ", genesis.hex())

#pragma once
// Test support for the wire codec: the transaction, coinbase and block of the ledger goldens, and the
// messages whose payloads testdata/network/message_golden.py lays out.

#include <map>
#include <string>
#include <string_view>

#include "consensus-types/block.hpp"
#include "crypto-hash/hash512.hpp"
#include "network/message/message.hpp"
#include "tx/transaction.hpp"

namespace veko::test_support {

struct WireFixtures {
  Transaction tx;        // every optional field, key back-references
  Transaction coinbase;  // height 7
  Block block;           // coinbase and tx, justified by a two-signature certificate
  Bytes tx_wire;
  Bytes coinbase_wire;
  Bytes block_record;
};

// Decoded once from testdata/tx/digest_golden.txt.
const WireFixtures& wire_fixtures();

inline Hash512 h512_of(std::string_view text) { return hash512(as_bytes(text)); }

// The messages of testdata/network/message_golden.txt, by record name (22 kinds, one twice).
std::map<std::string, NetworkMessage> golden_messages();

}  // namespace veko::test_support

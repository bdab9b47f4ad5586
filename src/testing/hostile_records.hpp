#pragma once
// Records a hostile peer would send to make decoding expensive: transactions whose inputs all take
// input 0's long key (back-references or the input-0 fill cost 83 bytes per input on the wire,
// whatever the key's length), and block records full of them whose first transaction is not a
// coinbase, so that the block is refused only once everything is decoded.

#include <cstddef>

#include "common/bytes.hpp"
#include "tx/transaction.hpp"

namespace veko::testing {

// The largest key the decoder accepts on input 0 when `inputs` inputs in a transaction of about
// that many minimal inputs share it: the 64x key-expansion backstop is what binds.
std::size_t max_shared_key_len(std::size_t inputs);

// A regular transaction of `inputs` inputs: input 0 carries a `key_len`-byte key, every later input
// takes it through a back-reference to input 0 (`fill` false) or through an empty key field that
// input 0's key fills (`fill` true). One transparent output. Its length is 83 * inputs + key_len + 106.
Bytes key_amplified_tx(std::size_t inputs, std::size_t key_len, bool fill = false);

// The longest such transaction (with the largest accepted key) not longer than `target_len` bytes.
Bytes key_amplified_tx_within(std::size_t target_len, bool fill = false);

// A block record of at most `target_len` bytes: the genesis-style header, then transactions of
// 20,000 back-referenced inputs each while they fit and one shorter one filling the rest.
Bytes key_amplified_block(std::size_t target_len);

// A regular transaction of one input and `outputs` smallest transparent outputs (85 bytes each).
Bytes many_outputs_tx(std::size_t outputs);

// A block record of `count` smallest decodable transactions (one input, one output, 189 bytes),
// the first of them not a coinbase.
Bytes smallest_tx_block(std::size_t count);

// Other byte forms of one transaction that the decoder accepts as the same value: the lenient
// places of the wire form. Written by an encoder of its own (not Transaction::to_bytes), so tests
// can compare the system's canonical encoding with them.
struct TxEncoding {
  bool full_keys = false;             // every non-empty key in full, never a back-reference
  bool zero_key_fill = false;         // later inputs carrying input 0's key write key length 0
  std::size_t range_proof_pad = 0;    // bytes after the AIR proof inside each range-proof blob
  std::size_t excess_pad = 0;         // bytes after the AIR proof inside the balance-proof blob
  std::size_t air_pad = 0;            // bytes after the FRI proof inside every AIR proof
  std::size_t fri_pad = 0;            // bytes after the last query inside every FRI proof
  bool unreduced_coefficient = false;  // every zero FRI final coefficient written as p
};
Bytes encode_transaction_as(const Transaction& tx, const TxEncoding& how);

}  // namespace veko::testing

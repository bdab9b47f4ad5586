#pragma once
// Records a hostile peer would send to make decoding expensive: transactions whose inputs all take
// input 0's long key (back-references or the input-0 fill cost 83 bytes per input on the wire,
// whatever the key's length), and block records full of them whose first transaction is not a
// coinbase, so that the block is refused only once everything is decoded.

#include <cstddef>

#include "common/bytes.hpp"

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

}  // namespace veko::testing

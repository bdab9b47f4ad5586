#pragma once
// The pool's dust policy: an output worth less than what spending it costs in fees at the pool's
// lowest fee rate is refused. Such an output is a loss to whoever owns it, and a stranger can pay
// any address thousands of them for little. It is a rule of the pool only (what it admits and
// relays); blocks stay valid with any positive amount, so a proposer may still put dust on chain,
// and nothing downstream (the address index, the wallet) relies on there being none.

#include <cstdint>
#include <expected>

#include "common/u128.hpp"
#include "mempool/mempool_error.hpp"
#include "tx/transaction.hpp"

namespace veko {

// The fewest bytes a transparent input that spends an output adds to a transaction: its fixed
// fields (outpoint 68, signature length 4, key field 4 when the key is a back-reference to an
// earlier input's, sequence 4, three absent optionals 3: 83 bytes) and the shortest signature any
// key makes, a Falcon-1024 one (header 1, nonce 40, and at least 9 bits for each of its 1,024
// coefficients: 1,193 bytes). Cheaper spends do not exist, so an output below its cost at the
// pool's rate is dust whatever the key behind the address.
inline constexpr std::uint64_t kCheapestSpendBytes = 1'276;

// The least amount an output must carry at a pool whose lowest fee rate (base units per byte) is
// `min_fee_rate`: the fee of the cheapest spend of it. Saturates at 2^128 - 1.
constexpr u128 dust_threshold(u128 min_fee_rate) {
  return min_fee_rate > kU128Max / kCheapestSpendBytes ? kU128Max : min_fee_rate * kCheapestSpendBytes;
}

// Refuses the first output (in output order) whose amount is in the clear and below
// dust_threshold(min_fee_rate). Outputs whose amount nobody sees (0, behind a commitment), fee
// outputs (no recipient) and payments to the staking reserve or unbond-signal address (a deposit,
// whose top-ups have no minimum, and a signal, of any amount; neither is ever spent by a wallet)
// are not judged. Reads only the outputs: no state, no hashing.
[[nodiscard]] std::expected<void, MempoolError> check_dust(const Transaction& tx, u128 min_fee_rate);

}  // namespace veko

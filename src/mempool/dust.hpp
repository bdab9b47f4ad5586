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

// The least weight spending an output adds to a transaction, as Transaction::weight counts it (the
// unit of block room and of fees): one more transparent input whose key is a back-reference to an
// earlier input's (outpoint 68 bytes, signature length 4, key field 4, sequence 4, three absent
// optionals 3) with its signature counted at the longest its key's scheme makes, for the scheme
// whose longest signature is the shortest, Falcon-1024: 2,131. A spend weighs no less whatever the
// key behind the address, so an output below its fee at the pool's rate is dust for everyone.
// Measured once on transactions built for it, so it follows the weight rules wherever they go.
std::uint64_t cheapest_spend_weight();

// The least amount an output must carry at a pool whose lowest fee rate (base units per byte) is
// `min_fee_rate`: the fee of the cheapest spend of it. Saturates at 2^128 - 1.
u128 dust_threshold(u128 min_fee_rate);

// Refuses the first output (in output order) whose amount is in the clear and below
// dust_threshold(min_fee_rate). Outputs whose amount nobody sees (0, behind a commitment), fee
// outputs (no recipient) and payments to the staking reserve or unbond-signal address (a deposit,
// whose top-ups have no minimum, and a signal, of any amount; neither is ever spent by a wallet)
// are not judged. Reads only the outputs: no state, no hashing.
[[nodiscard]] std::expected<void, MempoolError> check_dust(const Transaction& tx, u128 min_fee_rate);

}  // namespace veko

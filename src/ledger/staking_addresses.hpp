#pragma once
// The two addresses whose outputs move stake. The ledger knows them because a payment to either must
// name its owner through committed data: the staking step credits or unbonds the key of the first
// input, and only a transparent first input ties that key (its hash is the address of the output it
// spends, which the identifier names). A confidential input's key is tied to nothing, so anyone who
// relays such a transaction could put their own key there and take the stake.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/u128.hpp"
#include "crypto-hash/hash512.hpp"
#include "tx/transaction.hpp"

namespace veko {

// tagged("VEKO-STAKING-RESERVE-V1", "staking_reserve_vault"): a transparent output paid here deposits
// stake for the spender's key.
Hash512 staking_reserve_address();
// tagged("VEKO-STAKING-UNBOND-V1", "staking_unbond_signal"): an output paid here asks for the
// spender's stake back.
Hash512 staking_unbond_address();

// Whether `tx` pays either address with a first input whose key nothing binds (a confidential one).
bool pays_staking_from_unbound_key(const Transaction& tx);

// One output the staking step acts on: a deposit of `amount`, or an unbond signal (whatever it
// carries).
struct StakePayment {
  enum class Kind : std::uint8_t { kDeposit, kUnbond };
  Kind kind = Kind::kDeposit;
  u128 amount = 0;
  bool operator==(const StakePayment&) const = default;
};

// What a transaction asks of the staking step, read as that step reads a committed block: for the
// key of its first input, each transparent output to the reserve with a non-zero amount is a
// deposit and each transparent output to the unbond address a signal, in output order.
struct StakePayments {
  ByteSpan public_key;  // the first input's, a view into the transaction
  std::vector<StakePayment> payments;
  bool unbonds() const;
};

// Nothing when the step takes nothing from `tx`: a coinbase, a confidential first input, a first
// input without a key, or no output it acts on. Reads only the outputs: no state, no hashing.
std::optional<StakePayments> stake_payments(const Transaction& tx);

// The staking rules' verdict on payments of one key taken in order, as the committed staking pool
// would take them were they next in a block (each after the ones before it): nothing, or the text
// of the refusal of the first one refused. The pool offers it (staking/staking_pool.hpp); the
// mempool asks it, so that no payment the step would refuse, and whose coins it would leave at the
// reserve for nothing, is admitted.
using StakeRules = std::function<std::expected<void, std::string>(ByteSpan public_key,
                                                                  std::span<const StakePayment> payments)>;

}  // namespace veko

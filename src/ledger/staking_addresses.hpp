#pragma once
// The two addresses whose outputs move stake. The ledger knows them because a payment to either must
// name its owner through committed data: the staking step credits or unbonds the key of the first
// input, and only a transparent first input ties that key (its hash is the address of the output it
// spends, which the identifier names). A confidential input's key is tied to nothing, so anyone who
// relays such a transaction could put their own key there and take the stake.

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

}  // namespace veko

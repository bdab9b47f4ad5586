#include "ledger/staking_addresses.hpp"

#include <algorithm>

namespace veko {

Hash512 staking_reserve_address() {
  static const Hash512 address = hash512_tagged("VEKO-STAKING-RESERVE-V1", as_bytes("staking_reserve_vault"));
  return address;
}

Hash512 staking_unbond_address() {
  static const Hash512 address = hash512_tagged("VEKO-STAKING-UNBOND-V1", as_bytes("staking_unbond_signal"));
  return address;
}

bool pays_staking_from_unbound_key(const Transaction& tx) {
  if (!tx.inputs().front().nullifier) return false;
  const Hash512 reserve = staking_reserve_address();
  const Hash512 unbond = staking_unbond_address();
  return std::ranges::any_of(tx.outputs(),
                             [&](const TxOutput& o) { return o.recipient == reserve || o.recipient == unbond; });
}

}  // namespace veko

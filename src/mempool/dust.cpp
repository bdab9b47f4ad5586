#include "mempool/dust.hpp"

#include "ledger/staking_addresses.hpp"
#include "ledger/utxo_state.hpp"

namespace veko {

std::expected<void, MempoolError> check_dust(const Transaction& tx, u128 min_fee_rate) {
  const u128 least = dust_threshold(min_fee_rate);
  const auto& outputs = tx.outputs();
  for (std::uint32_t i = 0; i < outputs.size(); ++i) {
    const TxOutput& o = outputs[i];
    const u128 amount = o.amount.brenmar;
    if (amount == 0 || amount >= least || is_fee_output(o)) continue;
    if (o.recipient == staking_reserve_address() || o.recipient == staking_unbond_address()) continue;
    return std::unexpected(MempoolError::dust(i, amount, least));
  }
  return {};
}

}  // namespace veko

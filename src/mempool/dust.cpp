#include "mempool/dust.hpp"

#include <algorithm>
#include <cstdlib>

#include "crypto-pqc/pqc_keys.hpp"
#include "ledger/staking_addresses.hpp"
#include "ledger/utxo_state.hpp"

namespace veko {

namespace {

// The weight one more input with a key of `key_length` bytes adds: a transaction of two inputs sharing one
// key against the same transaction with the first input alone.
std::uint64_t added_input_weight(std::size_t key_length) {
  TxInput in;
  in.public_key = SharedBytes(Bytes(key_length, 0));
  TxInput again = in;
  again.output_index = 1;
  TxOutput out;
  out.amount = Amount(1);
  out.recipient = Hash512{};
  out.recipient.bytes[0] = 1;
  const auto one = Transaction::create_transparent(1, {in}, {out}, 0);
  const auto two = Transaction::create_transparent(1, {in, again}, {out}, 0);
  // Both are well formed by construction; a refusal would leave no spend to weigh.
  if (!one || !two) std::abort();
  return two->weight() - one->weight();
}

}  // namespace

std::uint64_t cheapest_spend_weight() {
  static const std::uint64_t weight = std::min({added_input_weight(kMlDsa87PublicKeyBytes),
                                                added_input_weight(kFalcon1024PublicKeyBytes),
                                                added_input_weight(kHybridPublicKeyBytes)});
  return weight;
}

u128 dust_threshold(u128 min_fee_rate) {
  const std::uint64_t weight = cheapest_spend_weight();
  return min_fee_rate > kU128Max / weight ? kU128Max : min_fee_rate * weight;
}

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

// decode_utxo_snapshot on a hostile payload (a damaged file, or a peer's state-sync answer). The
// decoded state written again as version 2 decodes to a state with the same root and the same
// covered height and the same containers: every output with all its fields, and the owner index.
// (The nullifiers and spent leaf indices follow their hash sets' iteration order, so the bytes
// themselves are not a fixed point; only the value is.)
#include "fuzz_check.hpp"
#include "storage/utxo_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  auto decoded = decode_utxo_snapshot(fuzz::input(data, size));
  if (!decoded) return 0;
  const std::uint64_t covered = decoded->covered_height.value_or(0);
  const Bytes canonical = encode_utxo_snapshot(decoded->state, covered);
  auto again = decode_utxo_snapshot(canonical);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->covered_height == covered);
  FUZZ_CHECK(again->state.state_root() == decoded->state.state_root());
  FUZZ_CHECK(again->state.utxos == decoded->state.utxos);
  // Each owner's index: the same outputs in the same order, and the same balance.
  for (const auto& [outpoint, stored] : decoded->state.utxos) {
    const Hash512& owner = stored.recipient();
    FUZZ_CHECK(again->state.utxos_of(owner, 64) == decoded->state.utxos_of(owner, 64));
    FUZZ_CHECK(again->state.balance_of(owner) == decoded->state.balance_of(owner));
  }
  FUZZ_CHECK(again->state.spent_nullifiers == decoded->state.spent_nullifiers);
  FUZZ_CHECK(again->state.spent_leaf_indices == decoded->state.spent_leaf_indices);
  FUZZ_CHECK(again->state.leaf_commitments == decoded->state.leaf_commitments);
  FUZZ_CHECK(again->state.accumulator.leaves() == decoded->state.accumulator.leaves());
  FUZZ_CHECK(again->state.accumulator.root() == decoded->state.accumulator.root());
  return 0;
}

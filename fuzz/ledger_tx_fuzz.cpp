// A hostile transaction against a ledger state that holds spendable outputs of real keys (so the
// seeds, signed by the corpus generator, reach every check). Validation and application must agree
// (same verdict, same fee), and an application that fails must leave the state exactly as it was.
#include "fixtures.hpp"
#include "fuzz_check.hpp"
#include "testing/ledger_fixtures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  auto decoded = Transaction::from_bytes(fuzz::input(data, size));
  if (!decoded) return 0;
  const Transaction& tx = decoded->first;
  const UtxoState& base = fuzz::fuzz_ledger().state;

  auto validated = base.validate_transaction(tx, fuzz::kLedgerHeight);
  UtxoState state = base;
  auto applied = state.apply_transaction(tx, fuzz::kLedgerHeight);
  FUZZ_CHECK(validated.has_value() == applied.has_value());
  if (!applied) {
    FUZZ_CHECK(testing::same_state(state, base));
    return 0;
  }
  FUZZ_CHECK(*validated == *applied);
  // Every transparent output it spent is gone, and spending it again is refused.
  for (const TxInput& in : tx.inputs()) {
    if (!in.nullifier) FUZZ_CHECK(!state.get_utxo(in.outpoint()).has_value());
  }
  UtxoState twice = state;
  FUZZ_CHECK(!twice.apply_transaction(tx, fuzz::kLedgerHeight).has_value());
  FUZZ_CHECK(testing::same_state(twice, state));
  return 0;
}

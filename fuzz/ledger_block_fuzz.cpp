// A hostile block record against a ledger state: a block that decodes but is refused must leave
// the state exactly as it was; one that applies gives the same state every time.
#include "consensus-types/block_records.hpp"
#include "fixtures.hpp"
#include "fuzz_check.hpp"
#include "monetary/emission.hpp"
#include "testing/ledger_fixtures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  auto block = decode_block(fuzz::input(data, size));
  if (!block) return 0;
  const UtxoState& base = fuzz::fuzz_ledger().state;
  const std::vector<Transaction> others(block->regular_transactions().begin(), block->regular_transactions().end());
  const std::uint64_t height = block->header().height;

  UtxoState state = base;
  auto applied = state.apply_block(block->coinbase(), others, height, kEmissionHorizon);
  if (!applied) {
    FUZZ_CHECK(testing::same_state(state, base));
    return 0;
  }
  UtxoState again = base;
  auto second = again.apply_block(block->coinbase(), others, height, kEmissionHorizon);
  FUZZ_CHECK(second.has_value() && *second == *applied);
  FUZZ_CHECK(again.state_root() == state.state_root());
  return 0;
}

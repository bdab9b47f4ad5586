// The veko_getUtxos reply as `wallet send` reads it from a node: never a crash, never more entries
// kept than one transfer signs, and every kept entry one the body could name.
#include <string_view>

#include "fuzz_check.hpp"
#include "node/cli/wallet_send_cmd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  const std::string_view body = fuzz::as_text(fuzz::input(data, size));
  const auto kept = parse_utxo_list(body);
  FUZZ_CHECK(kept.size() <= kMaxUtxosRead);
  // The smallest element the reader keeps, {"tx_id":"<128 hex>","index":0,"amount":0}, takes
  // more than 150 bytes.
  FUZZ_CHECK(kept.size() <= body.size() / 150);
  return 0;
}

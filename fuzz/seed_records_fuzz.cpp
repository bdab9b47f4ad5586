// The readers of the seed directory's replies: the strict record readers, the chunked-body decoder
// and the whole reply reader. None may crash; a decoded chunked body is never longer than its input
// and the lists a record keeps stay within their cap.
#include "fuzz_check.hpp"
#include "node/cluster/discovery/discovery_http.hpp"
#include "node/cluster/discovery/discovery_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  const std::string_view text = fuzz::as_text(fuzz::input(data, size));

  if (auto payload = read_discovery_payload(text)) {
    if (payload->peers) FUZZ_CHECK(payload->peers->size() <= kSeedMaxListEntries);
    if (payload->validators) FUZZ_CHECK(payload->validators->size() <= kSeedMaxListEntries);
  }
  if (auto txs = read_discovery_tx_payload(text)) {
    if (txs->transactions) FUZZ_CHECK(txs->transactions->size() <= kSeedMaxListEntries);
  }
  if (auto list = read_string_array(text)) FUZZ_CHECK(list->size() <= kSeedMaxListEntries);

  FUZZ_CHECK(decode_chunked_body(text).size() <= text.size());
  (void)is_chunked_response(text);
  auto reply = read_seed_reply(text, "http://seed.example/peers");
  (void)reply;
  return 0;
}

// decode_chain_meta on a hostile payload. Bytes after the certificate are ignored, so the
// re-encoding is exactly the front of the input.
#include "fuzz_check.hpp"
#include "storage/chain_meta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  const ByteSpan in = fuzz::input(data, size);
  auto meta = decode_chain_meta(in);
  if (!meta) return 0;
  const Bytes canonical = encode_chain_meta(*meta);
  FUZZ_CHECK(canonical.size() <= in.size() && std::equal(canonical.begin(), canonical.end(), in.begin()));
  auto again = decode_chain_meta(canonical);
  FUZZ_CHECK(again.has_value() && *again == *meta);
  return 0;
}

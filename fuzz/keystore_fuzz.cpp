// decode_keystore on a hostile wallet payload. The payload has no lenient field, so a decoded
// keystore re-encodes to the input itself.
#include "fuzz_check.hpp"
#include "wallet/keystore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  const ByteSpan in = fuzz::input(data, size);
  auto ks = decode_keystore(in);
  if (!ks) return 0;
  const Bytes canonical = encode_keystore(*ks);
  FUZZ_CHECK(canonical.size() == in.size() && std::equal(canonical.begin(), canonical.end(), in.begin()));
  auto again = decode_keystore(canonical);
  FUZZ_CHECK(again.has_value() && *again == *ks);
  return 0;
}

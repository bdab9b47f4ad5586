// Hexadecimal text (RPC bodies, config, the operator): accepted text decodes to bytes whose
// lower-case encoding decodes to the same bytes; any bytes encode to text that decodes to them.
#include "common/hex.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  const ByteSpan in = fuzz::input(data, size);
  if (auto bytes = hex_decode(fuzz::as_text(in))) {
    const std::string text = hex_encode(*bytes);
    FUZZ_CHECK(text.size() == 2 * bytes->size());
    auto again = hex_decode(text);
    FUZZ_CHECK(again.has_value() && *again == *bytes);
  }
  auto raw = hex_decode(hex_encode(in));
  FUZZ_CHECK(raw.has_value() && raw->size() == in.size() && std::equal(raw->begin(), raw->end(), in.begin()));
  return 0;
}

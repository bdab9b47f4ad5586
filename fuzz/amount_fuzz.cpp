// Amount text: an accepted amount prints as text that reads back as the same amount; and any
// 128-bit count (the first 16 bytes) prints as text that reads back as itself.
#include "fuzz_check.hpp"
#include "types/amount.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  const ByteSpan in = fuzz::input(data, size);
  if (auto amount = parse_amount(fuzz::as_text(in))) {
    auto again = parse_amount(amount->to_string());
    FUZZ_CHECK(again.has_value() && *again == *amount);
  }
  fuzz::Splitter s(in);
  const u128 lo = s.u64(), hi = s.u64();
  const Amount count(lo | hi << 64);
  auto back = parse_amount(count.to_string());
  FUZZ_CHECK(back.has_value() && *back == count);
  return 0;
}

// decode_safety_state on a hostile payload: decode, re-encode, decode gives the same record.
#include "fuzz_check.hpp"
#include "storage/safety_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  auto state = decode_safety_state(fuzz::input(data, size));
  if (!state) return 0;
  const Bytes canonical = encode_safety_state(*state);
  auto again = decode_safety_state(canonical);
  FUZZ_CHECK(again.has_value() && *again == *state);
  FUZZ_CHECK(encode_safety_state(*again) == canonical);
  return 0;
}

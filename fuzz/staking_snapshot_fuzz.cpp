// decode_staking_snapshot on a hostile payload: decode, re-encode, decode gives the same record.
#include "fuzz_check.hpp"
#include "storage/staking_snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  auto snapshot = decode_staking_snapshot(fuzz::input(data, size));
  if (!snapshot) return 0;
  const Bytes canonical = encode_staking_snapshot(*snapshot);
  auto again = decode_staking_snapshot(canonical);
  FUZZ_CHECK(again.has_value() && *again == *snapshot);
  FUZZ_CHECK(encode_staking_snapshot(*again) == canonical);
  return 0;
}

// decode_block_header on hostile bytes. The header form has no lenient field, so the consumed
// bytes are exactly the re-encoding.
#include "consensus-types/block_records.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  const ByteSpan in = fuzz::input(data, size);
  auto decoded = decode_block_header(in);
  if (!decoded) return 0;
  const auto& [header, consumed] = *decoded;
  FUZZ_CHECK(consumed <= in.size());
  const Bytes canonical = encode_block_header(header);
  FUZZ_CHECK(canonical.size() == consumed);
  FUZZ_CHECK(std::equal(canonical.begin(), canonical.end(), in.begin()));
  auto again = decode_block_header(canonical);
  FUZZ_CHECK(again.has_value() && again->first == header && again->second == consumed);
  return 0;
}

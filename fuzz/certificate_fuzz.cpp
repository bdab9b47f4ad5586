// decode_qc on hostile bytes, then verify_qc against a three-member committee of real keys. The
// record must be exactly one certificate, so a decoded one re-encodes to the input itself.
#include "consensus-types/qc.hpp"
#include "consensus-types/records.hpp"
#include "fixtures.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  const ByteSpan in = fuzz::input(data, size);
  auto qc = decode_qc(in);
  if (!qc) return 0;
  const Bytes canonical = encode_qc(*qc);
  FUZZ_CHECK(canonical.size() == in.size() && std::equal(canonical.begin(), canonical.end(), in.begin()));
  auto again = decode_qc(canonical);
  FUZZ_CHECK(again.has_value() && *again == *qc);
  // The outcome is whatever it is; it must only never crash, hang or leak.
  (void)verify_qc(*qc, fuzz::fuzz_committee());
  return 0;
}

// Input: u8 input count (at most 8), the input commitments, u8 output count (at most 8), the output
// commitments, a u128 public value (two u64), a length-prefixed message, then an ExcessSignature
// encoding. Decode, canonical round trip, verify.
#include <vector>

#include "crypto-zk/range/proof.hpp"
#include "fuzz_check.hpp"

namespace {

std::vector<veko::Commitment> commitments(veko::fuzz::Splitter& in) {
  std::vector<veko::Commitment> out(in.u8() % 9);
  for (veko::Commitment& c : out) {
    const veko::ByteSpan b = in.take(64);
    std::copy(b.begin(), b.end(), c.bytes.begin());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  fuzz::Splitter in(fuzz::input(data, size));
  const std::vector<Commitment> ins = commitments(in);
  const std::vector<Commitment> outs = commitments(in);
  const u128 lo = in.u64(), hi = in.u64();
  const u128 value = lo | hi << 64;
  const ByteSpan message = in.piece();
  auto sig = ExcessSignature::decode(in.rest());
  if (!sig) return 0;
  const Bytes canonical = sig->encode();
  auto again = ExcessSignature::decode(canonical);
  FUZZ_CHECK(again.has_value() && *again == *sig);
  FUZZ_CHECK(again->encode() == canonical);
  auto verdict = sig->verify(ins, outs, value, message);
  FUZZ_CHECK(verdict.has_value() || verdict.error().kind() == ZkError::Kind::kBalanceMismatch);
  return 0;
}

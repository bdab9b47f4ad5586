// decode_accounts_snapshot on a hostile payload, and the single-account entry file (AccountEntry,
// bytes after the 32nd ignored) on the same bytes.
#include "fuzz_check.hpp"
#include "storage/account_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  const ByteSpan in = fuzz::input(data, size);
  if (auto entry = AccountEntry::decode(in)) {
    const auto canonical = entry->encode();
    FUZZ_CHECK(in.size() >= canonical.size() && std::equal(canonical.begin(), canonical.end(), in.begin()));
  }
  auto accounts = decode_accounts_snapshot(in);
  if (!accounts) return 0;
  const Bytes canonical = encode_accounts_snapshot(*accounts);
  auto again = decode_accounts_snapshot(canonical);
  FUZZ_CHECK(again.has_value() && *again == *accounts);
  FUZZ_CHECK(encode_accounts_snapshot(*again) == canonical);
  return 0;
}

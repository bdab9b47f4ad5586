// Address text (hexadecimal or bech32m) from the operator, a config file or an RPC body. An
// accepted address written as hexadecimal reads back as the same address.
#include "crypto-hash/address.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  const std::string_view text = fuzz::as_text(fuzz::input(data, size));
  (void)bech32m_decode(text);
  auto address = parse_address(text);
  if (!address) return 0;
  const std::string hex = address->to_hex();
  auto again = parse_address(hex);
  FUZZ_CHECK(again.has_value() && *again == *address);
  auto prefixed = parse_address("0x" + hex);
  FUZZ_CHECK(prefixed.has_value() && *prefixed == *address);
  return 0;
}

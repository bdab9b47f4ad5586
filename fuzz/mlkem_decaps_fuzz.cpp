// Input: a length-prefixed decapsulation key, then the ciphertext, as a peer's key-exchange frame
// and a damaged key file would present them. Decapsulation either refuses the lengths or the key's
// embedded hash, or yields a secret (the implicit-rejection one for an altered ciphertext), and it
// is deterministic. The encapsulation key inside a decapsulation key goes through its own check.
#include "crypto-pqc/mlkem/mlkem.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  fuzz::Splitter in(fuzz::input(data, size));
  const ByteSpan decaps_key = in.piece();
  const ByteSpan ciphertext = in.rest();
  auto secret = mlkem_decaps(decaps_key, ciphertext);
  if (secret) {
    auto again = mlkem_decaps(decaps_key, ciphertext);
    FUZZ_CHECK(again.has_value() && again->bytes == secret->bytes);
  }
  if (decaps_key.size() == kMlKemDecapsKeySize) {
    (void)mlkem_check_encaps_key(decaps_key.subspan(1536, kMlKemEncapsKeySize));
  }
  return 0;
}

// Transaction::from_bytes on hostile bytes. A decoded transaction re-encodes to its canonical form,
// which decodes back to the same value with every byte consumed and re-encodes to itself; the
// bytes after the consumed count are never looked at. An output without rare fields holds no block
// for them.
#include "fuzz_check.hpp"
#include "tx/transaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  const ByteSpan in = fuzz::input(data, size);
  auto decoded = Transaction::from_bytes(in);
  if (!decoded) return 0;
  const auto& [tx, consumed] = *decoded;
  FUZZ_CHECK(consumed <= in.size());

  // An output keeps a block of rare fields exactly when it carries one.
  for (const TxOutput& o : tx.outputs()) {
    FUZZ_CHECK(o.is_plain() == !(o.commitment() || o.range_proof() || o.kem_ciphertext() || o.pqc_commitment() ||
                                 o.encrypted_payload()));
  }

  const Bytes canonical = tx.to_bytes();
  FUZZ_CHECK(tx.encoded_len() == canonical.size());
  auto again = Transaction::from_bytes(canonical);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->second == canonical.size());
  FUZZ_CHECK(again->first == tx);
  FUZZ_CHECK(again->first.to_bytes() == canonical);
  FUZZ_CHECK(tx_id(again->first) == tx_id(tx));

  auto prefix = Transaction::from_bytes(in.first(consumed));
  FUZZ_CHECK(prefix.has_value() && prefix->second == consumed && prefix->first == tx);
  return 0;
}

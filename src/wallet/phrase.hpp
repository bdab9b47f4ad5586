#pragma once
// The recovery phrase: 32 entropy bytes written as 32 Spanish words plus one checksum word. The
// master seed is derived from the words' text, so a phrase typed in any letter case or spacing
// gives the same keys.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/secure.hpp"
#include "wallet/wallet_error.hpp"

namespace veko {

inline constexpr std::size_t kPhraseEntropyBytes = 32;
inline constexpr std::size_t kPhraseWords = 33;

// Indexed by byte value. Not alphabetical in places (95 "calor", 96 "calle"): the order is the
// format.
extern const std::array<std::string_view, 256> RECOVERY_WORDLIST;

// Each word is wiped when released.
using PhraseWords = std::vector<SecureString>;
using MasterSeed = SecretArray<64>;

PhraseWords entropy_to_phrase(const ByteArray<kPhraseEntropyBytes>& entropy);

// Splits at every Unicode white-space character and lower-cases ASCII A-Z only.
PhraseWords split_phrase_words(std::string_view text);

// 33 known words whose last one is the checksum word; failures are InvalidPhrase with the count,
// the first unknown word, or the checksum, in that order.
[[nodiscard]] std::expected<PhraseWords, WalletError> parse_recovery_phrase(std::string_view text);

SecureString join_words(const PhraseWords& words);

MasterSeed phrase_to_seed(const PhraseWords& words, std::string_view passphrase);

}  // namespace veko

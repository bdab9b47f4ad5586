/*
 * Checks the wordlist's shape, the mapping from entropy to words, checksum word and seed, and the
 * order in which parse_recovery_phrase reports failures. Seeds are compared as hex text with an
 * empty passphrase. A round trip prints a phrase, retypes it in upper case with mixed white space,
 * parses it, and expects the same words and seed.
 */
#include "wallet/phrase.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/hex.hpp"

namespace veko {
namespace {

// Copies the SecureString words into std::string so gtest can compare and print the vectors.
std::vector<std::string> plain(const PhraseWords& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.emplace_back(w.view());
  return out;
}

std::string repeat_word(std::string_view w, int n, std::string_view sep = " ") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += sep;
    out += w;
  }
  return out;
}

// Golden values from testdata/wallet/make_golden.py (b3sum, not this code).
constexpr std::string_view kZeroSeed =
    "cfd04dd83fd7e04bba70240b22cd3851bc67346ee466852dde69e713db43823405adc2f49b2e390206ff1ac4e2945eeac461cf373c652fd54295dc59121e974e";
constexpr std::string_view kOnesSeed =
    "e8740af463f5a0f55eb33535cdd3f262f2d3e38822b8cc53f20413c4ca721df0215f4fdf55085abcbe867bd1fdf5459b6da116f16c206aab353acc67f26a53c3";
constexpr std::string_view kCountingSeed =
    "80f09aa8d4edc8dd3f6b19ca0f61ccbb4bac0d72937f0660d495654626433dcd2cbc23557709a2e22b4f5390d7db141f860a4315c4ca00ccc428c4466b7cbeeb";

TEST(RecoveryWordlist, HasTheFormatsShape) {
  // The set drops duplicates, so a size of 256 means every word is distinct and word_index's first
  // match is the only one.
  std::set<std::string_view> seen(RECOVERY_WORDLIST.begin(), RECOVERY_WORDLIST.end());
  EXPECT_EQ(seen.size(), 256u);
  for (std::string_view w : RECOVERY_WORDLIST) {
    SCOPED_TRACE(w);
    EXPECT_GE(w.size(), 4u);
    EXPECT_LE(w.size(), 7u);
    for (char c : w) EXPECT_TRUE(c >= 'a' && c <= 'z');
  }
  EXPECT_EQ(RECOVERY_WORDLIST[0], "abaco");
  EXPECT_EQ(RECOVERY_WORDLIST[21], "arbol");
  // Indices 95 and 96 are pinned because they break alphabetical order.
  EXPECT_EQ(RECOVERY_WORDLIST[95], "calor");
  EXPECT_EQ(RECOVERY_WORDLIST[96], "calle");
  EXPECT_EQ(RECOVERY_WORDLIST[128], "cero");
  EXPECT_EQ(RECOVERY_WORDLIST[249], "diseno");
  EXPECT_EQ(RECOVERY_WORDLIST[255], "dolor");
}

TEST(RecoveryPhrase, EntropyGivesWordsChecksumAndSeed) {
  struct Case {
    std::string_view name;
    ByteArray<32> entropy;
    std::string_view first_word, checksum_word, seed;
  };
  // zeros starts with "abaco", ones with "dolor" (index 255), and counting with "abaco" (index 0).
  ByteArray<32> zeros{}, ones, counting;
  ones.fill(255);
  for (int i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
  const Case cases[] = {
      {"32 zero bytes", zeros, "abaco", "andar", kZeroSeed},
      {"32 bytes of 255", ones, "dolor", "cupula", kOnesSeed},
      {"bytes 0..31", counting, "abaco", "cresta", kCountingSeed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhraseWords words = entropy_to_phrase(c.entropy);
    ASSERT_EQ(words.size(), 33u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(words[i].view(), RECOVERY_WORDLIST[c.entropy[i]]);
    EXPECT_EQ(words[0].view(), c.first_word);
    EXPECT_EQ(words[32].view(), c.checksum_word);
    EXPECT_EQ(hex_encode(phrase_to_seed(words, "").span()), c.seed);

    // What create prints comes back through restore, whatever the case and spacing.
    std::string printed(join_words(words).view());
    std::string typed;
    // Each space becomes two spaces, a tab, a newline and a UTF-8 no-break space; every other
    // character is upper-cased.
    for (char ch : printed) typed += ch == ' ' ? std::string("  \t\n\xC2\xA0") : std::string(1, static_cast<char>(std::toupper(ch)));
    // Leading blanks and a trailing CR LF must also be ignored.
    auto parsed = parse_recovery_phrase("  " + typed + "\r\n");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(plain(*parsed), plain(words));
    // Parsing lower-cases the words, so the seed matches the one from the generated words.
    EXPECT_EQ(hex_encode(phrase_to_seed(*parsed, "").span()), c.seed);
  }
}

TEST(RecoveryPhrase, SeedDependsOnEveryWordAndThePassphrase) {
  ByteArray<32> zeros{};
  PhraseWords words = entropy_to_phrase(zeros);
  std::string base = hex_encode(phrase_to_seed(words, "").span());
  EXPECT_NE(hex_encode(phrase_to_seed(words, "x").span()), base);
  // "abril" replaces the eighth word. phrase_to_seed does not check the checksum, so it still
  // returns a seed, only a different one.
  words[7] = SecureString("abril");
  EXPECT_NE(hex_encode(phrase_to_seed(words, "").span()), base);
}

TEST(RecoveryPhrase, RefusesBadPhrasesInStepOrder) {
  ByteArray<32> zeros{};
  std::string good(join_words(entropy_to_phrase(zeros)).view());  // 32 x abaco, andar
  // This is 33 words with "zzz" at position 5 and "yyy" at 32; only the first unknown word is
  // reported.
  std::string five_unknown = repeat_word("abaco", 4) + " zzz " + repeat_word("abaco", 26) + " yyy andar";
  std::string accented = "\xC3\xA1rbol " + repeat_word("abaco", 31) + " andar";
  // Swapping a data word with the checksum word's neighbour: every word known, checksum wrong.
  std::string swapped = "abril " + repeat_word("abaco", 31) + " andar";
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
  };
  // The cases follow the check order: count, then unknown word, then checksum.
  const Case cases[] = {
      {"empty", "", "Se requieren 33 palabras para entropía de 256 bits + checksum (encontradas 0)"},
      {"32 words", repeat_word("abaco", 32), "Se requieren 33 palabras para entropía de 256 bits + checksum (encontradas 32)"},
      {"34 words", good + " abaco", "Se requieren 33 palabras para entropía de 256 bits + checksum (encontradas 34)"},
      {"count before unknown words", "zzz " + repeat_word("abaco", 31),
       "Se requieren 33 palabras para entropía de 256 bits + checksum (encontradas 32)"},
      {"unknown at position 5, first one reported", five_unknown, "Palabra desconocida en posición 5: 'zzz'"},
      {"accented letter is outside the list", accented, "Palabra desconocida en posición 1: '\xC3\xA1rbol'"},
      {"capital accented letter stays as typed", "\xC3\x81" "RBOL " + repeat_word("abaco", 32),
       "Palabra desconocida en posición 1: '\xC3\x81rbol'"},
      {"checksum mismatch", swapped,
       "Checksum de frase semilla inválido; verifique el orden o escritura de las palabras"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_recovery_phrase(c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), WalletError::Kind::kInvalidPhrase);
    // text() is the bare reason; message() adds the InvalidPhrase prefix.
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(got.error().message(), "Frase semilla inválida: " + c.want);
  }
}

TEST(RecoveryPhrase, JoinsWithSingleSpaces) {
  EXPECT_EQ(join_words({}).view(), "");
  // The tab and newline split the words, and the capitals are lowered.
  PhraseWords w = split_phrase_words(" Uno\tDOS\n");
  EXPECT_EQ(join_words(w).view(), "uno dos");
}

}  // namespace
}  // namespace veko

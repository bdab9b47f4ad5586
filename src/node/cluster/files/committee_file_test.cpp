/*
 * Tests the committee file's reader and writer on files in a TempDirTest folder. Fixture keys are
 * 40 derived bytes whose identifier is their hash512, so every member form and every fault can be
 * written by hand. load_text writes a given text to committee.txt and loads it. The cases cover
 * the equivalent member forms, one real ML-DSA-87 key, the exact message of each fault, the
 * writer's layout and round trip, and create_local_committee with its printed notice.
 */
#include "node/cluster/files/committee_file.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "node/cluster/files/local_committee.hpp"
#include "node/cluster/files/node_files_testutil.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_text;
using testing::TempDirTest;
using testing::write_text;

// Committee keys are opaque bytes to the file; short ones keep the fixtures readable.
Bytes key(std::uint8_t seed) {
  // Byte i is seed * 31 + i kept to 8 bits, so each seed from 1 to 9 starts its run at a different
  // byte and gives a different key. For example, seed 2 begins 62, 63, 64.
  Bytes k(40);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return k;
}
std::string key_hex(std::uint8_t seed) { return hex_encode(key(seed)); }
std::string id_hex(std::uint8_t seed) { return hash512(key(seed)).to_hex(); }

// Raising only a to f is enough for a hex string. It lets the cases check that the reader accepts
// upper-case digits.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

class CommitteeFileTest : public TempDirTest {
 protected:
  std::expected<ValidatorSet, std::string> load_text(const std::string& content) {
    const fs::path p = dir() / "committee.txt";
    write_text(p, content);
    return load_committee_file(p);
  }
};

// Every case must give the same three members: key 1 with weight 1, key 2 with weight 3 and key 3
// with weight 1, whatever form each line uses.
TEST_F(CommitteeFileTest, MemberFormsReadAlike) {
  const std::vector<Validator> want{Validator::from_key(key(1), 1), Validator::from_key(key(2), 3),
                                    Validator::from_key(key(3), 1)};
  const std::string three_words = id_hex(1) + " 1 " + key_hex(1) + "\n" + id_hex(2) + " 3 " + key_hex(2) + "\n" +
                                  id_hex(3) + " 1 " + key_hex(3) + "\n";
  struct Case {
    std::string_view name;
    std::string content;
  };
  // The second and third cases also show that a leading plus ("+3") and leading zeros ("0001") are
  // read as plain weights.
  const Case cases[] = {
      {"three words", three_words},
      {"one, two and three words", key_hex(1) + "\n+3 " + key_hex(2) + "\n" + id_hex(3) + " 1 " + key_hex(3) + "\n"},
      {"two words each, upper-case hex", "1 " + upper(key_hex(1)) + "\n3 " + key_hex(2) + "\n0001 " + key_hex(3) + "\n"},
      {"fourth word ignored, tabs and blanks between words",
       id_hex(1) + "\t1  " + key_hex(1) + " extra\n" + upper(id_hex(2)) + " 3 " + key_hex(2) + " x y\n" + key_hex(3) + "\n"},
      {"marks, CRLF, comments and blank lines",
       "\xEF\xBB\xBF# Comité\r\n// nota\r\n\r\n\xEF\xBB\xBF" + key_hex(1) + "\r\n  3 " + key_hex(2) + "  \r\n" + key_hex(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = load_text(c.content);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->validators(), want);
  }
}

TEST_F(CommitteeFileTest, ReadsAnMlDsa87KeyOfWeightOne) {
  // The fixed 64-byte seed makes the key the same on every run.
  auto pair = MlDsa87KeyPair::from_seed(Bytes(64, 7));
  ASSERT_TRUE(pair.has_value());
  const std::string line = hex_encode(pair->public_key().bytes());
  // An ML-DSA-87 public key is 2,592 bytes, which is 5,184 hex digits. The reader takes it like
  // any other opaque key.
  ASSERT_EQ(line.size(), 5184u);
  auto got = load_text(line + "\n");
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->validators()[0].public_key, pair->public_key().to_bytes());
  EXPECT_EQ(got->validators()[0].validator_id, hash512(pair->public_key().bytes()));
  EXPECT_EQ(got->validators()[0].weight, 1u);
}

TEST_F(CommitteeFileTest, FirstFaultEndsTheReading) {
  struct Case {
    std::string_view name;
    std::string content, want;
  };
  const std::string header = "# Comité BFT de Validadores Veko\n# Formato: <hex_id> <peso> <hex_public_key>\n";
  // Each message is compared whole, so changing any Spanish sentence, or the library text it
  // wraps, breaks one of these cases.
  const Case cases[] = {
      {"identifier of another key", id_hex(2) + " 1 " + key_hex(1) + "\n",
       "Discrepancia en comité: ID " + id_hex(2) + " no coincide con Hash(PK) " + id_hex(1)},
      {"126-digit identifier", id_hex(1).substr(0, 126) + " 1 " + key_hex(1) + "\n",
       "Longitud de ID de validador debe ser de 64 bytes (Hash512)"},
      {"identifier not hex", "zz 1 " + key_hex(1) + "\n", "ID de validador inválido en comité: Carácter hexadecimal inválido"},
      {"identifier of odd length", "abc 1 " + key_hex(1) + "\n", "ID de validador inválido en comité: Longitud hexadecimal impar"},
      {"key with 0x", "0x" + key_hex(1) + "\n", "Clave pública inválida en comité: Carácter hexadecimal inválido"},
      {"two-word key of odd length", "1 " + key_hex(1) + "0\n", "Clave pública inválida en comité: Longitud hexadecimal impar"},
      {"three-word key not hex", id_hex(1) + " 1 0x" + key_hex(1) + "\n",
       "Clave pública de validador inválida en comité: Carácter hexadecimal inválido"},
      {"weight -3", "-3 " + key_hex(1) + "\n", "Peso de validador inválido '-3': invalid digit found in string"},
      {"weight 2^64", id_hex(1) + " 18446744073709551616 " + key_hex(1) + "\n",
       "Peso de validador inválido '18446744073709551616': number too large to fit in target type"},
      {"weight before key: a bad weight wins", "x 0xkey\n", "Peso de validador inválido 'x': invalid digit found in string"},
      {"weight 0", "0 " + key_hex(1) + "\n",
       "Error al crear ValidatorSet: Estructura de bloque inválida: Validador con peso 0 no permitido"},
      {"same key twice", key_hex(1) + "\n" + key_hex(2) + "\n2 " + key_hex(1) + "\n",
       "Error al crear ValidatorSet: Validador duplicado por ID en el comité: " + id_hex(1)},
      {"fault on a later line", key_hex(1) + "\n-1 " + key_hex(2) + "\n",
       "Peso de validador inválido '-1': invalid digit found in string"},
      {"headers only", header, "El archivo de comité no contiene ningún validador válido"},
      {"empty file", "", "El archivo de comité no contiene ningún validador válido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = load_text(c.content);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }

  const fs::path missing = dir() / "none.txt";
  EXPECT_EQ(load_committee_file(missing).error(), "El archivo de comité no existe: " + missing.string());
  // The lone byte 0xE9 is not valid UTF-8. The file is refused when it is read, even though that
  // byte sits in a comment after a good line.
  write_text(dir() / "latin1.txt", key_hex(1) + "\n# caf\xE9\n");
  EXPECT_EQ(load_committee_file(dir() / "latin1.txt").error(),
            "Error al leer comité " + (dir() / "latin1.txt").string() + ": stream did not contain valid UTF-8");
}

TEST_F(CommitteeFileTest, WriterLayoutAndRoundTrip) {
  const std::vector<Validator> members{Validator::from_key(key(9), 5), Validator::from_key(key(4), 1)};
  // The missing folders a and b are created by the writer.
  const fs::path path = dir() / "a" / "b" / "committee.txt";
  ASSERT_TRUE(write_committee_file(path, members).has_value());
  EXPECT_EQ(read_text(path), "# Comité BFT de Validadores Veko\n"
                        "# Formato: <hex_id> <peso> <hex_public_key>\n" +
                            id_hex(9) + " 5 " + key_hex(9) + "\n" + id_hex(4) + " 1 " + key_hex(4) + "\n");
  auto back = load_committee_file(path);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->validators(), members);

  // A shorter committee replaces the file whole.
  ASSERT_TRUE(write_committee_file(path, std::span(members).first(1)).has_value());
  EXPECT_EQ(load_committee_file(path)->size(), 1u);

  write_text(dir() / "plain", "x");
  // "plain" is a regular file, so the parent folder cannot be created beneath it.
  auto bad_dir = write_committee_file(dir() / "plain" / "c" / "committee.txt", members);
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_TRUE(bad_dir.error().starts_with("Error al crear directorio para comité " + (dir() / "plain" / "c").string() + ": "))
      << bad_dir.error();
  // The path is the directory created by the first write, so the write fails with the system's
  // message.
  auto is_dir = write_committee_file(dir() / "a", members);
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error(), "Error al escribir archivo de comité " + (dir() / "a").string() + ": Is a directory");
}

TEST_F(CommitteeFileTest, LocalCommitteeOfOne) {
  const Bytes own_key = key(5);
  const Hash512 own_id = hash512(own_key);
  const fs::path path = dir() / "node" / "committee.txt";

  ::testing::internal::CaptureStdout();
  auto set = create_local_committee(path, own_id, own_key);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(set.has_value()) << set.error();
  // The fields are key, identifier and weight, so the expected committee is this node alone with
  // weight 1.
  EXPECT_EQ(set->validators(), (std::vector<Validator>{Validator{own_key, own_id, 1}}));
  EXPECT_EQ(out, "  ⚠️ [Comité BFT] Auto-creado en modo local con tu validador soberano (1/1) en " + path.string() + "\n");
  EXPECT_EQ(load_committee_file(path)->validators(), set->validators());

  // An unwritable committee path still gives the committee and the notice.
  write_text(dir() / "plain", "x");
  const fs::path unwritable = dir() / "plain" / "committee.txt";
  ::testing::internal::CaptureStdout();
  auto again = create_local_committee(unwritable, own_id, own_key);
  const std::string out2 = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 1u);
  // Only the path's presence is checked, since the notice is printed whether or not the write
  // succeeded.
  EXPECT_NE(out2.find(unwritable.string()), std::string::npos);

  // The set's own checks still apply: an identifier that is not the key's hash is refused.
  ::testing::internal::CaptureStdout();
  // Key 6's identifier is given with key 5, so the hash does not match and the committee is
  // refused.
  auto refused = create_local_committee(dir() / "x.txt", hash512(key(6)), own_key);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Discrepancia de clave")) << refused.error();
}

}  // namespace
}  // namespace veko

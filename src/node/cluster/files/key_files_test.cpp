/*
 * Exercises the key files end to end, each test in its own temporary directory. A new validator
 * key must come out with mode 0600 and reload as the same pair. Malformed or unexaminable key
 * files must be reported and left untouched, write failures must give the documented messages, and
 * the onion key is checked for trimming, its length bound and UTF-8. Umask sets a permissive
 * process umask for a test, so that a 0600 result cannot come from the umask alone.
 */
#include "node/cluster/files/key_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "node/cluster/files/node_files_testutil.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_text;
using testing::TempDirTest;
using testing::write_text;

// Restores the process umask when the test ends.
class Umask {
 public:
  // umask returns the previous mask, which is kept to restore in the destructor.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

class KeyFilesTest : public TempDirTest {};

TEST_F(KeyFilesTest, ValidatorKeyIsCreatedPrivateAndReloadsTheSamePair) {
  // Under umask 022, a file created with ordinary permissions would be 0644; getting 0600 shows
  // the writer sets the mode itself.
  Umask umask(022);
  // Two missing folders check that directories are created before the first key is stored.
  const fs::path path = dir() / "new" / "folder" / "validator.key";
  auto first = load_or_generate_validator_key(path);
  ASSERT_TRUE(first.has_value()) << first.error();
  // 7488 is 2592 public key bytes plus 4896 secret key bytes.
  EXPECT_EQ(fs::file_size(path), 7488u);
  EXPECT_EQ(mode_of(path), 0600u);
  const std::string bytes = read_text(path);
  EXPECT_EQ(bytes.substr(0, 2592), std::string(reinterpret_cast<const char*>(first->public_key().bytes().data()), 2592));
  EXPECT_EQ(bytes.substr(2592), std::string(reinterpret_cast<const char*>(first->secret_key().bytes().data()), 4896));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1);

  auto second = load_or_generate_validator_key(path);
  ASSERT_TRUE(second.has_value()) << second.error();
  // Public keys are compared through their hashes, secret keys byte for byte.
  EXPECT_EQ(hash512(second->public_key().bytes()), hash512(first->public_key().bytes()));
  EXPECT_TRUE(std::ranges::equal(second->secret_key().bytes(), first->secret_key().bytes()));
  // The reloaded pair signs for the same identity.
  auto sig = second->sign(as_bytes("bloque"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(first->public_key().verify(as_bytes("bloque"), *sig).has_value());
  // Loading the key a second time left the file's bytes unchanged.
  EXPECT_EQ(read_text(path), bytes);
}

TEST_F(KeyFilesTest, WriteReplacesAnOpenlyReadableFileWithAPrivateOne) {
  Umask umask(022);
  // A fixed seed gives a reproducible pair without drawing randomness.
  auto pair = MlDsa87KeyPair::from_seed(Bytes(64, 1));
  ASSERT_TRUE(pair.has_value());
  const fs::path path = dir() / "validator.key";
  write_text(path, "old key written by hand");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_validator_key(path, *pair).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(fs::file_size(path), kValidatorKeyFileBytes);
}

TEST_F(KeyFilesTest, DamagedKeyFilesAreReportedAndLeftAlone) {
  auto pair = MlDsa87KeyPair::from_seed(Bytes(64, 2));
  ASSERT_TRUE(pair.has_value());
  std::string good(reinterpret_cast<const char*>(pair->public_key().bytes().data()), 2592);
  good.append(reinterpret_cast<const char*>(pair->secret_key().bytes().data()), 4896);

  struct Case {
    std::string_view name;
    std::string content, want_suffix;
  };
  std::string bad_sk = good;
  // Keeps the correct length but fills the secret-key half with 0xff bytes, so only decoding can
  // reject it.
  bad_sk.replace(2592, 4896, std::string(4896, '\xff'));
  // One byte short, one byte over and empty all reach size_error. The empty suffix skips the exact
  // message check for the decoding case, which is checked separately below.
  const Case cases[] = {
      {"7487 bytes", good.substr(0, 7487), ": esperados 7488 bytes, encontrados 7487"},
      {"7489 bytes", good + "x", ": esperados 7488 bytes, encontrados 7489"},
      {"empty", "", ": esperados 7488 bytes, encontrados 0"},
      {"secret key does not decode", bad_sk, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir() / "validator.key";
    write_text(path, c.content);
    auto got = load_or_generate_validator_key(path);
    ASSERT_FALSE(got.has_value());
    if (!c.want_suffix.empty()) {
      EXPECT_EQ(got.error(), "Longitud de clave inválida en " + path.string() + c.want_suffix);
    }
    // The damaged file is never replaced by a new key.
    EXPECT_EQ(read_text(path), c.content);
  }
  write_text(dir() / "validator.key", bad_sk);
  EXPECT_TRUE(load_or_generate_validator_key(dir() / "validator.key")
                  .error()
                  .starts_with("Error al deserializar clave privada de validador: "));
}

TEST_F(KeyFilesTest, OnlyAMissingFileGetsANewKey) {
  // A path that cannot be examined is not a missing key: taking a new one would change the
  // node's identity, and the rename would replace whatever the path points at.
  const fs::path loop = dir() / "validator.key";
  // A symlink pointing at its own name cannot be resolved. The load must fail with the read-error
  // prefix and leave the link in place.
  fs::create_symlink("validator.key", loop);
  auto got = load_or_generate_validator_key(loop);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("Error al leer clave " + loop.string() + ": ")) << got.error();
  EXPECT_TRUE(fs::is_symlink(loop));

  auto is_dir = load_or_generate_validator_key(dir());
  ASSERT_FALSE(is_dir.has_value());
  // An existing directory at the key path is rejected with the exact EISDIR text.
  EXPECT_EQ(is_dir.error(), "Error al leer clave " + dir().string() + ": Is a directory");

  write_text(dir() / "plain", "x");
  // A regular file in a parent position makes the key path impossible to examine, which must be an
  // error rather than a missing key.
  auto no_folder = load_or_generate_validator_key(dir() / "plain" / "sub" / "validator.key");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_TRUE(no_folder.error().starts_with("Error al leer clave ")) << no_folder.error();
}

TEST_F(KeyFilesTest, KeyWriteFailures) {
  auto pair = MlDsa87KeyPair::from_seed(Bytes(64, 3));
  ASSERT_TRUE(pair.has_value());
  write_text(dir() / "plain", "x");
  // create_directories fails when a component of the parent is a regular file, so the
  // directory-creation message is returned.
  auto no_dir = write_validator_key(dir() / "plain" / "sub" / "validator.key", *pair);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().starts_with("Error al crear directorio para claves " + (dir() / "plain" / "sub").string() + ": "))
      << no_dir.error();

  fs::create_directories(dir() / "taken");
  // A directory at the key path gets past folder creation and fails at the write; only the I/O
  // text follows the path.
  auto is_dir = write_validator_key(dir() / "taken", *pair);
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error(), "Error al escribir clave de validador en " + (dir() / "taken").string() + ": Is a directory");
}

TEST_F(KeyFilesTest, OnionKeyText) {
  Umask umask(022);
  // The data folder does not exist yet, so the first read gives nothing and the write creates the
  // folder.
  const fs::path path = dir() / "data" / std::string(kOnionKeyFileName);
  EXPECT_FALSE(read_onion_key(path).has_value());

  const std::string_view key = "ED25519-V3:aGVsbG8gd29ybGQ=";
  ASSERT_TRUE(write_onion_key(path, key).has_value());
  EXPECT_EQ(read_text(path), key);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_onion_key(path)->view(), key);

  struct Case {
    std::string_view name, content;
    std::optional<std::string_view> want;
  };
  // Trimming removes CR, LF, spaces and tabs at both ends. An empty or blank file yields a present
  // but empty key, while bytes that are not UTF-8 yield none.
  constexpr Case kCases[] = {
      {"line end added by hand", "ED25519-V3:abc\r\n", "ED25519-V3:abc"},
      {"blanks around", "  ED25519-V3:abc \t", "ED25519-V3:abc"},
      {"empty file is an empty key", "", ""},
      {"blank file is an empty key", " \n", ""},
      {"not UTF-8 is no key", "ED25519-V3:\xff", std::nullopt},
  };
  // The bound is inclusive: exactly kOnionKeyMaxBytes is accepted, one byte more is rejected.
  const std::string longest(kOnionKeyMaxBytes, 'k');
  const std::string too_long(kOnionKeyMaxBytes + 1, 'k');
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.content);
    auto got = read_onion_key(path);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(got->view(), *c.want);
    }
  }
  write_text(path, longest);
  EXPECT_EQ(read_onion_key(path)->view(), longest);
  write_text(path, too_long);
  EXPECT_FALSE(read_onion_key(path).has_value());
  // A directory opens read-only but cannot be read, so it gives no key.
  EXPECT_FALSE(read_onion_key(dir()).has_value());

  fs::create_directories(dir() / "taken");
  // Writing over an existing directory is reported with the same I/O text as for the validator
  // key.
  auto is_dir = write_onion_key(dir() / "taken", key);
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error(),
            "Error al escribir clave del servicio onion en " + (dir() / "taken").string() + ": Is a directory");
}

}  // namespace
}  // namespace veko

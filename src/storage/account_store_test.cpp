/*
 * Checks the accounts snapshot codec and loader, and the per-account file reader, against byte
 * layouts written out by hand. The snapshot payload is a 4-byte magic, a u32 count, then count
 * records of a 64-byte address and a 32-byte entry, all little-endian and in ascending address
 * order. Malformed payloads go straight to the decoder, while good ones are wrapped in the
 * checksum envelope first. A missing file must load as an empty map, but a path that cannot be
 * examined must fail.
 */
#include <gtest/gtest.h>

#include "common/le_codec.hpp"
#include "storage/account_store.hpp"
#include "storage/atomic_file.hpp"
#include "storage/state_files.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::write_raw;

// Sets byte 0 to `first` and every other byte to `fill`, so with equal fills the first byte alone
// decides the order between two addresses.
Hash512 addr(std::uint8_t first, std::uint8_t fill = 0) {
  Hash512 h;
  h.bytes.fill(fill);
  h.bytes[0] = first;
  return h;
}

class AccountsSnapshotTest : public testing::TempDirTest {
 protected:
  void write_payload(ByteSpan payload) const {
    // Puts the hash header in front, so the loader gets past the envelope check and only the
    // snapshot payload is under test.
    write_raw(accounts_snapshot_path(dir()), ChecksummedFile::wrap(payload));
  }
};

TEST_F(AccountsSnapshotTest, SavedBytesFollowTheLayoutWhateverTheInsertionOrder) {
  AccountEntry a{u128{1} << 100, 7, 9};
  AccountEntry b{5, 0, 1};
  AccountStore::Map forward, backward;
  forward.emplace(addr(0x01), a);
  forward.emplace(addr(0xF0), b);
  backward.emplace(addr(0xF0), b);
  backward.emplace(addr(0x01), a);

  // Built by hand from the layout: magic 31 43 43 41, count, then address and entry, ascending.
  Bytes want{0x31, 0x43, 0x43, 0x41, 2, 0, 0, 0};
  auto entry = [&](const Hash512& address, const AccountEntry& e) {
    want.insert(want.end(), address.bytes.begin(), address.bytes.end());
    // Each field is emitted least significant byte first; for a.balance = 2^100, byte 12 is 0x10
    // and the other fifteen are 0.
    for (int i = 0; i < 16; ++i) want.push_back(static_cast<std::uint8_t>(e.balance >> (8 * i)));
    for (int i = 0; i < 8; ++i) want.push_back(static_cast<std::uint8_t>(e.nonce >> (8 * i)));
    for (int i = 0; i < 8; ++i) want.push_back(static_cast<std::uint8_t>(e.last_updated_height >> (8 * i)));
  };
  entry(addr(0x01), a);
  entry(addr(0xF0), b);
  EXPECT_EQ(encode_accounts_snapshot(forward), want);
  EXPECT_EQ(encode_accounts_snapshot(backward), want);

  ASSERT_TRUE(save_accounts_snapshot(dir(), backward));
  auto loaded = load_accounts_snapshot(dir());
  ASSERT_TRUE(loaded) << loaded.error().message();
  // What was saved from `backward` loads back equal to `forward`, since both maps hold the same
  // pairs.
  EXPECT_EQ(*loaded, forward);
}

TEST_F(AccountsSnapshotTest, MissingFileAndEmptyPayloadAreEmptyMaps) {
  auto missing = load_accounts_snapshot(dir());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // A payload of only the magic and a count of 0 is valid and decodes to no accounts.
  write_payload(Bytes{0x31, 0x43, 0x43, 0x41, 0, 0, 0, 0});
  auto empty = load_accounts_snapshot(dir());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(AccountsSnapshotTest, UnexaminablePathIsAnErrorNotAnEmptyStore) {
  ASSERT_TRUE(ensure_state_dir(dir()));
  // The link names itself, so resolving it loops: the file is neither missing nor readable, and
  // the load must report Io instead of falling back to an empty map.
  std::filesystem::create_symlink(accounts_snapshot_path(dir()).filename(), accounts_snapshot_path(dir()));
  auto got = load_accounts_snapshot(dir());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StorageError::Kind::kIo);
}

TEST(AccountsSnapshotCodec, MalformedPayloadsTable) {
  // Magic and `count`, then `record_bytes` filler bytes; one full record takes 96 bytes (64
  // address, 16 balance, 8 nonce, 8 height).
  auto with_count = [](std::uint32_t count, std::size_t record_bytes) {
    ByteWriter w;
    w.u32(kAccountsSnapshotMagic).u32(count).raw(Bytes(record_bytes, 0x5A));
    return w.take();
  };
  struct Case {
    std::string name;
    Bytes payload;
    std::string want;
  };
  const std::string p = "Fallo de codec en almacenamiento: ";
  const std::vector<Case> cases = {
      {"seven bytes", Bytes{0x31, 0x43, 0x43, 0x41, 0, 0, 0}, p + "Instantánea de cuentas corrupta: cabecera incompleta"},
      {"magic in the wrong byte order", Bytes{0x41, 0x43, 0x43, 0x31, 0, 0, 0, 0},
       p + "Magic inválido en instantánea de cuentas: esperado 0x41434331, encontrado 0x31434341"},
      {"small magic shows no leading zeros", Bytes{0x01, 0, 0, 0, 0, 0, 0, 0},
       p + "Magic inválido en instantánea de cuentas: esperado 0x41434331, encontrado 0x1"},
      {"count 3 with 295 bytes", with_count(3, 295 - 8),
       p + "Instantánea de cuentas truncada: faltan bytes para el conteo declarado"},
      {"hostile count", with_count(0xFFFFFFFF, 96),
       p + "Instantánea de cuentas truncada: faltan bytes para el conteo declarado"},
  };
  // Seven bytes cannot hold the 8-byte header; bytes 41 43 43 31 read little-endian give
  // 0x31434341; three records need 8 + 288 = 296 bytes where 295 are present; a count of
  // 0xFFFFFFFF against 96 bytes is the same shortfall.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_accounts_snapshot(c.payload);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(AccountsSnapshotCodec, CountIsCheckedAgainstTheLengthAndLaterDuplicatesWin) {
  ByteWriter w;
  w.u32(kAccountsSnapshotMagic).u32(3);
  w.raw(addr(1)).raw(AccountEntry{10, 1, 2}.encode());
  w.raw(addr(2)).raw(AccountEntry{20, 3, 4}.encode());
  w.raw(addr(1)).raw(AccountEntry{30, 5, 6}.encode());
  // 8 header bytes plus 3 records of 96; the text appended after them is never read.
  ASSERT_EQ(w.size(), 296u);
  w.raw(as_bytes("ignored"));
  auto got = decode_accounts_snapshot(w.bytes());
  ASSERT_TRUE(got) << got.error().message();
  // The third record repeats addr(1), so two keys remain and its value replaces the first one.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(addr(1)), (AccountEntry{30, 5, 6}));
  EXPECT_EQ(got->at(addr(2)), (AccountEntry{20, 3, 4}));
}

// accounts/ADDRESS.acc holds a bare entry: balance u128, nonce u64, last update u64, little-endian.
TEST_F(AccountsSnapshotTest, AccountFileReader) {
  std::filesystem::path file = dir() / "accounts" / (addr(0xAB).to_hex() + ".acc");
  // A missing account file is a success holding no entry.
  auto missing = load_account_entry(dir(), addr(0xAB));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  // Written by hand: balance 2^64 + 5, nonce 7, height 0x0102, then 8 bytes that are not read.
  Bytes entry{5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,  //
              7, 0, 0, 0, 0, 0, 0, 0,                          //
              2, 1, 0, 0, 0, 0, 0, 0,                          //
              9, 9, 9, 9, 9, 9, 9, 9};
  write_raw(file, entry);
  auto got = load_account_entry(dir(), addr(0xAB));
  ASSERT_TRUE(got) << got.error().message();
  // Byte 0 of the balance gives 5 and byte 8 gives 2^64; height bytes 02 01 give 0x0102.
  EXPECT_EQ(*got, (AccountEntry{(u128{1} << 64) + 5, 7, 0x0102}));

  // One byte short of the 32-byte entry is a serialization error naming both lengths.
  write_raw(file, ByteSpan(entry).first(31));
  got = load_account_entry(dir(), addr(0xAB));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StorageError::Kind::kSerializationError);
  EXPECT_EQ(got.error().message(),
            "Fallo de codec en almacenamiento: Error de serialización de cuenta: Bytes insuficientes para AccountEntry: "
            "requeridos 32, encontrados 31");

  std::filesystem::remove(file);
  std::filesystem::create_directories(file);  // there, but not readable as a file
  got = load_account_entry(dir(), addr(0xAB));
  ASSERT_FALSE(got);
  // A directory at the file's name is Io, neither absence nor a codec error.
  EXPECT_EQ(got.error().kind(), StorageError::Kind::kIo);
}

}  // namespace
}  // namespace veko

/*
 * Checks the data-directory layout: the path builders, Storage::open, the sharded-then-flat
 * lookups, the text forms a height index file may take and the last-pruned marker. The fixture
 * tests work under dir() from testing::TempDirTest and plant files byte for byte with write_raw,
 * so flat-layout files and damaged files are made without going through the writers.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "storage/atomic_file.hpp"
#include "storage/data_dir.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::read_raw;
using testing::write_raw;

// Pads the prefix with '0' to 128 hex digits, so "3fa2" gives a hash whose shard directories are
// 3f/a2; the prefix must be hex or value() throws.
Hash512 hash_from_prefix(std::string_view prefix) {
  std::string hex(prefix);
  hex.resize(128, '0');
  return Hash512::from_hex(hex).value();
}

class DataDirTest : public testing::TempDirTest {};

// Heights are grouped by thousands: 1234567 / 1000 = 1234 is written as the 9-digit group
// 000001234, with the full height as 12 digits; 999 still falls in group 0 and 1000 opens group 1.
TEST(DataDirPaths, FollowTheLayout) {
  DataDir d = "data";
  Hash512 h = hash_from_prefix("3fa2");
  std::string hex = h.to_hex();
  EXPECT_EQ(block_file_path(d, h).generic_string(), "data/blocks/3f/a2/" + hex + ".dat");
  EXPECT_EQ(flat_block_file_path(d, h).generic_string(), "data/blocks/" + hex + ".dat");
  EXPECT_EQ(header_file_path(d, 1234567).generic_string(), "data/headers/000001234/000001234567.hdr");
  EXPECT_EQ(flat_header_file_path(d, 1234567).generic_string(), "data/headers/000001234567.hdr");
  EXPECT_EQ(height_index_path(d, 1234567).generic_string(), "data/heights/000001234/000001234567.idx");
  EXPECT_EQ(flat_height_index_path(d, 0).generic_string(), "data/heights/000000000000.idx");
  EXPECT_EQ(header_file_path(d, 999).generic_string(), "data/headers/000000000/000000000999.hdr");
  EXPECT_EQ(header_file_path(d, 1000).generic_string(), "data/headers/000000001/000000001000.hdr");
  EXPECT_EQ(chain_meta_path(d).generic_string(), "data/meta/chain.meta");
  EXPECT_EQ(last_pruned_path(d).generic_string(), "data/meta/last_pruned.meta");
  EXPECT_EQ(qc_file_path(d, 7).generic_string(), "data/qcs/000000000007.qc");
  // 12 digits is a minimum width, not a cut.
  EXPECT_EQ(qc_file_path(d, 1'000'000'000'000).generic_string(), "data/qcs/1000000000000.qc");
  EXPECT_EQ(safety_file_path(d).generic_string(), "data/safety/safety_rules.bin");
  EXPECT_EQ(account_file_path(d, h).generic_string(), "data/accounts/" + hex + ".acc");
}

TEST_F(DataDirTest, OpenCreatesTheDirectory) {
  auto s = Storage::open(dir() / "x" / "y");
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "x" / "y"));
  write_raw(dir() / "file", as_bytes("f"));
  // A path under a regular file cannot be created, so open reports Io rather than succeeding.
  auto bad = Storage::open(dir() / "file" / "sub");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StorageError::Kind::kIo);
}

TEST_F(DataDirTest, LookupsPreferShardedThenFlat) {
  Hash512 h = hash_from_prefix("abcd");
  EXPECT_FALSE(find_block_file(dir(), h));
  write_raw(flat_block_file_path(dir(), h), as_bytes("flat"));
  EXPECT_EQ(find_block_file(dir(), h), flat_block_file_path(dir(), h));
  write_raw(block_file_path(dir(), h), as_bytes("sharded"));
  // The flat file alone is found; once the sharded one also exists it wins, though the flat one is
  // still there.
  EXPECT_EQ(find_block_file(dir(), h), block_file_path(dir(), h));

  write_raw(flat_header_file_path(dir(), 5), as_bytes("h"));
  EXPECT_EQ(find_header_file(dir(), 5), flat_header_file_path(dir(), 5));
  EXPECT_FALSE(find_header_file(dir(), 6));
  write_raw(flat_height_index_path(dir(), 5), as_bytes(h.to_hex()));
  EXPECT_EQ(find_height_index_file(dir(), 5), flat_height_index_path(dir(), 5));
  // Loading goes through the lookup, so a hash filed only in the flat layout is still returned; a
  // height with no file gives nothing, not an error.
  EXPECT_EQ(load_height_index(dir(), 5).value(), h);
  EXPECT_EQ(load_height_index(dir(), 6).value(), std::nullopt);
}

TEST_F(DataDirTest, HeightIndexTextForms) {
  Hash512 h = hash_from_prefix("00ff3fa2");
  ASSERT_TRUE(save_height_index(dir(), 42, h));
  // The writer's form is exactly the lower-case to_hex text, with no line end.
  EXPECT_EQ(read_raw(height_index_path(dir(), 42)), to_bytes(h.to_hex()));

  std::string upper = h.to_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, text, error;
  };
  // Each case writes its text raw into the sharded index of height 7 and names the full expected
  // message, codec prefix included; an empty error means the hash must load. The 0xFF byte fails
  // the UTF-8 check before any hex parsing.
  const Case cases[] = {
      {"lower case", h.to_hex(), ""},
      {"upper case, spaces before, line end after", fmt::format("   {}\r\n", upper), ""},
      {"127 digits", h.to_hex().substr(1), "Fallo de codec en almacenamiento: Hash inválido en índice"},
      {"non-hex digit", fmt::format("g{}", h.to_hex().substr(1)), "Fallo de codec en almacenamiento: Hash inválido en índice"},
      {"empty", "", "Fallo de codec en almacenamiento: Hash inválido en índice"},
      {"not UTF-8", fmt::format("\xff{}", h.to_hex()), "Fallo de codec en almacenamiento: invalid utf-8 sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(height_index_path(dir(), 7), as_bytes(c.text));
    auto got = load_height_index(dir(), 7);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->value(), h);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(DataDirTest, LastPrunedMarker) {
  EXPECT_EQ(load_last_pruned_height(dir()).value(), std::nullopt);
  ASSERT_TRUE(save_last_pruned_height(dir(), 0x0102030405060708ull));
  // The marker is the height as a little-endian u64: 0x0102030405060708 is stored as bytes 8 down
  // to 1.
  EXPECT_EQ(read_raw(last_pruned_path(dir())), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(load_last_pruned_height(dir()).value(), 0x0102030405060708ull);

  write_raw(last_pruned_path(dir()), Bytes{1, 2, 3, 4, 5});
  EXPECT_EQ(load_last_pruned_height(dir()).value(), std::nullopt);
  // Only the first 8 bytes count: 0x83 + 3 × 256 = 131 + 768 = 899, and the trailing 9s are
  // ignored.
  write_raw(last_pruned_path(dir()), Bytes{0x83, 3, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9});
  EXPECT_EQ(load_last_pruned_height(dir()).value(), 899u);

  // A marker that is there but cannot be read is an error, not "prune from 0 again".
  std::filesystem::remove(last_pruned_path(dir()));
  // A directory at the marker's path exists but cannot be read as a file, so the load fails with
  // Io.
  std::filesystem::create_directory(last_pruned_path(dir()));
  auto r = load_last_pruned_height(dir());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::kIo);
}

}  // namespace
}  // namespace veko

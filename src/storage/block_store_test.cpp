/*
 * Exercises the block store against a temporary data directory: file layout and every load path,
 * replacement at a height, fallbacks for missing or flat-layout files, a table of corrupted body
 * and header files, and the pruning walk with its retention wrapper. Blocks are built
 * deterministically from their height, and the fixture keeps each stored block so loads can be
 * compared with what was written. Most tests damage files directly with raw writes, renames and
 * removals to reach the states a crash or the older flat layout would leave.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/hex.hpp"
#include "storage/atomic_file.hpp"
#include "storage/block_store.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::list_files;
using testing::read_raw;
using testing::write_raw;

// Builds a deterministic block for a height. A different salt changes both the coinbase and the
// state root, so two blocks at one height get different hashes. Height 0 gets a parent certificate
// height of 0 instead of wrapping below it.
Block make_block(std::uint64_t height, std::string_view salt = "") {
  std::vector<Transaction> txs{*Transaction::coinbase(height, Amount(50), hash512("minero"), as_bytes(salt))};
  BlockHeader h;
  h.justify_qc.block_hash = hash512(fmt::format("padre {}", height));
  h.justify_qc.view = height + 1;
  h.justify_qc.height = height == 0 ? 0 : height - 1;
  h.justify_qc.signatures = {{hash512("v1"), Bytes(30, 9)}};
  h.parent_hash = h.justify_qc.block_hash;
  h.height = height;
  h.view = height + 2;
  h.tx_merkle_root = tx_merkle_root(txs);
  h.state_root = hash512(fmt::format("estado {}{}", height, salt));
  h.timestamp = 1792533600 + height;
  h.proposer = hash512("proponente");
  return *Block::create(h, txs);
}

// Folds a result into one comparable string, either the error's message or "(ok)" on success, so
// one expectation can match both outcomes.
std::string error_text(const auto& result) { return result ? std::string("(ok)") : result.error().message(); }

class BlockStoreTest : public testing::TempDirTest {
 protected:
  // Stores blocks at the given heights and remembers them.
  void store(std::initializer_list<std::uint64_t> heights) {
    for (auto h : heights) {
      blocks_.insert_or_assign(h, make_block(h));
      // An ASSERT inside this void helper returns only from the helper, so the calling test keeps
      // running after a failed store.
      ASSERT_TRUE(store_block(dir(), blocks_.at(h)));
    }
  }
  const Block& block(std::uint64_t h) const { return blocks_.at(h); }
  Hash512 hash(std::uint64_t h) const { return blocks_.at(h).hash(); }

  // Height to the block stored there; block() and hash() use at(), so asking for an unstored
  // height throws.
  std::map<std::uint64_t, Block> blocks_;
};

TEST_F(BlockStoreTest, StoresThreeFilesAndLoadsEveryWay) {
  store({1234});
  std::string hex = hash(1234).to_hex();
  // Height 1234 lands in group 000000001 (1234 / 1000) under a twelve-digit name. The body sits
  // two directory levels down, named by the first two pairs of its hex digits.
  EXPECT_EQ(list_files(dir()), (std::vector<std::string>{
                                   "blocks/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex + ".dat",
                                   "headers/000000001/000000001234.hdr",
                                   "heights/000000001/000000001234.idx",
                               }));
  // The index holds the bare hex text of the hash, with no checksum envelope.
  EXPECT_EQ(read_raw(height_index_path(dir(), 1234)), to_bytes(hex));
  EXPECT_EQ(read_checked_file(block_file_path(dir(), hash(1234))).value(), encode_block(block(1234)));
  EXPECT_EQ(read_checked_file(header_file_path(dir(), 1234)).value(), encode_block_header(block(1234).header()));

  EXPECT_EQ(load_block_by_hash(dir(), hash(1234)).value(), block(1234));
  EXPECT_EQ(load_block_by_height(dir(), 1234).value(), block(1234));
  EXPECT_EQ(load_header_by_height(dir(), 1234).value(), block(1234).header());
  EXPECT_FALSE(is_block_pruned(dir(), 1234));
}

TEST_F(BlockStoreTest, SecondBlockAtAHeightReplacesIndexAndHeaderOnly) {
  store({3});
  Block other = make_block(3, "otro");
  ASSERT_NE(other.hash(), hash(3));
  // The second block overwrites the index and header paths at height 3 but writes its body under a
  // new hash, so the first body still loads by hash.
  ASSERT_TRUE(store_block(dir(), other));
  EXPECT_EQ(load_block_by_height(dir(), 3).value(), other);
  EXPECT_EQ(load_header_by_height(dir(), 3).value(), other.header());
  EXPECT_EQ(load_block_by_hash(dir(), hash(3)).value(), block(3));
}

TEST_F(BlockStoreTest, MissingFilesAndFallbacks) {
  store({1, 2, 3});
  const std::string zeros(128, '0');

  // No index for the height: BlockNotFound with the all-zero hash, for body and header alike.
  EXPECT_EQ(error_text(load_block_by_height(dir(), 9)), "Bloque no encontrado en disco: " + zeros);
  // There is no header file at 9, so load_header_by_height falls back to load_block_by_height and
  // returns the same error.
  EXPECT_EQ(error_text(load_header_by_height(dir(), 9)), "Bloque no encontrado en disco: " + zeros);
  EXPECT_EQ(error_text(load_block_by_hash(dir(), hash512("nada"))), "Bloque no encontrado en disco: " + hash512("nada").to_hex());
  EXPECT_FALSE(is_block_pruned(dir(), 9));

  // Header missing (a crash between index and header): the header comes from the body.
  std::filesystem::remove(header_file_path(dir(), 1));
  EXPECT_EQ(load_header_by_height(dir(), 1).value(), block(1).header());

  // Index in upper case, blanks around: the same block.
  std::string upper = hash(2).to_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_raw(height_index_path(dir(), 2), as_bytes("  " + upper + "\n"));
  EXPECT_EQ(load_block_by_height(dir(), 2).value(), block(2));

  // Index of 127 digits.
  write_raw(height_index_path(dir(), 2), as_bytes(hash(2).to_hex().substr(1)));
  // Dropping the first digit leaves 127 characters, which read_height_index rejects with its codec
  // error.
  EXPECT_EQ(error_text(load_block_by_height(dir(), 2)), "Fallo de codec en almacenamiento: Hash inválido en índice");
  // is_block_pruned treats the unreadable index as "not pruned" rather than failing.
  EXPECT_FALSE(is_block_pruned(dir(), 2));

  // Body and header both gone: BlockNotFound naming the indexed hash.
  std::filesystem::remove(block_file_path(dir(), hash(3)));
  std::filesystem::remove(header_file_path(dir(), 3));
  EXPECT_EQ(error_text(load_block_by_height(dir(), 3)), "Bloque no encontrado en disco: " + hash(3).to_hex());
  // With the header also gone, the height does not count as pruned.
  EXPECT_FALSE(is_block_pruned(dir(), 3));
}

TEST_F(BlockStoreTest, FlatLayoutIsFoundEverywhere) {
  store({4});
  // Moves all three files to their flat paths; each find_* helper falls back to these when the
  // nested path is missing.
  std::filesystem::rename(block_file_path(dir(), hash(4)), flat_block_file_path(dir(), hash(4)));
  std::filesystem::rename(header_file_path(dir(), 4), flat_header_file_path(dir(), 4));
  std::filesystem::rename(height_index_path(dir(), 4), flat_height_index_path(dir(), 4));
  EXPECT_EQ(load_block_by_hash(dir(), hash(4)).value(), block(4));
  EXPECT_EQ(load_block_by_height(dir(), 4).value(), block(4));
  EXPECT_EQ(load_header_by_height(dir(), 4).value(), block(4).header());
}

TEST_F(BlockStoreTest, BlockAndHeaderFileCorruptionTable) {
  store({6});
  auto body = block_file_path(dir(), hash(6));
  auto header = header_file_path(dir(), 6);
  // The good copies are written back before every case, so each case damages exactly one file of
  // an otherwise intact block.
  Bytes good_body = read_raw(body), good_header = read_raw(header);
  Bytes body_payload = encode_block(block(6));
  Bytes header_payload = encode_block_header(block(6).header());
  // Builds the expected integrity message from the damaged file itself: the hash stored in its
  // first 64 bytes against the hash of the remaining bytes.
  auto mismatch = [](const Bytes& f) {
    return fmt::format("Fallo de integridad en almacenamiento: esperado {}, encontrado {}",
                       Hash512::from_slice(ByteSpan(f).first(64)).value(), hash512(ByteSpan(f).subspan(64)));
  };
  auto flip = [](Bytes b, std::size_t at) {
    b[at] ^= 0x04;
    return b;
  };
  auto plus = [](Bytes b, std::uint8_t extra) {
    b.push_back(extra);
    return b;
  };
  const std::string short_text =
      "Fallo de codec en almacenamiento: Archivo corrupto: longitud insuficiente para cabecera de checksum";
  struct Case {
    std::string name;
    std::filesystem::path path;
    Bytes file;
    std::string want;  // "(ok)": loads unchanged
  };
  // Offset 3 hits the stored hash, while offsets 100 and 200 hit the payload. A byte appended
  // outside the envelope fails the checksum, but one inside a rewrapped payload passes it and
  // reaches the decoder, which rejects it for a body and ignores it for a header. The body cut
  // right after its header fails reading a u32 at header size + 4.
  const Case cases[] = {
      {"body: 40 bytes", body, Bytes(good_body.begin(), good_body.begin() + 40), short_text},
      {"body: flipped hash byte", body, flip(good_body, 3), mismatch(flip(good_body, 3))},
      {"body: flipped payload byte", body, flip(good_body, 200), mismatch(flip(good_body, 200))},
      {"body: trailing byte after the envelope", body, plus(good_body, 0), mismatch(plus(good_body, 0))},
      {"body: payload with a trailing byte", body, ChecksummedFile::wrap(plus(body_payload, 0)),
       "Fallo de codec en almacenamiento: Bytes excedentes inesperados al final del bloque"},
      {"body: payload cut to its header", body, ChecksummedFile::wrap(ByteSpan(body_payload).first(4 + header_payload.size())),
       fmt::format("Fallo de codec en almacenamiento: Bytes insuficientes para leer u32 en offset {}", header_payload.size() + 4)},
      {"header: 0 bytes", header, {}, short_text},
      {"header: flipped payload byte", header, flip(good_header, 100), mismatch(flip(good_header, 100))},
      {"header: trailing byte after the envelope", header, plus(good_header, 7), mismatch(plus(good_header, 7))},
      {"header: payload with trailing bytes", header, ChecksummedFile::wrap(plus(header_payload, 7)), "(ok)"},
      {"header: payload of 63 bytes", header, ChecksummedFile::wrap(ByteSpan(header_payload).first(63)),
       "Fallo de codec en almacenamiento: Bytes insuficientes para leer Hash512 en offset 0"},
  };
  // Restores both files, then overwrites the one under test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(body, good_body);
    write_raw(header, good_header);
    write_raw(c.path, c.file);
    // Body damage is reached through the index and load_block_by_height. Header damage is reached
    // through load_header_by_height, which reads the header file whenever it exists.
    if (c.path == body) {
      EXPECT_EQ(error_text(load_block_by_height(dir(), 6)), c.want);
    } else {
      auto got = load_header_by_height(dir(), 6);
      EXPECT_EQ(error_text(got), c.want);
      // Only the case with trailing header payload bytes succeeds, and its result must still equal
      // the stored header.
      if (got) {
        EXPECT_EQ(*got, block(6).header());
      }
    }
  }
}

// A fabricated data directory: ten heights, one of them in the flat layout, one without header,
// one with a broken index and one whose body is damaged and headerless.
TEST_F(BlockStoreTest, PruningWalksForwardFromTheMarker) {
  // Height 3 goes flat, 5 and 8 lose their headers, 6 gets a 127-digit index, and 8's body is
  // damaged at byte 100 so its header cannot be rebuilt.
  store({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  std::filesystem::rename(block_file_path(dir(), hash(3)), flat_block_file_path(dir(), hash(3)));
  std::filesystem::rename(header_file_path(dir(), 3), flat_header_file_path(dir(), 3));
  std::filesystem::rename(height_index_path(dir(), 3), flat_height_index_path(dir(), 3));
  std::filesystem::remove(header_file_path(dir(), 5));
  write_raw(height_index_path(dir(), 6), as_bytes(hash(6).to_hex().substr(1)));
  std::filesystem::remove(header_file_path(dir(), 8));
  Bytes broken = read_raw(block_file_path(dir(), hash(8)));
  broken[100] ^= 1;
  write_raw(block_file_path(dir(), hash(8)), broken);

  // First run of a node: no marker, starts at the genesis height.
  EXPECT_EQ(prune_blocks_below(dir(), 4).value(), (PruneReport{4, 4}));
  EXPECT_EQ(load_last_pruned_height(dir()).value(), 3u);
  EXPECT_FALSE(path_exists(flat_block_file_path(dir(), hash(3))));
  for (std::uint64_t h : {0, 1, 2, 3}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(error_text(load_block_by_height(dir(), h)),
              fmt::format("Bloque en altura #{} fue podado por política de retención de 31 días", h));
    auto err = load_block_by_height(dir(), h).error();
    EXPECT_EQ(err.kind(), StorageError::Kind::kBlockPruned);
    EXPECT_EQ(err.height(), h);
    EXPECT_EQ(load_header_by_height(dir(), h).value(), block(h).header());
    EXPECT_TRUE(is_block_pruned(dir(), h));
  }
  EXPECT_FALSE(is_block_pruned(dir(), 4));

  // Nothing new below the limit: no file is touched, not even the marker.
  write_raw(last_pruned_path(dir()), Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB});
  EXPECT_EQ(prune_blocks_below(dir(), 4).value(), (PruneReport{0, 4}));
  // Start 4 is not below limit 4 or limit 2, so both calls return early with a count of zero.
  EXPECT_EQ(prune_blocks_below(dir(), 2).value(), (PruneReport{0, 2}));
  EXPECT_EQ(read_raw(last_pruned_path(dir())).size(), 10u);

  // From start 4: 4 is deleted, 5 is rebuilt then deleted, 6 is skipped at its index, 7 is
  // deleted, 8 is skipped because the rebuild fails, and 9 is deleted.
  EXPECT_EQ(prune_blocks_below(dir(), 10).value(), (PruneReport{4, 10}));  // 4, 5, 7, 9
  EXPECT_EQ(load_last_pruned_height(dir()).value(), 9u);
  // Height 5 lost its header: it was rebuilt from the body before the body went.
  EXPECT_EQ(read_checked_file(header_file_path(dir(), 5)).value(), encode_block_header(block(5).header()));
  EXPECT_EQ(error_text(load_block_by_height(dir(), 5)), "Bloque en altura #5 fue podado por política de retención de 31 días");
  // Height 6's index is unreadable and height 8's header cannot be rebuilt: both bodies stay, for good.
  EXPECT_TRUE(path_exists(block_file_path(dir(), hash(6))));
  EXPECT_TRUE(path_exists(block_file_path(dir(), hash(8))));
  EXPECT_FALSE(path_exists(header_file_path(dir(), 8)));
  for (std::uint64_t h : {4, 7, 9}) EXPECT_TRUE(is_block_pruned(dir(), h)) << h;
  // Headers and index files are never deleted.
  for (std::uint64_t h = 0; h < 10; ++h) EXPECT_TRUE(find_height_index_file(dir(), h)) << h;

  // A marker at the very top leaves nothing to visit instead of wrapping to 0.
  ASSERT_TRUE(save_last_pruned_height(dir(), UINT64_MAX));
  EXPECT_EQ(prune_blocks_below(dir(), 20).value(), (PruneReport{0, 20}));
}

TEST_F(BlockStoreTest, RetentionPruningFollowsModeAndWindow) {
  store({0, 1, 899, 900});
  // Storage::open creates the directory and returns the handle whose dir() the retention wrapper
  // prunes.
  auto storage = Storage::open(dir()).value();
  PruningConfig daemon = PruningConfig::daemon_default();
  const PruneReport empty{0, 0};
  // Any mode other than pruning gives the empty report, whatever the heights.
  EXPECT_EQ(apply_retention_pruning(storage, 670'500, {669'600, 900, PruningMode::kArchival}).value(), empty);
  EXPECT_EQ(apply_retention_pruning(storage, 670'500, {669'600, 900, PruningMode::kUnset}).value(), empty);
  // Committed 670500 prunes below 900 further down, so the daemon default retains 669600 blocks;
  // at committed 669600 the retention window covers every height.
  EXPECT_EQ(apply_retention_pruning(storage, 669'600, daemon).value(), empty);
  // None of the no-op calls create a marker file.
  EXPECT_FALSE(path_exists(last_pruned_path(dir())));

  auto first = apply_retention_pruning(storage, 670'500, daemon).value();
  // Heights 0, 1 and 899 lie below 900 and lose their bodies; 900 keeps its body.
  EXPECT_EQ(first, (PruneReport{3, 900}));
  EXPECT_EQ(prune_report_line(first),
            "  [Poda 31 Días] Bloques anteriores a #900 podados (3 bloques liberados). Cabeceras preservadas.");
  EXPECT_EQ(load_last_pruned_height(dir()).value(), 899u);
  EXPECT_EQ(load_block_by_height(dir(), 900).value(), block(900));

  // Committed 671400 gives limit 1800. From marker 899, only height 900 still has a body, so one
  // block is pruned.
  EXPECT_EQ(apply_retention_pruning(storage, 671'400, daemon).value(), (PruneReport{1, 1800}));
  EXPECT_EQ(load_last_pruned_height(dir()).value(), 1799u);
}

}  // namespace
}  // namespace veko

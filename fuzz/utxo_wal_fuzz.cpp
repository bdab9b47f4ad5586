// The UTXO write-ahead log as start-up finds it: the input is the whole file, scanned, then
// replayed over an empty state in a temporary data directory. Replay either fails (a record that
// does not decode or apply) or cuts the file back to the end of its last good record, after which
// a second scan sees exactly the same records and nothing after them.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "fuzz_check.hpp"
#include "monetary/emission.hpp"
#include "storage/state_files.hpp"
#include "storage/utxo_store.hpp"

namespace {

namespace fs = std::filesystem;

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "veko-fuzz-wal-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) veko::fuzz::check_failed("mkdtemp", __FILE__, __LINE__);
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

veko::Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return veko::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  static ScratchDir scratch;  // one per process, removed at exit
  const ByteSpan in = fuzz::input(data, size);

  const WalScan scan = scan_utxo_wal(in);
  FUZZ_CHECK(scan.good_end <= in.size());
  for (const WalScan::Record& r : scan.records) {
    FUZZ_CHECK(r.block.data() >= in.data() && r.block.data() + r.block.size() <= in.data() + scan.good_end);
  }

  const DataDir dir = scratch.path;
  FUZZ_CHECK(ensure_state_dir(dir).has_value());
  const fs::path wal = utxo_wal_path(dir);
  {
    std::ofstream out(wal, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
  }
  UtxoState state;
  auto replay = replay_utxo_wal(dir, state, kEmissionHorizon);
  if (replay) {
    FUZZ_CHECK(replay->applied + replay->skipped == scan.records.size());
    FUZZ_CHECK(replay->cut_bytes == in.size() - scan.good_end);
    const Bytes left = read_file(wal);
    FUZZ_CHECK(left.size() == scan.good_end);
    const WalScan rescan = scan_utxo_wal(left);
    FUZZ_CHECK(rescan.records.size() == scan.records.size() && rescan.good_end == left.size());
  }
  std::error_code ec;
  fs::remove(wal, ec);
  return 0;
}

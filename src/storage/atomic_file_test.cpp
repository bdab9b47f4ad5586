/*
 * Exercises the atomic writers and checked reads in a temporary directory. It covers envelope
 * bytes against known hashes, streamed writes, directory creation and file mode, temporary naming
 * and the shared counter, failures that must leave the target and no temporary behind, hard-link
 * replacement, error texts, and SIGKILL at random moments. Tests that change process state
 * (capabilities, the file-size limit, repeated kills) fork a child that reports through its exit
 * status, so the parent keeps its own limits and capabilities.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "common/hex.hpp"
#include "storage/atomic_file.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::list_files;
using testing::read_raw;
using testing::write_raw;

// BLAKE3 extendable output, first 64 bytes, of the empty string and of "abc" (computed with b3sum).
constexpr std::string_view kHashEmpty =
    "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"
    "e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a";
constexpr std::string_view kHashAbc =
    "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"
    "1fb250ae7393f5d02813b65d521a0d492d9ba09cf7ce7f4cffd900f23374bf0b";

// Each test gets its own directory through dir().
class AtomicFileTest : public testing::TempDirTest {};

// Gives up, in this process's effective set, the capabilities that let root ignore file permission
// bits; a process without them is unchanged.
bool drop_permission_overrides() {
  // Version 3 header with pid 0, which addresses the calling process.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  // The current sets are read first, so only three effective bits change and everything else is
  // written back as it was.
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Capability numbers above 31 fall in data[1]: word cap / 32, bit cap % 32.
  for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[cap / 32].effective &= ~(1u << (cap % 32));
  // Only the effective set is lowered and the permitted set is left as it was.
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(AtomicFileTest, EnvelopeIsHashThenPayload) {
  auto empty = dir() / "empty.bin";
  ASSERT_TRUE(write_checked_file(empty, {}));
  // An empty payload leaves a 64-byte file made of the hash alone.
  EXPECT_EQ(hex_encode(read_raw(empty)), kHashEmpty);
  auto got = read_checked_file(empty);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());

  auto abc = dir() / "abc.bin";
  ASSERT_TRUE(write_checked_file(abc, as_bytes("abc")));
  // The payload follows the hash unchanged: "abc" is hex 616263.
  EXPECT_EQ(hex_encode(read_raw(abc)), std::string(kHashAbc) + "616263");
  EXPECT_EQ(read_checked_file(abc).value(), to_bytes("abc"));
}

// The file written in pieces is the envelope write_checked_file makes of the joined pieces; until
// finish() the target keeps its old content, and a writer dropped unfinished leaves no file behind.
TEST_F(AtomicFileTest, PiecesMakeTheSameEnvelopeAndAnUnfinishedWriterLeavesNothing) {
  // "sub" is created by the first write; that first content is plain, with no envelope.
  auto target = dir() / "sub" / "pieces.bin";
  ASSERT_TRUE(write_file_atomic(target, as_bytes("old")));
  auto out = CheckedFileWriter::open(target);
  ASSERT_TRUE(out) << out.error().message();
  // The empty piece adds nothing, so the payload is 3 bytes.
  for (std::string_view piece : {"a", "", "bc"}) ASSERT_TRUE(out->append(as_bytes(piece)));
  EXPECT_EQ(out->payload_size(), 3u);
  // Pieces go to the temporary file; the target is untouched until finish().
  EXPECT_EQ(read_raw(target), to_bytes("old"));
  auto digest = out->finish();
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(digest->to_hex(), kHashAbc);
  EXPECT_EQ(hex_encode(read_raw(target)), std::string(kHashAbc) + "616263");
  // Only the target is listed, because the rename consumed the temporary.
  EXPECT_EQ(list_files(dir() / "sub"), std::vector<std::string>{"pieces.bin"});

  {
    // Leaving this block destroys the writer, which unlinks its temporary.
    auto dropped = CheckedFileWriter::open(target);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->append(as_bytes("new")));
  }
  // The dropped writer never renamed anything.
  EXPECT_EQ(read_checked_file(target).value(), to_bytes("abc"));
  EXPECT_EQ(list_files(dir() / "sub"), std::vector<std::string>{"pieces.bin"});
}

TEST_F(AtomicFileTest, CreatesDirectoriesReplacesAndLeavesNoTemporary) {
  // Three missing directory levels under dir().
  auto target = dir() / "a" / "b" / "c" / "file.dat";
  ASSERT_TRUE(write_file_atomic(target, as_bytes("first")));
  ASSERT_TRUE(write_file_atomic(target, as_bytes("second")));
  EXPECT_EQ(read_raw(target), to_bytes("second"));
  EXPECT_EQ(list_files(dir()), std::vector<std::string>{"a/b/c/file.dat"});
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The file is created and then chmod-ed to 0600, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicFileTest, StaleTemporaryOfSameNameIsTruncatedAndMadePrivate) {
  auto target = dir() / "wallet.dat";
  // A leftover file sits at exactly the name the next write will take.
  auto stale = temp_file_path(target, temp_file_counter());
  write_raw(stale, Bytes(1000, 0xEE));
  // O_TRUNC keeps this mode; only the fchmod in open() brings it back to 0600.
  ASSERT_EQ(::chmod(stale.c_str(), 0644), 0);
  ASSERT_TRUE(write_file_atomic(target, as_bytes("x")));
  EXPECT_EQ(read_raw(target), to_bytes("x"));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The stale name was truncated to 1 byte, written, and renamed onto the target.
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST_F(AtomicFileTest, TemporaryNameCarriesPidAndCounter) {
  EXPECT_EQ(temp_file_path("data/meta/chain.meta", 17).string(), fmt::format("data/meta/chain.meta.{}_17.tmp", ::getpid()));

  // Every write that gets past directory creation takes one value, whatever its target and
  // whether it then fails; a write that cannot create its directory takes none.
  std::uint64_t n = temp_file_counter();
  ASSERT_TRUE(write_file_atomic(dir() / "x", as_bytes("1")));
  EXPECT_EQ(temp_file_counter(), n + 1);
  ASSERT_TRUE(write_checked_file(dir() / "y" / "z", as_bytes("2")));
  EXPECT_EQ(temp_file_counter(), n + 2);
  std::filesystem::create_directory(dir() / "is_a_dir");
  // Open succeeds and the rename onto a directory fails, so the counter still advances to n + 3.
  EXPECT_FALSE(write_file_atomic(dir() / "is_a_dir", as_bytes("3")));
  EXPECT_EQ(temp_file_counter(), n + 3);
  // "x" is a regular file, so directory creation fails before a value is taken.
  EXPECT_FALSE(write_file_atomic(dir() / "x" / "under_a_file", as_bytes("4")));
  EXPECT_EQ(temp_file_counter(), n + 3);
}

TEST_F(AtomicFileTest, FailedRenameRemovesTemporaryAndKeepsTarget) {
  auto target = dir() / "target";
  // A non-empty directory at the target; a file cannot be renamed over it.
  std::filesystem::create_directory(target);
  write_raw(target / "inside", as_bytes("keep"));
  auto r = write_file_atomic(target, as_bytes("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::kIo);
  // Only the directory's own file is left: the failed writer removed its temporary.
  EXPECT_EQ(list_files(dir()), std::vector<std::string>{"target/inside"});
  EXPECT_EQ(read_raw(target / "inside"), to_bytes("keep"));
}

// A second name for a file on the device: in place of an older target, no temporary left, and
// the target keeps its bytes when the source is later replaced whole or removed.
TEST_F(AtomicFileTest, LinkGivesASecondNameThatOutlivesTheFirst) {
  auto source = dir() / "pending" / "block.dat";
  auto target = dir() / "blocks" / "ab" / "block.dat";
  ASSERT_TRUE(write_checked_file(source, as_bytes("record")));
  ASSERT_TRUE(write_file_atomic(target, as_bytes("older")));
  ASSERT_TRUE(link_file_atomic(source, target));
  EXPECT_EQ(read_checked_file(target).value(), to_bytes("record"));
  EXPECT_EQ(list_files(dir()), (std::vector<std::string>{"blocks/ab/block.dat", "pending/block.dat"}));

  // Replacing the source gives that name a new file; the target still names the old one.
  ASSERT_TRUE(write_checked_file(source, as_bytes("replaced")));
  EXPECT_EQ(read_checked_file(target).value(), to_bytes("record"));
  // Removing one name leaves the data reachable through the other.
  std::filesystem::remove(source);
  EXPECT_EQ(read_checked_file(target).value(), to_bytes("record"));

  // No source, or a target that cannot be replaced: an error, the target as it was, no temporary.
  auto kept = link_file_atomic(source, target);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind(), StorageError::Kind::kIo);
  ASSERT_TRUE(write_checked_file(source, as_bytes("again")));
  std::filesystem::create_directory(dir() / "a_dir");
  write_raw(dir() / "a_dir" / "inside", as_bytes("keep"));
  // Renaming the link over a directory fails, and the temporary link is unlinked.
  EXPECT_FALSE(link_file_atomic(source, dir() / "a_dir"));
  EXPECT_EQ(list_files(dir()), (std::vector<std::string>{"a_dir/inside", "blocks/ab/block.dat", "pending/block.dat"}));
  EXPECT_EQ(read_checked_file(target).value(), to_bytes("record"));
}

// Root is bound by permission bits only without the capabilities that override them: the write
// runs in a child that gives those up, so the test means the same for root as for anyone else.
TEST_F(AtomicFileTest, UnwritableDirectoryFailsWithIoAndLeavesTarget) {
  auto target = dir() / "ro" / "f";
  ASSERT_TRUE(write_file_atomic(target, as_bytes("old")));
  // 0500 allows listing and entering but not creating files, so the write fails at open().
  ASSERT_EQ(::chmod((dir() / "ro").c_str(), 0500), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!drop_permission_overrides()) ::_exit(2);
    auto r = write_file_atomic(target, as_bytes("new"));
    if (r) ::_exit(3);
    // The text is strerror's, after the storage prefix.
    if (r.error().message() != "Error de E/S en almacenamiento: Permission denied") ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod((dir() / "ro").c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: capabilities kept, 3: the write went through, 4: another error";
  EXPECT_EQ(read_raw(target), to_bytes("old"));
}

// A write that fails half-way (here: the file-size limit) removes its temporary file and leaves
// the target as it was. Run in a child so the limit stays there.
TEST_F(AtomicFileTest, FailedWriteRemovesTemporaryAndKeepsTarget) {
  auto target = dir() / "f";
  ASSERT_TRUE(write_file_atomic(target, as_bytes("old")));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim{1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(2);
    // 5000 bytes against a 1000-byte limit fails part way through write_fully.
    auto r = write_file_atomic(target, Bytes(5000, 1));
    if (r || r.error().message() != "Error de E/S en almacenamiento: File too large") ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_raw(target), to_bytes("old"));
  EXPECT_EQ(list_files(dir()), std::vector<std::string>{"f"});
}

TEST_F(AtomicFileTest, MissingFileIsIoNotFound) {
  auto r = read_checked_file(dir() / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_EQ(r.error().message(), "Error de E/S en almacenamiento: No such file or directory");
  EXPECT_FALSE(path_exists(dir() / "nope"));
  // A missing path is a plain false, not an error.
  EXPECT_EQ(path_status(dir() / "nope").value(), false);
}

// The corruption table of the envelope itself; every store's own table adds its payload faults.
TEST_F(AtomicFileTest, CorruptionTable) {
  // 64 header bytes plus the 7 payload bytes: 71 in all.
  Bytes good = ChecksummedFile::wrap(as_bytes("payload"));
  Hash512 stored = Hash512::from_slice(ByteSpan(good).first(64)).value();
  const std::string short_text =
      "Fallo de codec en almacenamiento: Archivo corrupto: longitud insuficiente para cabecera de checksum";
  // Builds the expected text the way unwrap does: the stored first 64 bytes against the hash of
  // the rest.
  auto mismatch = [&](const Bytes& file) {
    Hash512 exp = Hash512::from_slice(ByteSpan(file).first(64)).value();
    Hash512 act = hash512(ByteSpan(file).subspan(64));
    return fmt::format("Fallo de integridad en almacenamiento: esperado {}, encontrado {}", exp, act);
  };
  // Toggles the low bit of one byte of a fresh copy.
  auto flip = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  // Long enough for a header, so the empty payload's hash is compared with 64 zero bytes.
  Bytes zero_header(64, 0);
  struct Case {
    std::string name;
    Bytes file;
    std::string want;
  };
  const Case cases[] = {
      {"empty file", {}, short_text},
      {"one byte", Bytes(1, 0xAF), short_text},
      {"63 bytes", Bytes(good.begin(), good.begin() + 63), short_text},
      {"64 bytes, not the empty hash", zero_header, mismatch(zero_header)},
      {"flipped first hash byte", flip(0), mismatch(flip(0))},
      {"flipped last hash byte", flip(63), mismatch(flip(63))},
      {"flipped first payload byte", flip(64), mismatch(flip(64))},
      {"flipped last payload byte", flip(good.size() - 1), mismatch(flip(good.size() - 1))},
      {"trailing byte", trailing, mismatch(trailing)},
      {"payload cut short", Bytes(good.begin(), good.end() - 1), mismatch(Bytes(good.begin(), good.end() - 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = dir() / "f";
    write_raw(p, c.file);
    auto r = read_checked_file(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // Only checksum errors carry an expected digest, which must be the file's own first 64 bytes.
    if (r.error().kind() == StorageError::Kind::kChecksumMismatch) {
      EXPECT_EQ(r.error().expected(), Hash512::from_slice(ByteSpan(c.file).first(64)).value());
    }
  }
  // Flipping a payload byte leaves the header alone, so the expected digest is still the original
  // stored one.
  EXPECT_NE(mismatch(flip(64)).find(stored.to_hex()), std::string::npos);
}

TEST(StorageErrorText, EveryVariant) {
  Hash512 a, b;
  a.bytes.fill(0xAB);
  b.bytes.fill(0x01);
  std::string ha = a.to_hex(), hb = b.to_hex();
  struct Case {
    StorageError err;
    std::string message, debug;
  };
  const Case cases[] = {
      {StorageError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "Error de E/S en almacenamiento: No such file or directory", "Io(No such file or directory (os error 2))"},
      {StorageError::block_not_found(a), "Bloque no encontrado en disco: " + ha, "BlockNotFound(Hash512(" + ha + "))"},
      {StorageError::block_pruned(1234567),
       "Bloque en altura #1234567 fue podado por política de retención de 31 días", "BlockPruned(1234567)"},
      {StorageError::account_not_found(a), "Cuenta no encontrada en el estado consolidado: " + ha,
       "AccountNotFound(" + ha + ")"},
      {StorageError::qc_not_found(b), "Certificado QC no encontrado en disco: " + hb, "QcNotFound(Hash512(" + hb + "))"},
      {StorageError::checksum_mismatch(a, b), "Fallo de integridad en almacenamiento: esperado " + ha + ", encontrado " + hb,
       "ChecksumMismatch { expected: Hash512(" + ha + "), actual: Hash512(" + hb + ") }"},
      {StorageError::serialization("QC en metadatos truncado"), "Fallo de codec en almacenamiento: QC en metadatos truncado",
       "SerializationError(\"QC en metadatos truncado\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.err.message(), c.message);
    // Formatting with fmt yields the same text as message().
    EXPECT_EQ(fmt::format("{}", c.err), c.message);
    EXPECT_EQ(c.err.debug(), c.debug);
  }
}

// A child rewrites one file through the writer without pause and is killed with SIGKILL at random
// instants. Whatever the instant, the target holds one of the two versions whole, and the only
// debris are temporary files.
TEST_F(AtomicFileTest, SigkillAtAnyInstantLeavesOldOrNewWhole) {
  auto target = dir() / "meta" / "state.bin";
  // Different sizes and byte patterns, so a mix of the two or a truncated file is told apart from
  // either version.
  Bytes a(200 * 1024), b(300 * 1024);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 5);
  ASSERT_TRUE(write_checked_file(target, a));

  // A fixed seed repeats the same series of delays; the scheduling still differs from run to run.
  std::mt19937_64 rng(0x5EED);
  int seen_a = 0, seen_b = 0, with_debris = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rounds = 0;
  // At most 60 rounds or 3 seconds, whichever comes first, and at least 10 must run.
  while (rounds < 60 && std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        // The child alternates b and a without pause and exits with 3 only if a write fails, which
        // the signal check below catches.
        if (!write_checked_file(target, b) || !write_checked_file(target, a)) ::_exit(3);
      }
    }
    // The kill lands between 0 and 19999 microseconds after the fork.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: status " << status;

    auto got = read_checked_file(target);
    // A read that passes the checksum means one version was found whole.
    ASSERT_TRUE(got) << "round " << rounds << ": " << got.error().message();
    ASSERT_TRUE(*got == a || *got == b) << "round " << rounds << ": neither version";
    (*got == a ? seen_a : seen_b)++;
    bool debris = false;
    for (const auto& f : list_files(dir())) {
      if (f == "meta/state.bin") continue;
      // SIGKILL skips destructors, so temporaries can be left behind; they are tolerated and
      // counted, but nothing else may appear.
      ASSERT_TRUE(f.ends_with(".tmp")) << f;
      debris = true;
    }
    with_debris += debris;
  }
  // Records the counts as test properties, without asserting on how they are spread.
  RecordProperty("rounds", rounds);
  RecordProperty("old", seen_a);
  RecordProperty("new", seen_b);
  RecordProperty("debris", with_debris);
  EXPECT_GE(rounds, 10);
}

}  // namespace
}  // namespace veko

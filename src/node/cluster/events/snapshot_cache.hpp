#pragma once
// The answer to GetStateSnapshot (and to GetBlocks for a pruned height): the UTXO state as the node's
// own snapshot file `state/utxo_set.snapshot` holds it, at the height that file covers (its
// trailer), with that state's root.
//
// Built off the commit path: commits write that file whole (a temporary file renamed over it, every
// 100th height and at the heights that need it), so reading it needs no lock, and neither the
// worker's lock nor the UTXO state's or the storage's is taken here: a commit never waits for a
// peer's request, whatever the size of the state. The payload is sent as the file holds it; the
// root is computed from that payload's own decoding, so the answer is consistent whatever the file
// covers (a height that paid released stakes holds outputs that its header's root does not). A
// receiver that decodes the payload finds the root it was told.
//
// Built at most once per height the file covers: the file's identity (device, inode, size,
// modification time) is checked on every request, and only a new file is read; a new file that
// covers the height already built (the same state written again) keeps the answer built. Every
// request at that height gets the same payload, shared, not copied.
//
// Thread-safe: `mu_` lets one build run at a time and guards the cached answer; a request that
// comes while a build runs waits for it and takes its result. Runs on the blocking pool. No other
// lock is taken under it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/bytes.hpp"
#include "crypto-hash/hash512.hpp"

namespace veko {

struct SnapshotAnswer {
  std::uint64_t height = 0;
  Hash512 state_root;
  std::shared_ptr<const Bytes> payload;  // never null; the payload of a utxo_set.snapshot file
};

class SnapshotCache {
 public:
  // The answer from the snapshot file at `file`; nothing when it is missing, damaged, names no
  // height, or would not fit one message (then nothing is kept, and the next request tries again).
  [[nodiscard]] std::optional<SnapshotAnswer> get(const std::filesystem::path& file);

  // Answers built so far (each one reading and decoding the file once).
  std::uint64_t builds() const;

  // Tests: runs inside every build, once the file is read and before it is decoded.
  void set_build_hook(std::function<void()> hook);

  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };

 private:
  mutable std::mutex mu_;
  std::optional<SnapshotAnswer> cached_;  // guarded by mu_
  std::optional<FileIdentity> read_;      // guarded by mu_: the file `cached_` was taken from
  std::uint64_t builds_ = 0;              // guarded by mu_
  std::function<void()> hook_;            // guarded by mu_
};

}  // namespace veko

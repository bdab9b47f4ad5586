#pragma once
// The leaf hashes of the unspent outputs in outpoint order, the order the state root reads them in.
// Kept in sorted runs of at most kRunMax entries held contiguously, so that the walk the root makes
// over every leaf reads memory in order and a copy of the state allocates a run, not a node, per
// entry. A change moves at most one run's entries. Every run has room for kRunMax entries from the
// start, copies included, so that a change never reallocates one: a copied state (each view
// applies its block to one) would otherwise move a whole run to fresh memory at its first insert.

#include <cstddef>
#include <utility>
#include <vector>

#include "crypto-hash/hash512.hpp"
#include "tx/transaction.hpp"

namespace veko {

class LeafHashIndex {
 public:
  static constexpr std::size_t kRunMax = 128;

  LeafHashIndex() = default;
  LeafHashIndex(const LeafHashIndex& other);
  LeafHashIndex& operator=(const LeafHashIndex& other);
  LeafHashIndex(LeafHashIndex&&) noexcept = default;
  LeafHashIndex& operator=(LeafHashIndex&&) noexcept = default;

  void insert_or_assign(const OutPoint& outpoint, const Hash512& leaf);
  // False when the outpoint was not there.
  bool erase(const OutPoint& outpoint);
  const Hash512* find(const OutPoint& outpoint) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // f(outpoint, leaf hash) for every entry, in ascending outpoint order.
  template <typename F>
  void for_each(F&& f) const {
    for (const Run& run : runs_) {
      for (const auto& [outpoint, leaf] : run) f(outpoint, leaf);
    }
  }

  // The same entries, however they are split into runs.
  bool operator==(const LeafHashIndex& other) const;

 private:
  using Run = std::vector<std::pair<OutPoint, Hash512>>;
  // The run that holds the outpoint or would: the first whose last entry is not below it, else the
  // last run. runs_ must not be empty.
  std::size_t run_for(const OutPoint& outpoint) const;
  void set_last(std::size_t r) { lasts_[r] = runs_[r].back().first; }

  std::vector<Run> runs_;         // non-empty, each sorted, each wholly below the next
  std::vector<OutPoint> lasts_;   // lasts_[r] = runs_[r].back().first, searched without visiting a run
  std::size_t size_ = 0;
};

}  // namespace veko

/*
 * Stores outpoint-to-leaf-hash pairs as a vector of sorted runs, with a parallel vector holding
 * each run's last outpoint. Each look-up first binary-searches lasts_ through run_for to pick a
 * run, then binary-searches inside that run. Inserts split a full run in two, and erases drop an
 * emptied run or fold a short one into its successor; both keep lasts_ in step with runs_.
 */
#include "ledger/leaf_hash_index.hpp"

#include <algorithm>

namespace veko {

namespace {
// Comparator for lower_bound inside a run: it orders an entry by its outpoint alone and ignores
// the leaf hash.
bool entry_below(const std::pair<OutPoint, Hash512>& entry, const OutPoint& outpoint) { return entry.first < outpoint; }
}  // namespace

LeafHashIndex::LeafHashIndex(const LeafHashIndex& other) : lasts_(other.lasts_), size_(other.size_) {
  runs_.reserve(other.runs_.size());
  for (const Run& run : other.runs_) {
    // Reserving before assign gives each copied run room for kRunMax entries; copying the vector
    // directly would size it to its entries only.
    Run& copy = runs_.emplace_back();
    copy.reserve(kRunMax);
    copy.assign(run.begin(), run.end());
  }
}

LeafHashIndex& LeafHashIndex::operator=(const LeafHashIndex& other) {
  // The temporary comes from the copy constructor, so its reserved capacity survives the move into
  // *this.
  if (this != &other) *this = LeafHashIndex(other);
  return *this;
}

std::size_t LeafHashIndex::run_for(const OutPoint& outpoint) const {
  const auto it = std::lower_bound(lasts_.begin(), lasts_.end(), outpoint);
  // With lasts_ [5, 9], outpoint 3 or 5 gives run 0 and 7 gives run 1. An outpoint of 12 is above
  // every run and also gives run 1, where it becomes the new last.
  return it == lasts_.end() ? lasts_.size() - 1 : static_cast<std::size_t>(it - lasts_.begin());
}

void LeafHashIndex::insert_or_assign(const OutPoint& outpoint, const Hash512& leaf) {
  if (runs_.empty()) {
    runs_.emplace_back().reserve(kRunMax);
    runs_.back().emplace_back(outpoint, leaf);
    lasts_.push_back(outpoint);
    size_ = 1;
    return;
  }
  std::size_t r = run_for(outpoint);
  auto it = std::lower_bound(runs_[r].begin(), runs_[r].end(), outpoint, entry_below);
  if (it != runs_[r].end() && it->first == outpoint) {
    it->second = leaf;
    return;
  }
  if (runs_[r].size() == kRunMax) {
    // Full: split in halves, the upper half becoming the next run, and insert into the half the
    // outpoint belongs to.
    Run upper;
    upper.reserve(kRunMax);
    upper.assign(runs_[r].begin() + kRunMax / 2, runs_[r].end());
    // Shrinking keeps the capacity, so the lower half still has room for kRunMax entries; with
    // kRunMax 128, each half holds 64.
    runs_[r].resize(kRunMax / 2);
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r) + 1, std::move(upper));
    lasts_.insert(lasts_.begin() + static_cast<std::ptrdiff_t>(r) + 1, runs_[r + 1].back().first);
    set_last(r);
    if (lasts_[r] < outpoint) ++r;
    // The old iterator pointed into the run as it was before the split, so the position is
    // searched again in the chosen half.
    it = std::lower_bound(runs_[r].begin(), runs_[r].end(), outpoint, entry_below);
  }
  runs_[r].insert(it, {outpoint, leaf});
  ++size_;
  // This is needed when the outpoint lands past the run's old last entry, which can only happen in
  // the final run.
  set_last(r);
}

bool LeafHashIndex::erase(const OutPoint& outpoint) {
  if (runs_.empty()) return false;
  const std::size_t r = run_for(outpoint);
  Run& run = runs_[r];
  const auto it = std::lower_bound(run.begin(), run.end(), outpoint, entry_below);
  if (it == run.end() || it->first != outpoint) return false;
  run.erase(it);
  --size_;
  if (run.empty()) {
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(r));
    lasts_.erase(lasts_.begin() + static_cast<std::ptrdiff_t>(r));
    return true;
  }
  // A run shrunk to a quarter joins its next neighbour when both fit in one, so that runs stay
  // long however the outputs are spent.
  if (r + 1 < runs_.size() && run.size() < kRunMax / 4 && run.size() + runs_[r + 1].size() <= kRunMax) {
    // For example, runs of 31 and 90 entries merge into one of 121. The moved entries are all
    // below next's, so they go in front and next's last is unchanged; that is why only lasts_[r]
    // is dropped.
    Run& next = runs_[r + 1];
    next.insert(next.begin(), std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(r));
    lasts_.erase(lasts_.begin() + static_cast<std::ptrdiff_t>(r));
    return true;
  }
  // The erased entry may have been the run's last.
  set_last(r);
  return true;
}

const Hash512* LeafHashIndex::find(const OutPoint& outpoint) const {
  if (runs_.empty()) return nullptr;
  const Run& run = runs_[run_for(outpoint)];
  const auto it = std::lower_bound(run.begin(), run.end(), outpoint, entry_below);
  return it != run.end() && it->first == outpoint ? &it->second : nullptr;
}

bool LeafHashIndex::operator==(const LeafHashIndex& other) const {
  if (size_ != other.size_) return false;
  // Both walked in order side by side; with equal sizes, other's runs last as long as these.
  std::size_t r = 0, i = 0;
  for (const Run& run : runs_) {
    for (const auto& entry : run) {
      // Steps to other's next run whenever the current one is used up.
      while (i == other.runs_[r].size()) {
        ++r;
        i = 0;
      }
      if (entry != other.runs_[r][i++]) return false;
    }
  }
  return true;
}

}  // namespace veko

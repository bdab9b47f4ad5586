#pragma once
// The building blocks of the UTXO set's compact indexes: records kept in chunks under stable 32-bit
// ids, a hash table of ids, and ids in sorted runs. An index entry is an id (4 bytes), found or
// ordered through the record it names, so no index repeats the 64-byte fields a record holds once.
// Every piece is a value: a copy is deep and allocates a chunk or a run at a time, not a node per
// entry.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

namespace veko::detail {

inline constexpr std::uint32_t kNoId = UINT32_MAX;

// Records of type T under stable ids. Memory grows a chunk at a time, so the store is never held
// twice while it grows (a vector doubling its one block would be, and would keep up to half of it
// unused), and a released id is the next one handed out. A record's address changes only while its
// chunk, the last one, still grows; its id never does.
template <typename T>
class IdPool {
 public:
  static constexpr std::uint32_t kChunkBits = 12;
  static constexpr std::uint32_t kChunk = std::uint32_t{1} << kChunkBits;

  // A default record under a new or reused id.
  std::uint32_t allocate() {
    if (!free_.empty()) {
      const std::uint32_t id = free_.back();
      free_.pop_back();
      return id;
    }
    if (chunks_.empty() || chunks_.back().size() == kChunk) {
      // Ids up to 2^32 - 1 - kChunk: the records would take hundreds of gigabytes first.
      if (chunks_.size() >= (kNoId >> kChunkBits)) std::abort();
      chunks_.emplace_back();
    }
    std::vector<T>& chunk = chunks_.back();
    if (chunk.size() == chunk.capacity()) chunk.reserve(std::min<std::size_t>(kChunk, std::max<std::size_t>(8, 2 * chunk.size())));
    chunk.emplace_back();
    return static_cast<std::uint32_t>(((chunks_.size() - 1) << kChunkBits) | (chunk.size() - 1));
  }
  // The record is reset to its default and its id reused.
  void release(std::uint32_t id) {
    (*this)[id] = T{};
    free_.push_back(id);
  }

  T& operator[](std::uint32_t id) { return chunks_[id >> kChunkBits][id & (kChunk - 1)]; }
  const T& operator[](std::uint32_t id) const { return chunks_[id >> kChunkBits][id & (kChunk - 1)]; }
  std::size_t live() const { return allocated() - free_.size(); }

  // f(id, record) for every id handed out, released ones (default records) included.
  template <typename F>
  void for_each_record(F&& f) {
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      for (std::size_t i = 0; i < chunks_[c].size(); ++i) f(static_cast<std::uint32_t>((c << kChunkBits) | i), chunks_[c][i]);
    }
  }

 private:
  std::size_t allocated() const { return chunks_.empty() ? 0 : (chunks_.size() - 1) * kChunk + chunks_.back().size(); }

  std::vector<std::vector<T>> chunks_;
  std::vector<std::uint32_t> free_;
};

// A value of type T beside each id of an IdPool, kept apart from its records so that a walk over
// these values alone reads no more memory than they take. Chunked the same way.
template <typename T>
class IdArray {
 public:
  static constexpr std::uint32_t kChunkBits = IdPool<int>::kChunkBits;
  static constexpr std::uint32_t kChunk = IdPool<int>::kChunk;

  // The value of `id`, made room for (a default value) when the array does not reach it yet.
  T& grow_to(std::uint32_t id) {
    const std::size_t c = id >> kChunkBits;
    const std::size_t i = id & (kChunk - 1);
    if (chunks_.size() <= c) chunks_.resize(c + 1);
    std::vector<T>& chunk = chunks_[c];
    if (chunk.size() <= i) {
      if (chunk.capacity() <= i) chunk.reserve(std::min<std::size_t>(kChunk, std::max<std::size_t>(8, 2 * (i + 1))));
      chunk.resize(i + 1);
    }
    return chunk[i];
  }
  T& operator[](std::uint32_t id) { return chunks_[id >> kChunkBits][id & (kChunk - 1)]; }
  const T& operator[](std::uint32_t id) const { return chunks_[id >> kChunkBits][id & (kChunk - 1)]; }

 private:
  std::vector<std::vector<T>> chunks_;
};

// Ids found by a hash of their record's key: open addressing with linear probing, and beside each
// id a tag byte (7 bits of its hash) so that a probe reads a record only when the tag matches. Five
// bytes a slot, at most 7/8 of the slots taken (removed entries count until the next rebuild). The
// hashes must come from the process-keyed hash, so that nobody can aim keys at one run of slots.
// The table keeps no key: `eq(id)` tells whether id's record has the key looked for, and
// `hash_of(id)` gives a stored id's hash when the table is rebuilt.
class IdHashTable {
 public:
  template <typename Eq>
  std::uint32_t find(std::uint64_t hash, const Eq& eq) const {
    if (tags_.empty()) return kNoId;
    const std::uint8_t tag = tag_of(hash);
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      if (tags_[i] == kEmpty) return kNoId;
      if (tags_[i] == tag && eq(ids_[i])) return ids_[i];
    }
  }

  // Adds an id whose key is not in the table.
  template <typename HashOf>
  void insert(std::uint64_t hash, std::uint32_t id, const HashOf& hash_of) {
    if ((used_ + deleted_ + 1) * 8 > tags_.size() * 7) {
      // Full of live entries: twice the room. Full of removed ones: rebuilt at the same size.
      rebuild((used_ + 1) * 16 > tags_.size() * 7 ? std::max<std::size_t>(16, 2 * tags_.size()) : tags_.size(), hash_of);
    }
    std::size_t i = hash & mask();
    while (tags_[i] > kDeleted) i = (i + 1) & mask();
    if (tags_[i] == kDeleted) --deleted_;
    tags_[i] = tag_of(hash);
    ids_[i] = id;
    ++used_;
  }

  // Takes out the id with the key; that id, or kNoId when there is none.
  template <typename Eq>
  std::uint32_t erase(std::uint64_t hash, const Eq& eq) {
    if (tags_.empty()) return kNoId;
    const std::uint8_t tag = tag_of(hash);
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      if (tags_[i] == kEmpty) return kNoId;
      if (tags_[i] == tag && eq(ids_[i])) {
        const std::uint32_t id = ids_[i];
        // A slot followed by an empty one ends no probe sequence another key relies on.
        if (tags_[(i + 1) & mask()] == kEmpty) {
          tags_[i] = kEmpty;
        } else {
          tags_[i] = kDeleted;
          ++deleted_;
        }
        --used_;
        return id;
      }
    }
  }

  // Room for `n` entries without a rebuild.
  template <typename HashOf>
  void reserve(std::size_t n, const HashOf& hash_of) {
    std::size_t capacity = 16;
    while (n * 8 > capacity * 7) capacity *= 2;
    if (capacity > tags_.size()) rebuild(capacity, hash_of);
  }

  std::size_t size() const { return used_; }

 private:
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint8_t kDeleted = 1;
  static std::uint8_t tag_of(std::uint64_t hash) { return static_cast<std::uint8_t>(0x80 | (hash >> 57)); }
  std::size_t mask() const { return tags_.size() - 1; }

  template <typename HashOf>
  void rebuild(std::size_t capacity, const HashOf& hash_of) {
    std::vector<std::uint8_t> tags(capacity, kEmpty);
    std::vector<std::uint32_t> ids(capacity, kNoId);
    for (std::size_t j = 0; j < tags_.size(); ++j) {
      if (tags_[j] <= kDeleted) continue;
      const std::uint64_t hash = hash_of(ids_[j]);
      std::size_t i = hash & (capacity - 1);
      while (tags[i] != kEmpty) i = (i + 1) & (capacity - 1);
      tags[i] = tags_[j];
      ids[i] = ids_[j];
    }
    tags_ = std::move(tags);
    ids_ = std::move(ids);
    deleted_ = 0;
  }

  std::vector<std::uint8_t> tags_;  // kEmpty, kDeleted, or 0x80 | the hash's top 7 bits
  std::vector<std::uint32_t> ids_;
  std::size_t used_ = 0;
  std::size_t deleted_ = 0;
};

// Ids in ascending order of their records' keys (unique), in sorted runs of at most kRunMax ids,
// each wholly below the next. Every run has room for kRunMax ids from the start, copies included,
// so a change never reallocates one; `lasts_` holds each run's greatest key, so that a search reads
// one run. A change moves at most one run's ids, and when runs split or join, one entry per run in
// the lists of runs. `key_of(id)` gives a stored id's key.
template <typename Key>
class OrderedIds {
 public:
  static constexpr std::size_t kRunMax = 256;

  OrderedIds() = default;
  OrderedIds(const OrderedIds& other) : lasts_(other.lasts_), size_(other.size_) {
    runs_.reserve(other.runs_.size());
    for (const auto& run : other.runs_) runs_.push_back(std::make_unique<Run>(*run));
  }
  OrderedIds& operator=(const OrderedIds& other) {
    if (this != &other) *this = OrderedIds(other);
    return *this;
  }
  OrderedIds(OrderedIds&&) noexcept = default;
  OrderedIds& operator=(OrderedIds&&) noexcept = default;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::uint32_t*;
    using reference = std::uint32_t;

    const_iterator() = default;
    std::uint32_t operator*() const { return ids_->runs_[run_]->ids[pos_]; }
    const_iterator& operator++() {
      if (++pos_ == ids_->runs_[run_]->size) {
        ++run_;
        pos_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& other) const { return run_ == other.run_ && pos_ == other.pos_; }

   private:
    friend class OrderedIds;
    const_iterator(const OrderedIds* ids, std::size_t run, std::uint32_t pos) : ids_(ids), run_(run), pos_(pos) {}
    const OrderedIds* ids_ = nullptr;
    std::size_t run_ = 0;
    std::uint32_t pos_ = 0;
  };
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, runs_.size(), 0}; }

  // The first id whose key is not below `key`.
  template <typename KeyOf>
  const_iterator lower_bound(const Key& key, const KeyOf& key_of) const {
    if (runs_.empty()) return end();
    const std::size_t r = run_for(key);
    const std::uint32_t pos = position(*runs_[r], key, key_of);
    if (pos == runs_[r]->size) return end();  // only the last run can end below the key
    return {this, r, pos};
  }

  // Adds an id whose key is not stored yet.
  template <typename KeyOf>
  void insert(std::uint32_t id, const Key& key, const KeyOf& key_of) {
    ++size_;
    if (runs_.empty()) {
      runs_.push_back(std::make_unique<Run>());
      runs_[0]->put(0, id);
      lasts_.push_back(key);
      return;
    }
    std::size_t r = run_for(key);
    std::uint32_t pos = position(*runs_[r], key, key_of);
    if (runs_[r]->size == kRunMax) {
      if (pos == kRunMax) {
        // Past the greatest key of all (only the last run ends below a key): a run of its own, so
        // that ids added in ascending order leave full runs behind.
        runs_.push_back(std::make_unique<Run>());
        runs_.back()->put(0, id);
        lasts_.push_back(key);
        return;
      }
      // Full: the upper half becomes the next run.
      constexpr std::uint32_t kHalf = kRunMax / 2;
      auto upper = std::make_unique<Run>();
      std::copy(runs_[r]->ids.begin() + kHalf, runs_[r]->ids.end(), upper->ids.begin());
      upper->size = kRunMax - kHalf;
      runs_[r]->size = kHalf;
      runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r) + 1, std::move(upper));
      const Key upper_last = lasts_[r];
      lasts_.insert(lasts_.begin() + static_cast<std::ptrdiff_t>(r) + 1, upper_last);
      lasts_[r] = key_of(runs_[r]->ids[kHalf - 1]);
      if (pos > kHalf) {
        ++r;
        pos -= kHalf;
      }
    }
    runs_[r]->put(pos, id);
    if (pos + 1 == runs_[r]->size) lasts_[r] = key;
  }

  // Takes out the id with the key; that id, or kNoId when there is none.
  template <typename KeyOf>
  std::uint32_t erase(const Key& key, const KeyOf& key_of) {
    if (runs_.empty()) return kNoId;
    const std::size_t r = run_for(key);
    Run& run = *runs_[r];
    const std::uint32_t pos = position(run, key, key_of);
    if (pos == run.size || !(key_of(run.ids[pos]) == key)) return kNoId;
    const std::uint32_t id = run.ids[pos];
    std::copy(run.ids.begin() + pos + 1, run.ids.begin() + run.size, run.ids.begin() + pos);
    --run.size;
    --size_;
    if (run.size == 0) {
      drop_run(r);
      return id;
    }
    if (pos == run.size) lasts_[r] = key_of(run.ids[pos - 1]);
    // A run shrunk to a quarter joins a neighbour that has room for it, so that runs stay long
    // however the ids go.
    if (run.size < kRunMax / 4) {
      if (r + 1 < runs_.size() && run.size + runs_[r + 1]->size <= kRunMax) {
        Run& next = *runs_[r + 1];
        std::copy_backward(next.ids.begin(), next.ids.begin() + next.size, next.ids.begin() + next.size + run.size);
        std::copy(run.ids.begin(), run.ids.begin() + run.size, next.ids.begin());
        next.size += run.size;
        drop_run(r);
      } else if (r > 0 && runs_[r - 1]->size + run.size <= kRunMax) {
        Run& prev = *runs_[r - 1];
        std::copy(run.ids.begin(), run.ids.begin() + run.size, prev.ids.begin() + prev.size);
        prev.size += run.size;
        lasts_[r - 1] = lasts_[r];
        drop_run(r);
      }
    }
    return id;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Run {
    std::uint32_t size = 0;
    std::array<std::uint32_t, kRunMax> ids;
    void put(std::uint32_t pos, std::uint32_t id) {
      std::copy_backward(ids.begin() + pos, ids.begin() + size, ids.begin() + size + 1);
      ids[pos] = id;
      ++size;
    }
  };

  // The run that holds the key or would: the first whose greatest key is not below it, else the
  // last. runs_ must not be empty.
  std::size_t run_for(const Key& key) const {
    const auto it = std::lower_bound(lasts_.begin(), lasts_.end(), key);
    return it == lasts_.end() ? lasts_.size() - 1 : static_cast<std::size_t>(it - lasts_.begin());
  }
  template <typename KeyOf>
  static std::uint32_t position(const Run& run, const Key& key, const KeyOf& key_of) {
    std::uint32_t lo = 0, hi = run.size;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (key_of(run.ids[mid]) < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  void drop_run(std::size_t r) {
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(r));
    lasts_.erase(lasts_.begin() + static_cast<std::ptrdiff_t>(r));
  }

  std::vector<std::unique_ptr<Run>> runs_;  // non-empty runs
  std::vector<Key> lasts_;                  // lasts_[r] = the key of runs_[r]'s last id
  std::size_t size_ = 0;
};

}  // namespace veko::detail

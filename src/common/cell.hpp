#pragma once
// A value shared between threads behind one blocking mutex (the node's storage, UTXO state,
// mempool, account store, staking pool and consensus worker each live in one).
//
// Poisoning: a holder that unwinds with an exception may leave the value half-changed. The guard
// sees the unwinding when it is released and marks the cell poisoned; from then on every lock
// fails, for good, so nobody reads or extends a broken state. The caller of a failed lock ends its
// own task (a connection, a session); where that is the event loop or a command, the process.

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace veko {

class CellPoisoned {
 public:
  std::string message() const { return "Estado compartido inutilizable: un hilo falló mientras lo tenía bloqueado"; }
};

template <typename T>
class Cell {
 public:
  template <typename... Args>
  explicit Cell(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  // Holds the mutex until destroyed; never held across a suspension point.
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) cell_->poisoned_ = true;
    }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    friend class Cell;
    explicit Guard(Cell* cell) : cell_(cell), lock_(cell->mu_), exceptions_at_lock_(std::uncaught_exceptions()) {}
    Cell* cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  // Waits for the mutex; fails when the cell is poisoned (and then holds nothing).
  [[nodiscard]] std::expected<Guard, CellPoisoned> lock() {
    Guard guard(this);
    ++locks_taken_;
    if (poisoned_) return std::unexpected(CellPoisoned{});
    return guard;
  }

  // Marks the cell poisoned, as a holder that unwound would have. For tests and for callers that
  // catch a failure themselves but know the value is no longer sound.
  void poison() {
    std::lock_guard<std::mutex> hold(mu_);
    poisoned_ = true;
  }

  // How often the cell has been locked (read under no lock: for tests that check an operation
  // takes a cell only as often as its lock plan says, with no other thread running).
  std::uint64_t locks_taken() const { return locks_taken_; }
  bool poisoned() const {
    std::lock_guard<std::mutex> hold(mu_);
    return poisoned_;
  }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
  std::uint64_t locks_taken_ = 0;  // guarded by mu_
  T value_;                // guarded by mu_
};

// Shared by reference count: every clone refers to the same cell.
template <typename T>
using SharedCell = std::shared_ptr<Cell<T>>;

template <typename T, typename... Args>
SharedCell<T> make_shared_cell(Args&&... args) {
  return std::make_shared<Cell<T>>(std::forward<Args>(args)...);
}

}  // namespace veko

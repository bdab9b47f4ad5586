#pragma once
// A fixed number of permits taken without waiting: a limit on concurrent connections, jobs or
// requests. `try_acquire` either hands out a `Permit` or says no at once; the permit goes back when
// the `Permit` is destroyed, on every path, so a failed connection cannot leak its slot.
//
// Locking: the count is one atomic (compare-and-swap); no mutex.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace veko {

class Permits;

class Permit {
 public:
  Permit(Permit&& o) noexcept : owner_(std::move(o.owner_)) {}
  Permit& operator=(Permit&& o) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

 private:
  friend class Permits;
  explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
  void release();
  std::shared_ptr<Permits> owner_;
};

class Permits : public std::enable_shared_from_this<Permits> {
 public:
  static std::shared_ptr<Permits> create(std::size_t count);

  // A permit, or std::nullopt when all are taken.
  [[nodiscard]] std::optional<Permit> try_acquire();
  std::size_t available() const { return available_.load(std::memory_order_acquire); }
  std::size_t capacity() const { return capacity_; }

 private:
  friend class Permit;
  struct Token {};

 public:
  Permits(Token, std::size_t count) : capacity_(count), available_(count) {}

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> available_;
};

}  // namespace veko

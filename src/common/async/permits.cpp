/*
 * Permits are taken by a compare-and-swap decrement of one atomic count, and each Permit adds its
 * slot back once, on release or destruction.
 */
#include "common/async/permits.hpp"

namespace veko {

std::shared_ptr<Permits> Permits::create(std::size_t count) {
  return std::make_shared<Permits>(Token{}, count);
}

std::optional<Permit> Permits::try_acquire() {
  std::size_t n = available_.load(std::memory_order_acquire);
  while (n > 0) {
    // A failed exchange reloads n, so a racing take of the last permit ends the loop with nullopt.
    if (available_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_acquire))
      return Permit(shared_from_this());
  }
  return std::nullopt;
}

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
  }
  return *this;
}

void Permit::release() {
  if (owner_) {
    owner_->available_.fetch_add(1, std::memory_order_acq_rel);
    owner_.reset();
  }
}

}  // namespace veko

#pragma once
// Bounded parallel checks: run a check over n items and report the first failure in list order.
//
// Certificates and proof batches arrive from peers, so their item count is chosen by the sender; a
// thread per item would let a peer decide how many threads we start (and a failed start would have
// nowhere to go). Instead one process-wide pool of at most hardware-concurrency threads (the calling
// thread included) works through the items. The outcome is the one a sequential loop gives: the
// lowest-index failure, whatever the scheduling, so callers may switch between the two freely.
//
// Items are claimed in index order; once item k has failed no item above k is started, but every item
// already started finishes before the call returns (the checks read the caller's data). The caller
// always works on its own job too, so the call makes progress even when no pool thread could be
// started, and a check may itself run a parallel check without deadlock.

#include <cstddef>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace veko {

// Up to this many items are checked in turn on the calling thread, with no pool involved.
inline constexpr std::size_t kSequentialCheckLimit = 3;

namespace detail {

// Type-erased item check: returns true when item i passes. An exception escaping it counts as an
// abnormal end of that item.
struct ItemCheck {
  void* ctx;
  bool (*fn)(void* ctx, std::size_t index);
};

struct FirstFailure {
  std::size_t index;
  bool aborted;  // the check threw instead of answering
};

// Runs check over [0, n) on the pool; the lowest failing index, if any.
std::optional<FirstFailure> run_on_pool(std::size_t n, ItemCheck check);

}  // namespace detail

template <typename E>
struct ItemFailure {
  std::size_t index;
  std::optional<E> error;  // empty when the check ended abnormally (threw) instead of answering
};

// Number of threads (calling thread included) that a parallel check may use; at least 1.
std::size_t parallel_check_width();

// check(i) -> std::expected<void, E>. With n <= kSequentialCheckLimit the items are checked in turn on
// the calling thread; otherwise on the pool. Either way the result is the failure with the lowest
// index, or success.
template <typename E, typename Check>
[[nodiscard]] std::expected<void, ItemFailure<E>> check_all(std::size_t n, Check&& check) {
  if (n <= kSequentialCheckLimit) {
    for (std::size_t i = 0; i < n; ++i) {
      try {
        auto r = check(i);
        if (!r.has_value()) return std::unexpected(ItemFailure<E>{i, std::move(r).error()});
      } catch (...) {
        return std::unexpected(ItemFailure<E>{i, std::nullopt});
      }
    }
    return {};
  }

  // Failures are rare, so the one with the lowest index is kept under a mutex.
  struct Ctx {
    std::remove_reference_t<Check>* check = nullptr;
    std::mutex mu;
    std::size_t best = static_cast<std::size_t>(-1);
    std::optional<E> best_error;
  } ctx;
  ctx.check = &check;

  detail::ItemCheck erased{&ctx, [](void* p, std::size_t i) -> bool {
                             auto* c = static_cast<Ctx*>(p);
                             auto r = (*c->check)(i);
                             if (r.has_value()) return true;
                             std::lock_guard lock(c->mu);
                             if (i < c->best) {
                               c->best = i;
                               c->best_error.emplace(std::move(r).error());
                             }
                             return false;
                           }};
  auto failure = detail::run_on_pool(n, erased);
  if (!failure) return {};
  if (failure->aborted) return std::unexpected(ItemFailure<E>{failure->index, std::nullopt});
  // The pool's lowest failing index is an item whose check answered with an error, so it is `best`.
  return std::unexpected(ItemFailure<E>{failure->index, std::move(ctx.best_error)});
}

}  // namespace veko

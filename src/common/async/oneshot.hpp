#pragma once
// One-shot channel: one value, sent at most once, from one task to another.
//
//   auto [done_tx, done_rx] = make_oneshot<NetworkError>();
//   done_tx.send(err);                    // never waits; fails when the receiver is gone
//   auto err = co_await done_rx.recv();   // std::nullopt when the sender went away without a value
//
// `wait_ready()` waits for "a value, or the sender gone" without taking the value, so it can be a
// branch of a select without losing the value when the other branch wins; `try_recv()` then takes it.
//
// Locking: one std::mutex per one-shot (`OneShotState::mu`) guards the value, both presence flags and
// the waiting receiver; never held across a suspension; the value is destroyed outside it.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/this_coro.hpp>

#include "common/async/channel.hpp"
#include "common/async/wait_node.hpp"

namespace veko {

namespace async_detail {

template <typename T>
struct OneShotState {
  std::mutex mu;
  // Guarded by mu:
  std::optional<T> value;
  bool sender_done = false;  // sent, or the sender is gone
  bool receiver_gone = false;
  WaitNode* receiver_wait = nullptr;

  void finish_locked() {
    sender_done = true;
    if (receiver_wait != nullptr) {
      receiver_wait->wake();
      receiver_wait = nullptr;
    }
  }
};

}  // namespace async_detail

template <typename T>
class OneShotReceiver;

template <typename T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { release(); }

  // Delivers the value; the sender is spent afterwards either way. Fails, handing the value back,
  // when the receiver is gone.
  [[nodiscard]] std::expected<void, T> send(T value) {
    auto st = std::move(st_);
    std::lock_guard lock(st->mu);
    if (st->receiver_gone) {
      st->sender_done = true;
      return std::unexpected(std::move(value));
    }
    st->value.emplace(std::move(value));
    st->finish_locked();
    return {};
  }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<async_detail::OneShotState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->finish_locked();
  }

  std::shared_ptr<async_detail::OneShotState<T>> st_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { release(); }

  // The value, or std::nullopt when the sender went away without sending (or it was taken already).
  Task<std::optional<T>> recv() {
    co_await wait_ready();
    auto r = try_recv();
    if (r.has_value()) co_return std::move(*r);
    co_return std::nullopt;
  }

  // Waits until the value is there or the sender is gone; takes nothing.
  Task<void> wait_ready() {
    auto st = st_;
    auto ex = co_await asio::this_coro::executor;
    async_detail::WaitNode node(ex);
    {
      std::lock_guard lock(st->mu);
      if (st->sender_done) co_return;
      st->receiver_wait = &node;
    }
    struct Unlink {
      async_detail::OneShotState<T>* st;
      async_detail::WaitNode* node;
      ~Unlink() {
        std::lock_guard lock(st->mu);
        if (st->receiver_wait == node) st->receiver_wait = nullptr;
      }
    } guard{st.get(), &node};
    co_await node.sleep(st->mu);
    bool woken;
    {
      std::lock_guard lock(st->mu);
      woken = node.woken();
    }
    if (!woken) async_detail::throw_cancelled();
  }

  // kEmpty while the sender may still send; kClosed when it went away without a value or the value
  // was taken before.
  [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(st_->mu);
    if (st_->value) {
      T v = std::move(*st_->value);
      st_->value.reset();
      return v;
    }
    return std::unexpected(st_->sender_done ? TryRecvError::kClosed : TryRecvError::kEmpty);
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<async_detail::OneShotState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_gone = true;
      dropped.swap(st_->value);
    }
  }

  std::shared_ptr<async_detail::OneShotState<T>> st_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<async_detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace veko

#pragma once
// Bounded multi-producer single-consumer channel for coroutines.
//
//   auto [tx, rx] = make_channel<Event>(1024);
//   co_await tx.send(ev);           // waits while the channel is full
//   auto ev = co_await rx.recv();   // std::nullopt once every sender is gone and the queue is empty
//
// Semantics, which the network and the daemon rely on:
// - Closing: the channel closes for the receiver when the last `Sender` is destroyed; items already
//   queued are still delivered, then `recv` yields std::nullopt. A `WeakSender` does not keep the
//   channel open and can no longer be upgraded once the last `Sender` is gone.
// - The receiver going away (`Receiver` destroyed, or `close()`): every later send fails and hands its
//   item back, and senders that were waiting for room fail at once. `close()` keeps the queued items
//   for draining; destroying the receiver discards them.
// - Order: items are delivered in the order their sends completed; senders that wait for room are
//   served first come, first served, and `try_send` never overtakes a waiting sender.
// - `wait_ready()` waits for "an item or the end" without taking anything, so it can be one branch of
//   a select (`a || b`) without losing an item when the other branch wins; take the item afterwards
//   with `try_recv()`. `recv()` itself must not be the losing branch of a select.
//
// Locking: one std::mutex per channel (`ChannelState::mu`) guards the queue, the sender count, the
// open flag and both waiter lists; it is held only for short bookkeeping, never across a suspension,
// and item destructors run after it is released (an item may itself be a sender of another channel).

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "common/async/wait_node.hpp"

namespace veko {

// A send that failed because the receiver is gone; the item comes back.
template <typename T>
struct SendError {
  T value;
  std::string message() const { return "Canal cerrado: el receptor ya no existe"; }
};

// Why `try_send` refused; the item comes back.
template <typename T>
struct TrySendError {
  enum class Kind : std::uint8_t { kFull, kClosed };
  Kind kind;
  T value;
  std::string message() const {
    return kind == Kind::kFull ? "Canal lleno" : "Canal cerrado: el receptor ya no existe";
  }
};

// Why `try_recv` found nothing.
enum class TryRecvError : std::uint8_t {
  kEmpty,   // nothing queued, senders remain
  kClosed,  // nothing queued and nothing more can come
};

namespace async_detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  struct SendWait {
    explicit SendWait(const AsyncExecutor& ex, T v) : node(ex), value(std::move(v)) {}
    WaitNode node;
    std::optional<T> value;  // moved into the queue when the send completes
    bool accepted = false;   // the item went into the queue
    bool linked = false;
    typename std::list<SendWait*>::iterator pos;
  };

  const std::size_t capacity;

  std::mutex mu;
  // Guarded by mu:
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_open = true;
  WaitNode* receiver_wait = nullptr;
  std::list<SendWait*> send_waits;

  // mu held. Pops the front item and, when a sender is waiting for room, moves its item in.
  T pop_locked() {
    T v = std::move(queue.front());
    queue.pop_front();
    if (!send_waits.empty()) {
      SendWait* w = send_waits.front();
      send_waits.pop_front();
      w->linked = false;
      queue.push_back(std::move(*w->value));
      w->value.reset();
      w->accepted = true;
      w->node.wake();
    }
    return v;
  }

  // mu held.
  void wake_receiver_locked() {
    if (receiver_wait != nullptr) {
      receiver_wait->wake();
      receiver_wait = nullptr;
    }
  }

  // mu held. Marks the receiver gone or closed: waiting senders fail now and keep their items.
  void close_locked() {
    receiver_open = false;
    for (SendWait* w : send_waits) {
      w->linked = false;
      w->node.wake();
    }
    send_waits.clear();
  }

  // mu held.
  bool ended_locked() const { return queue.empty() && (senders == 0 || !receiver_open); }
};

}  // namespace async_detail

template <typename T>
class Sender;
template <typename T>
class WeakSender;
template <typename T>
class Receiver;

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <typename T>
class Sender {
 public:
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits while the channel is full. Fails, handing the item back, when the receiver is gone or goes
  // away while this send waits.
  [[nodiscard]] Task<std::expected<void, SendError<T>>> send(T value) const {
    auto st = st_;
    auto ex = co_await asio::this_coro::executor;
    std::optional<typename State::SendWait> wait;
    {
      std::lock_guard lock(st->mu);
      if (!st->receiver_open) co_return std::unexpected(SendError<T>{std::move(value)});
      if (st->send_waits.empty() && st->queue.size() < st->capacity) {
        st->queue.push_back(std::move(value));
        st->wake_receiver_locked();
        co_return std::expected<void, SendError<T>>{};
      }
      wait.emplace(ex, std::move(value));
      wait->pos = st->send_waits.insert(st->send_waits.end(), &*wait);
      wait->linked = true;
    }
    Unlink guard{st.get(), &*wait};
    co_await wait->node.sleep(st->mu);
    std::unique_lock lock(st->mu);
    if (wait->accepted) co_return std::expected<void, SendError<T>>{};
    if (wait->node.woken()) {  // woken without being accepted: the receiver went away
      T back = std::move(*wait->value);
      lock.unlock();
      co_return std::unexpected(SendError<T>{std::move(back)});
    }
    lock.unlock();
    async_detail::throw_cancelled();  // the guard unlinks the wait
  }

  // Never waits: fails with kFull when the channel is full (or senders are already waiting for room)
  // and with kClosed when the receiver is gone.
  [[nodiscard]] std::expected<void, TrySendError<T>> try_send(T value) const {
    return try_send_below(std::move(value), st_->capacity);
  }

  // As `try_send`, and also kFull while `limit` items or more are queued: a producer of items that
  // may be dropped leaves the rest of the room to the producers that wait for it.
  [[nodiscard]] std::expected<void, TrySendError<T>> try_send_below(T value, std::size_t limit) const {
    std::lock_guard lock(st_->mu);
    using K = typename TrySendError<T>::Kind;
    if (!st_->receiver_open) return std::unexpected(TrySendError<T>{K::kClosed, std::move(value)});
    if (!st_->send_waits.empty() || st_->queue.size() >= std::min(limit, st_->capacity))
      return std::unexpected(TrySendError<T>{K::kFull, std::move(value)});
    st_->queue.push_back(std::move(value));
    st_->wake_receiver_locked();
    return {};
  }

  // The room the channel was made with.
  std::size_t capacity() const { return st_->capacity; }

  // True once the receiver is gone or closed.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return !st_->receiver_open;
  }

  WeakSender<T> downgrade() const { return WeakSender<T>(st_); }

  // True when both ends feed the same channel.
  bool same_channel(const Sender& o) const { return st_ == o.st_; }
  bool same_channel(const WeakSender<T>& o) const { return st_ == o.st_; }

 private:
  using State = async_detail::ChannelState<T>;
  friend class WeakSender<T>;
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);

  explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}  // count already taken

  // Removes a wait that was neither accepted nor refused (cancelled or torn down).
  struct Unlink {
    State* st;
    typename State::SendWait* w;
    ~Unlink() {
      std::lock_guard lock(st->mu);
      if (w->linked) {
        st->send_waits.erase(w->pos);
        w->linked = false;
      }
    }
  };

  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    if (--st_->senders == 0) st_->wake_receiver_locked();
    // st_ itself is released after the lock by the member's destructor / reassignment
  }

  std::shared_ptr<State> st_;
};

// A reference to a channel that does not keep it open.
template <typename T>
class WeakSender {
 public:
  WeakSender() = default;

  // A new `Sender`, unless the last one is already gone.
  [[nodiscard]] std::optional<Sender<T>> upgrade() const {
    if (!st_) return std::nullopt;
    std::lock_guard lock(st_->mu);
    if (st_->senders == 0) return std::nullopt;
    ++st_->senders;
    return Sender<T>(st_);
  }

  bool same_channel(const Sender<T>& o) const { return st_ == o.st_; }
  bool same_channel(const WeakSender& o) const { return st_ == o.st_; }

 private:
  friend class Sender<T>;
  explicit WeakSender(std::shared_ptr<async_detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<async_detail::ChannelState<T>> st_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next item; std::nullopt when the channel has ended (no senders, or closed) and is drained.
  Task<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(st_->mu);
        if (!st_->queue.empty()) co_return st_->pop_locked();
        if (st_->ended_locked()) co_return std::nullopt;
      }
      co_await wait_ready();
    }
  }

  // Waits until an item is queued or the channel has ended; takes nothing.
  Task<void> wait_ready() {
    auto st = st_;
    auto ex = co_await asio::this_coro::executor;
    async_detail::WaitNode node(ex);
    {
      std::lock_guard lock(st->mu);
      if (!st->queue.empty() || st->ended_locked()) co_return;
      st->receiver_wait = &node;
    }
    struct Unlink {
      State* st;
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

  // Takes the next item without waiting.
  [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(st_->mu);
    if (!st_->queue.empty()) return st_->pop_locked();
    return std::unexpected(st_->ended_locked() ? TryRecvError::kClosed : TryRecvError::kEmpty);
  }

  // Items queued now (another thread may change it at once): for tests and gauges.
  std::size_t size() const {
    std::lock_guard lock(st_->mu);
    return st_->queue.size();
  }
  // Senders waiting for room now: a test sees a producer blocked on a full channel this way.
  std::size_t waiting_senders() const {
    std::lock_guard lock(st_->mu);
    return st_->send_waits.size();
  }
  // Whether the receiver is waiting for an item now: a test sees a parked consumer this way.
  bool receiver_waiting() const {
    std::lock_guard lock(st_->mu);
    return st_->receiver_wait != nullptr;
  }

  // Refuses every later send and fails the waiting ones; queued items stay for draining.
  void close() {
    std::lock_guard lock(st_->mu);
    st_->close_locked();
  }

 private:
  using State = async_detail::ChannelState<T>;
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->close_locked();
      dropped.swap(st_->queue);
    }
    // dropped items are destroyed here, outside the lock
  }

  std::shared_ptr<State> st_;
};

// capacity 0 is taken as 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<async_detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace veko

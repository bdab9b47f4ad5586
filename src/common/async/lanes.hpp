#pragma once
// Two bounded channels read as one, the first lane always before the second: a consumer that must
// never make one kind of item wait behind another (votes behind requests, say) gives each kind its
// own channel and reads them through a `LaneReceiver`.
//
//   auto [urgent_tx, urgent_rx] = make_channel<Item>(1024);
//   auto [bulk_tx, bulk_rx] = make_channel<Item>(1024);
//   LaneReceiver<Item> rx(std::move(urgent_rx), std::move(bulk_rx));
//   auto item = co_await rx.recv();   // an urgent item whenever one is queued
//
// Each lane keeps its own capacity and its own order: a full second lane never delays a send into
// the first, and items of one lane come out in the order they went in. Between lanes there is no
// order beyond "first lane first": an item of the second lane queued before one of the first may
// come out after it. The receiver has ended once both lanes have ended (closed and drained).
//
// Locking: none of its own; each lane is a channel with its own mutex (channel.hpp). A `LaneReceiver`
// belongs to one consumer task, like a `Receiver`.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "common/async/channel.hpp"

namespace veko {

template <typename T>
class LaneReceiver {
 public:
  LaneReceiver(Receiver<T> first, Receiver<T> second) : lanes_{std::move(first), std::move(second)} {}
  LaneReceiver(LaneReceiver&&) noexcept = default;
  LaneReceiver& operator=(LaneReceiver&&) noexcept = default;

  // The first lane's next item, else the second's; kClosed once both lanes have ended.
  [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      if (ended_[i]) continue;
      auto item = lanes_[i].try_recv();
      if (item) return std::move(*item);
      if (item.error() == TryRecvError::kClosed) ended_[i] = true;
    }
    return std::unexpected(ended_[0] && ended_[1] ? TryRecvError::kClosed : TryRecvError::kEmpty);
  }

  // Waits until either lane has an item or has ended; takes nothing. A lane already seen ended is not
  // waited on, so an ended lane beside an open one never makes this return at once for good.
  Task<void> wait_ready() {
    using namespace asio::experimental::awaitable_operators;
    if (!ended_[0] && !ended_[1]) {
      (void)co_await (lanes_[0].wait_ready() || lanes_[1].wait_ready());
    } else if (!ended_[0]) {
      co_await lanes_[0].wait_ready();
    } else if (!ended_[1]) {
      co_await lanes_[1].wait_ready();
    }
  }

  // The next item, the first lane's first; std::nullopt once both lanes have ended.
  Task<std::optional<T>> recv() {
    for (;;) {
      auto item = try_recv();
      if (item) co_return std::move(*item);
      if (item.error() == TryRecvError::kClosed) co_return std::nullopt;
      co_await wait_ready();
    }
  }

  // Items queued in both lanes now.
  std::size_t size() const { return lanes_[0].size() + lanes_[1].size(); }
  // One lane, for a test or a gauge (0: the first).
  const Receiver<T>& lane(std::size_t i) const { return lanes_.at(i); }

  // Refuses every later send into either lane; queued items stay for draining.
  void close() {
    lanes_[0].close();
    lanes_[1].close();
  }

 private:
  std::array<Receiver<T>, 2> lanes_;
  std::array<bool, 2> ended_{false, false};
};

}  // namespace veko

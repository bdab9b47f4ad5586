// Channel and one-shot semantics. These tests also run under ThreadSanitizer (make test-tsan).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "common/async/channel.hpp"
#include "common/async/deadline.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/runtime.hpp"

namespace veko {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

// Four workers let spawned tasks really run on other threads, and one runtime serves every
// scenario in the table.
RuntimeOptions small_runtime() { return RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}; }

// Lets other tasks run for a moment (they are on other strands and other threads).
Task<void> settle() { co_await sleep_for(20ms); }

// recv yields an empty optional once the channel is closed and drained; "end" makes that readable
// in the traces.
std::string show(const std::optional<int>& v) { return v ? std::to_string(*v) : "end"; }

// Each scenario returns a trace of what it observed; the table says what the trace must be.
struct Scenario {
  const char* name;
  // Receives the shared runtime; the string it returns is compared with `want`.
  std::function<Task<std::string>(Runtime&)> run;
  const char* want;
};

// Three items fit in capacity 4, so no send parks. Moving the only sender into a scoped local
// destroys it and closes the channel.
Task<std::string> close_then_drain(Runtime&) {
  auto [tx, rx] = make_channel<int>(4);
  for (int i = 1; i <= 3; ++i) (void)co_await tx.send(i);
  { auto gone = std::move(tx); }
  std::string t;
  // Four receives for three items: the queued items still arrive after the close, and only the
  // fourth yields "end".
  for (int i = 0; i < 4; ++i) t += show(co_await rx.recv()) + " ";
  co_return t;
}

Task<std::string> last_sender_drop_wakes_parked_receiver(Runtime& rt) {
  auto [tx, rx] = make_channel<int>(4);
  // A copy of the sender, kept in a shared_ptr so the test can drop it at a chosen moment.
  auto tx2 = std::make_shared<Sender<int>>(tx);
  auto trace = std::make_shared<std::string>();
  // The task parks in recv on the empty channel, and its result is written to the shared trace.
  auto h = spawn(co_await asio::this_coro::executor, [](Receiver<int> rx, std::shared_ptr<std::string> trace) -> Task<void> {
    auto v = co_await rx.recv();
    *trace += "recv " + show(v);
  }(std::move(rx), trace));
  { auto gone = std::move(tx); }
  // Gives the spawned task time to reach recv and park.
  co_await settle();
  // With tx2 still alive the channel must stay open, so the task is expected to be unfinished
  // here.
  std::string t = h.is_finished() ? "ended early; " : "still open; ";
  tx2.reset();  // the last sender
  (void)co_await h.join();
  (void)rt;
  co_return t + *trace;
}

// A weak sender keeps the channel open only while upgraded. After the last strong sender goes,
// upgrade fails and the receiver sees the one item, then "end".
Task<std::string> weak_sender_fails_after_last_drop(Runtime&) {
  auto [tx, rx] = make_channel<int>(4);
  WeakSender<int> weak = tx.downgrade();
  std::string t;
  // The upgraded sender lives only inside this if statement, so it holds nothing open afterwards.
  if (auto up = weak.upgrade()) {
    t += up->try_send(7) ? "upgraded+sent; " : "upgraded, send failed; ";
  } else {
    t += "no upgrade; ";
  }
  { auto gone = std::move(tx); }
  t += weak.upgrade() ? "upgraded after drop; " : "no upgrade after drop; ";
  t += show(co_await rx.recv());
  t += " " + show(co_await rx.recv());  // the weak one keeps nothing open
  co_return t;
}

// Capacity 2. The expected trace is "ok ok full(3) closed(4) send failed(5)": every refusal hands
// the rejected item back in its error.
Task<std::string> try_send_full_and_closed(Runtime&) {
  auto [tx, rx] = make_channel<int>(2);
  std::string t;
  auto show_try = [](std::expected<void, TrySendError<int>> r) -> std::string {
    if (r) return "ok";
    return std::string(r.error().kind == TrySendError<int>::Kind::kFull ? "full(" : "closed(") +
           std::to_string(r.error().value) + ")";
  };
  for (int i = 1; i <= 3; ++i) t += show_try(tx.try_send(i)) + " ";
  { auto gone = std::move(rx); }
  // With the receiver gone, try_send reports closed rather than full.
  t += show_try(tx.try_send(4)) + " ";
  // On a closed channel the awaited send returns an error instead of parking.
  auto r = co_await tx.send(5);
  t += r ? "send ok" : "send failed(" + std::to_string(r.error().value) + ")";
  co_return t;
}

// Items that may be dropped stop at the limit; a waiting send still fills the rest of the room.
Task<std::string> try_send_below_leaves_room_for_waiting_sends(Runtime&) {
  // try_send_below(i, 2) succeeds only while fewer than 2 items are queued. Items 1 and 2 go in,
  // and 3 is refused.
  auto [tx, rx] = make_channel<int>(4);
  std::string t;
  for (int i = 1; i <= 3; ++i) t += tx.try_send_below(i, 2) ? "ok " : "full ";
  // An ordinary send may still use the room above the limit: 4 and 5 bring the queue to its
  // capacity of 4.
  t += (co_await tx.send(4)) ? "sent " : "refused ";
  t += (co_await tx.send(5)) ? "sent " : "refused ";
  t += tx.try_send_below(6, 9) ? "ok;" : "full;";  // a limit above the capacity is the capacity
  // Item 3 was dropped, so the queue reads 1 2 4 5.
  for (int i = 0; i < 4; ++i) t += " " + show(co_await rx.recv());
  co_return t;
}

Task<std::string> blocked_sender_released_by_receiver_drop(Runtime&) {
  // Capacity 1; try_send(1) fills the only slot, so the spawned send parks.
  auto [tx, rx] = make_channel<int>(1);
  (void)tx.try_send(1);
  auto trace = std::make_shared<std::string>();
  // The sender is copied, not moved, so an open sender remains outside the task. Only dropping the
  // receiver can release the parked send.
  auto h = spawn(co_await asio::this_coro::executor, [](Sender<int> tx, std::shared_ptr<std::string> trace) -> Task<void> {
    auto r = co_await tx.send(2);
    *trace = r ? "sent" : "refused(" + std::to_string(r.error().value) + ")";
  }(tx, trace));
  co_await settle();
  std::string t = h.is_finished() ? "not blocked; " : "blocked; ";
  { auto gone = std::move(rx); }
  // The 2s deadline turns a hang into a "still blocked" trace instead of a stuck test.
  bool ended = (co_await with_deadline(h.join(), 2s)).has_value();
  co_return t + (ended ? *trace : "still blocked");
}

Task<std::string> receiver_close_keeps_queue_for_draining(Runtime&) {
  auto [tx, rx] = make_channel<int>(4);
  (void)tx.try_send(1);
  (void)tx.try_send(2);
  // Closing from the receiver side refuses new items but keeps 1 and 2 queued for draining.
  rx.close();
  std::string t = tx.is_closed() ? "closed; " : "open; ";
  t += tx.try_send(3) ? "accepted; " : "refused; ";
  // The expected result is "1 2 end": the close still lets the queue drain before recv reports the
  // end.
  for (int i = 0; i < 3; ++i) t += (i ? " " : "") + show(co_await rx.recv());
  co_return t;
}

Task<std::string> oneshot_delivered(Runtime&) {
  auto [tx, rx] = make_oneshot<int>();
  // The sender waits before sending, so rx.recv below is parked when 42 arrives.
  auto h = spawn(co_await asio::this_coro::executor, [](OneShotSender<int> tx) -> Task<void> {
    co_await settle();
    (void)tx.send(42);
  }(std::move(tx)));
  auto v = co_await rx.recv();
  (void)co_await h.join();
  co_return show(v);
}

Task<std::string> oneshot_sender_dropped(Runtime&) {
  auto [tx, rx] = make_oneshot<int>();
  auto h = spawn(co_await asio::this_coro::executor, [](OneShotSender<int> tx) -> Task<void> {
    co_await settle();
    // Destroys the sender without sending, which must end the parked recv with "end".
    auto gone = std::move(tx);
  }(std::move(tx)));
  auto v = co_await rx.recv();
  (void)co_await h.join();
  co_return show(v);
}

Task<std::string> oneshot_receiver_dropped(Runtime&) {
  auto [tx, rx] = make_oneshot<int>();
  // The receiver is still alive, so the sender reports open.
  std::string t = tx.is_closed() ? "closed; " : "open; ";
  { auto gone = std::move(rx); }
  t += tx.is_closed() ? "closed; " : "open; ";
  // A refused one-shot send returns the value itself as the error, 9 here.
  auto r = tx.send(9);
  t += r ? "delivered" : "refused(" + std::to_string(r.error()) + ")";
  co_return t;
}

TEST(Channel, SemanticsTable) {
  const Scenario scenarios[] = {
      {"close then drain", close_then_drain, "1 2 3 end "},
      {"last sender drop ends a parked recv", last_sender_drop_wakes_parked_receiver, "still open; recv end"},
      {"weak sender fails after the last drop", weak_sender_fails_after_last_drop,
       "upgraded+sent; no upgrade after drop; 7 end"},
      {"try_send on full and on closed", try_send_full_and_closed, "ok ok full(3) closed(4) send failed(5)"},
      {"try_send_below stops at its limit", try_send_below_leaves_room_for_waiting_sends,
       "ok ok full sent sent full; 1 2 4 5"},
      {"blocked sender released when the receiver drops", blocked_sender_released_by_receiver_drop,
       "blocked; refused(2)"},
      {"receiver close keeps the queue", receiver_close_keeps_queue_for_draining, "closed; refused; 1 2 end"},
      {"one-shot delivered", oneshot_delivered, "42"},
      {"one-shot sender dropped", oneshot_sender_dropped, "end"},
      {"one-shot receiver dropped", oneshot_receiver_dropped, "open; closed; refused(9)"},
  };
  // One runtime runs every scenario in turn.
  Runtime rt(small_runtime());
  for (const auto& s : scenarios) {
    // Labels any failure below with the scenario's name.
    SCOPED_TRACE(s.name);
    // block_on runs the scenario coroutine from the test thread until it returns its trace.
    EXPECT_EQ(rt.block_on(s.run(rt)), s.want);
  }
}

// Many producers on their own strands, a small capacity so most sends wait: every item arrives
// exactly once and each producer's items arrive in its own order.
TEST(Channel, ManyProducersKeepTheirOrder) {
  constexpr int kProducers = 8;
  constexpr int kItems = 2000;
  Runtime rt(small_runtime());
  // Items are (producer, index) pairs. Capacity 3 against eight producers makes most sends wait.
  auto [tx, rx] = make_channel<std::pair<int, int>>(3);
  std::vector<TaskHandle> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(rt.spawn([](Sender<std::pair<int, int>> tx, int p) -> Task<void> {
      for (int i = 0; i < kItems; ++i) {
        // Every third item tries try_send first. On full, the error returns the item, which then
        // goes through a waiting send, so per-producer order is unchanged.
        if (i % 3 == 0) {
          auto r = tx.try_send({p, i});
          if (!r) (void)co_await tx.send(std::move(r.error().value));
        } else {
          (void)co_await tx.send({p, i});
        }
      }
    }(tx, p)));
  }
  { auto gone = std::move(tx); }
  // The outer sender is gone, so the channel closes when the last producer finishes; that ends the
  // recv loop.
  auto next = rt.block_on([](Receiver<std::pair<int, int>> rx) -> Task<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    bool in_order = true;
    while (auto item = co_await rx.recv()) {
      // next[p] is the index expected next from producer p; any gap or reordering clears in_order.
      in_order = in_order && item->second == next[item->first];
      ++next[item->first];
    }
    // An order violation turns every count into -1 so the final comparison fails.
    if (!in_order) next.assign(kProducers, -1);
    co_return next;
  }(std::move(rx)));
  for (auto& h : producers) EXPECT_EQ(h.wait(), TaskOutcome::kCompleted);
  // Each producer's count must equal kItems: every item arrived exactly once.
  EXPECT_EQ(next, std::vector<int>(kProducers, kItems));
}

// Cancelling a task parked in recv or send unlinks its wait: the channel keeps working, and the
// cancelled send's item never arrives.
TEST(Channel, CancelledWaitsLeaveTheChannelUsable) {
  Runtime rt(small_runtime());
  auto [tx, rx] = make_channel<int>(1);
  // Shared so the cancelled task and the later check use the same receiver.
  auto rx_shared = std::make_shared<Receiver<int>>(std::move(rx));

  auto parked_recv = rt.spawn([](std::shared_ptr<Receiver<int>> rx) -> Task<void> {
    (void)co_await rx->recv();
  }(rx_shared));
  // The test thread is not a coroutine, so a real sleep lets the task park in recv.
  std::this_thread::sleep_for(20ms);
  parked_recv.cancel();
  EXPECT_EQ(parked_recv.wait(), TaskOutcome::kCancelled);

  // Fills the single slot so the next send must park.
  ASSERT_TRUE(tx.try_send(1).has_value());
  auto parked_send = rt.spawn([](Sender<int> tx) -> Task<void> { (void)co_await tx.send(99); }(tx));
  std::this_thread::sleep_for(20ms);
  parked_send.cancel();
  EXPECT_EQ(parked_send.wait(), TaskOutcome::kCancelled);

  auto got = rt.block_on([](std::shared_ptr<Receiver<int>> rx, Sender<int> tx) -> Task<std::string> {
    std::string t = show(co_await rx->recv());
    (void)co_await tx.send(2);
    t += " " + show(co_await rx->recv());
    // tx is still alive, so an empty queue reports kEmpty, not kClosed; "more" would mean 99 got
    // queued.
    t += rx->try_recv().error() == TryRecvError::kEmpty ? " empty" : " more";
    co_return t;
  }(rx_shared, tx));
  EXPECT_EQ(got, "1 2 empty");
}

// `wait_ready` as a select branch loses nothing when the timer branch wins, also when both are ready.
TEST(Channel, WaitReadyInASelectLosesNoItem) {
  constexpr int kItems = 3000;
  Runtime rt(small_runtime());
  auto [tx, rx] = make_channel<int>(8);
  // The producer owns the only sender, so the channel closes once it has sent all kItems.
  auto producer = rt.spawn([](Sender<int> tx) -> Task<void> {
    for (int i = 0; i < kItems; ++i) (void)co_await tx.send(i);
  }(std::move(tx)));
  auto got = rt.block_on([](Receiver<int> rx) -> Task<int> {
    int expect = 0;
    for (;;) {
      // Whichever branch wins, the loop goes on to try_recv. An item consumed by a losing
      // wait_ready would show up as a gap in `expect`.
      auto r = co_await (rx.wait_ready() || sleep_for(std::chrono::microseconds(50)));
      (void)r;
      auto item = rx.try_recv();
      if (!item) {
        // Closed is reported only after the producer is gone and the queue is drained.
        if (item.error() == TryRecvError::kClosed) break;
        // Empty means the timer won with nothing queued; wait again.
        continue;
      }
      if (*item != expect) co_return -1;
      ++expect;
    }
    co_return expect;
  }(std::move(rx)));
  EXPECT_EQ(producer.wait(), TaskOutcome::kCompleted);
  EXPECT_EQ(got, kItems);
}

// The one-shot's `wait_ready` as a losing select branch keeps the value for the next wait.
TEST(OneShot, WaitReadyInASelectKeepsTheValue) {
  Runtime rt(small_runtime());
  auto got = rt.block_on([]() -> Task<std::string> {
    auto [tx, rx] = make_oneshot<std::string>();
    auto r = co_await (rx.wait_ready() || sleep_for(10ms));
    // Nothing has been sent yet, so the sleep branch (index 1) must win.
    std::string t = r.index() == 1 ? "timer; " : "value?; ";
    (void)tx.send("razón");
    auto v = co_await rx.recv();
    // "nothing" would show if the losing wait_ready had consumed or closed the one-shot.
    co_return t + v.value_or("nothing");
  }());
  EXPECT_EQ(got, "timer; razón");
}

// Stopping the runtime with coroutines parked in every kind of wait neither hangs nor leaks (the
// address-sanitizer build checks the leaks).
TEST(Runtime, StopWithParkedWaitsReleasesThem) {
  // The channels are made outside the runtime scope so they outlive the runtime.
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(1);
  auto [otx, orx] = make_oneshot<int>();
  auto tracked = std::make_shared<int>(5);
  // Watches the queued object without keeping it alive.
  std::weak_ptr<int> watch = tracked;
  {
    Runtime rt(small_runtime());
    (void)tx.try_send(std::move(tracked));
    // Parks because `tracked` fills the only slot.
    auto blocked_sender = rt.spawn([](Sender<std::shared_ptr<int>> tx) -> Task<void> {
      (void)co_await tx.send(std::make_shared<int>(6));
    }(tx));
    auto [tx2, rx2] = make_channel<int>(1);
    rt.spawn([](Receiver<int> rx) -> Task<void> { (void)co_await rx.recv(); }(std::move(rx2)));
    rt.spawn([](OneShotReceiver<int> rx) -> Task<void> { (void)co_await rx.recv(); }(std::move(orx)));
    // A task parked on joining another parked task: one more kind of wait.
    rt.spawn([](TaskHandle h) -> Task<void> { (void)co_await h.join(); }(blocked_sender));
    std::this_thread::sleep_for(20ms);
    // Stops while four tasks are parked in a send, a recv, a one-shot recv and a join; the runtime
    // is then destroyed at the end of the scope.
    rt.stop();
    { auto keep_tx2_alive_until_here = std::move(tx2); }
  }
  { auto gone = std::move(rx); }
  // tx still exists here, yet the queued pointer must already be released once the receiver is
  // gone.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace veko

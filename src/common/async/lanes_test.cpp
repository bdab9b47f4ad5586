// Two lanes read as one: the first lane first, each lane's own order and room, and the end of the
// whole only when both lanes have ended. Also run under ThreadSanitizer with the other async tests.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/async/deadline.hpp"
#include "common/async/lanes.hpp"
#include "common/async/runtime.hpp"

namespace veko {
namespace {

using namespace std::chrono_literals;

RuntimeOptions small_runtime() { return RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}; }

// The first lane is always taken first, whatever was queued earlier in the second; each lane keeps
// its order; a full second lane does not refuse the first lane's items.
TEST(Lanes, FirstLaneFirstAndEachLaneInOrder) {
  auto [urgent_tx, urgent_rx] = make_channel<int>(4);
  auto [bulk_tx, bulk_rx] = make_channel<int>(2);
  LaneReceiver<int> rx(std::move(urgent_rx), std::move(bulk_rx));
  ASSERT_TRUE(bulk_tx.try_send(100));
  ASSERT_TRUE(bulk_tx.try_send(101));
  EXPECT_FALSE(bulk_tx.try_send(102));  // the bulk lane is full...
  ASSERT_TRUE(urgent_tx.try_send(1));   // ...and urgent items still go in
  ASSERT_TRUE(urgent_tx.try_send(2));
  EXPECT_EQ(rx.size(), 4u);
  std::vector<int> got;
  for (int i = 0; i < 2; ++i) got.push_back(*rx.try_recv());
  ASSERT_TRUE(urgent_tx.try_send(3));  // arrives after the bulk items, still goes first
  while (auto item = rx.try_recv()) got.push_back(*item);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 100, 101}));
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kEmpty);
}

// The receiver ends only when both lanes have ended; a lane that ended early (its last sender gone)
// neither ends the receiver nor makes its wait return at once for good.
TEST(Lanes, EndsWhenBothLanesHaveEnded) {
  Runtime rt(small_runtime());
  auto got = rt.block_on([]() -> Task<std::string> {
    auto [urgent_tx, urgent_rx] = make_channel<int>(4);
    auto [bulk_tx, bulk_rx] = make_channel<int>(4);
    LaneReceiver<int> rx(std::move(urgent_rx), std::move(bulk_rx));
    (void)urgent_tx.try_send(1);
    { auto gone = std::move(urgent_tx); }  // the urgent lane ends once drained
    std::string t;
    auto first = co_await rx.recv();
    t += first ? std::to_string(*first) + "; " : "end; ";
    const bool woke = co_await with_deadline(rx.wait_ready(), 50ms);
    t += woke ? "woke; " : "waits; ";
    (void)bulk_tx.try_send(7);
    auto second = co_await rx.recv();
    t += second ? std::to_string(*second) + "; " : "end; ";
    { auto gone = std::move(bulk_tx); }
    auto last = co_await rx.recv();
    t += last ? std::to_string(*last) : "end";
    co_return t;
  }());
  // The first wait after the urgent lane's end returns once (it finds that lane ended); what matters
  // is that the bulk item then comes through and the end comes only after both.
  EXPECT_TRUE(got == "1; waits; 7; end" || got == "1; woke; 7; end") << got;
}

// A consumer parked on an empty receiver wakes for an item in either lane.
TEST(Lanes, AParkedConsumerWakesForEitherLane) {
  Runtime rt(small_runtime());
  for (std::size_t lane = 0; lane < 2; ++lane) {
    SCOPED_TRACE(lane);
    struct Got {
      bool both_parked = false;
      int item = -1;
    };
    auto got = rt.block_on([](std::size_t lane) -> Task<Got> {
      auto [a_tx, a_rx] = make_channel<int>(4);
      auto [b_tx, b_rx] = make_channel<int>(4);
      LaneReceiver<int> rx(std::move(a_rx), std::move(b_rx));
      auto ex = co_await asio::this_coro::executor;
      // Sends once the consumer waits on both lanes. After 5 s it sends anyway, so that the consumer
      // ends, and the test fails: an item sent before the consumer parked shows no missed wake-up.
      bool both_parked = false;
      auto producer = spawn(ex, [](Sender<int> tx, const LaneReceiver<int>& parked, bool& both) -> Task<void> {
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (!(both = parked.lane(0).receiver_waiting() && parked.lane(1).receiver_waiting()) &&
               std::chrono::steady_clock::now() < give_up) {
          co_await sleep_for(1ms);
        }
        (void)tx.try_send(5);
      }(lane == 0 ? a_tx : b_tx, rx, both_parked));
      auto item = co_await with_deadline(rx.recv(), 5s);
      (void)co_await producer.join();
      co_return Got{both_parked, item && *item ? **item : -1};
    }(lane));
    EXPECT_TRUE(got.both_parked) << "the consumer was never seen waiting on both lanes";
    EXPECT_EQ(got.item, 5);
  }
}

}  // namespace
}  // namespace veko

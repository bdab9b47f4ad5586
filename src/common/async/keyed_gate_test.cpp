// The keyed gate: one holder per key, waiters of a key served in arrival order, keys independent,
// cancelled waits leave the queue and a key handed to a cancelled wait goes on.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <asio/this_coro.hpp>

#include "common/async/deadline.hpp"
#include "common/async/keyed_gate.hpp"
#include "common/async/runtime.hpp"

namespace veko {
namespace {

using namespace std::chrono_literals;
using Gate = KeyedGate<int>;

RuntimeOptions small_runtime() { return RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}; }

Task<bool> until_waiting(const Gate& gate, int key, std::size_t n) {
  for (int i = 0; i < 5000 && gate.waiting(key) < n; ++i) co_await sleep_for(1ms);
  co_return gate.waiting(key) >= n;
}

// Takes `key`, appends `mark` to `trace` and gives the key back.
Task<void> take(std::shared_ptr<Gate> gate, int key, std::shared_ptr<std::string> trace, char mark) {
  auto hold = co_await gate->acquire(key);
  trace->push_back(mark);
}

Task<bool> ends_within(TaskHandle task, std::chrono::milliseconds limit) {
  co_return co_await with_deadline([](TaskHandle h) -> Task<void> { (void)co_await h.join(); }(task), limit);
}

TEST(KeyedGate, OneHolderPerKeyInArrivalOrderAndOtherKeysFree) {
  Runtime rt(small_runtime());
  auto gate = Gate::create();
  auto got = rt.block_on([](std::shared_ptr<Gate> gate) -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto trace = std::make_shared<std::string>();
    Gate::Hold first = co_await gate->acquire(1);
    auto b = spawn(ex, take(gate, 1, trace, 'b'));
    if (!co_await until_waiting(*gate, 1, 1)) co_return "b not queued";
    auto c = spawn(ex, take(gate, 1, trace, 'c'));
    if (!co_await until_waiting(*gate, 1, 2)) co_return "c not queued";
    std::string t = gate->try_acquire(1) ? "try took a held key; " : "try refused; ";
    auto other = spawn(ex, take(gate, 2, trace, 'x'));
    const bool other_free = co_await ends_within(other, 5s);
    t += other_free ? "other key free; " : "other key waited; ";
    first.release();
    const bool b_done = co_await ends_within(b, 5s);
    const bool c_done = co_await ends_within(c, 5s);
    t += b_done && c_done ? *trace : std::string("stuck");
    co_return t;
  }(gate));
  EXPECT_EQ(got, "try refused; other key free; xbc");
  EXPECT_EQ(gate->held(), 0u);
}

// A wait that times out leaves the queue; a key handed over at the moment its waiter is cancelled
// still reaches the next waiter (the gate ends with nothing held either way).
TEST(KeyedGate, CancelledWaitsLeaveTheQueue) {
  Runtime rt(small_runtime());
  auto gate = Gate::create();
  auto got = rt.block_on([](std::shared_ptr<Gate> gate) -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto trace = std::make_shared<std::string>();
    Gate::Hold first = co_await gate->acquire(7);
    auto timed = co_await with_deadline(gate->acquire(7), 30ms);
    std::string t = timed ? "granted; " : "timed out; ";
    t += std::to_string(gate->waiting(7)) + " waiting; ";
    auto behind = spawn(ex, take(gate, 7, trace, 'z'));
    if (!co_await until_waiting(*gate, 7, 1)) co_return "not queued";
    first.release();
    const bool through = co_await ends_within(behind, 5s);
    t += through ? *trace : std::string("stuck");
    co_return t;
  }(gate));
  EXPECT_EQ(got, "timed out; 0 waiting; z");
  EXPECT_EQ(gate->held(), 0u);

  // Many waiters cancelled while the key changes hands: whatever interleaving, nothing stays held.
  rt.block_on([](std::shared_ptr<Gate> gate) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 200; ++i) {
      tasks.push_back(spawn(ex, [](std::shared_ptr<Gate> gate) -> Task<void> {
        auto hold = co_await with_deadline(gate->acquire(3), std::chrono::microseconds(200));
        if (hold) co_await sleep_for(std::chrono::microseconds(100));
      }(gate)));
    }
    for (auto& t : tasks) (void)co_await t.join();
  }(gate));
  EXPECT_EQ(gate->held(), 0u);
}

}  // namespace
}  // namespace veko

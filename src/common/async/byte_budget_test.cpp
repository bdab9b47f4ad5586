// The byte budget: first come first served, cancelled waits leave the queue, the bytes held at once
// never pass the capacity, and the budget remembers the most it ever held.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "common/async/byte_budget.hpp"
#include "common/async/deadline.hpp"
#include "common/async/runtime.hpp"

namespace veko {
namespace {

using namespace std::chrono_literals;

RuntimeOptions small_runtime() { return RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}; }

// Waits until the budget has `n` waiters (they are tasks on other strands), at most 5 s.
Task<bool> until_waiting(const ByteBudget& budget, std::size_t n) {
  for (int i = 0; i < 5000 && budget.waiting() < n; ++i) co_await sleep_for(1ms);
  co_return budget.waiting() >= n;
}

// A task that takes `n` bytes and holds them until `hold_for` has passed.
Task<void> take(std::shared_ptr<ByteBudget> budget, std::size_t n, std::chrono::milliseconds hold_for = 0ms) {
  BudgetHold hold = co_await budget->acquire(n);
  co_await sleep_for(hold_for);
}

// Whether the task ends within `limit`.
Task<bool> ends_within(TaskHandle task, std::chrono::milliseconds limit) {
  co_return co_await with_deadline([](TaskHandle h) -> Task<void> { (void)co_await h.join(); }(task), limit);
}

// A request that does not fit yet keeps a later, smaller one waiting, even one that would fit: a
// large frame is never starved by a stream of small ones.
TEST(ByteBudget, ServesWaitersInArrivalOrder) {
  Runtime rt(small_runtime());
  auto budget = ByteBudget::create(10);
  auto got = rt.block_on([](std::shared_ptr<ByteBudget> budget) -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    BudgetHold first = co_await budget->acquire(8);
    auto big = spawn(ex, take(budget, 5));
    if (!co_await until_waiting(*budget, 1)) co_return "big not queued";
    auto small = spawn(ex, take(budget, 1));
    std::string t = co_await ends_within(small, 50ms) ? "small overtook; " : "small queued; ";
    t += budget->try_acquire(1) ? "try overtook; " : "try refused; ";
    t += std::to_string(budget->available()) + " free; ";
    first.release();
    const bool big_done = co_await ends_within(big, 5s);
    const bool small_done = co_await ends_within(small, 5s);
    co_return t + (big_done && small_done ? "both through" : "stuck");
  }(budget));
  EXPECT_EQ(got, "small queued; try refused; 2 free; both through");
  EXPECT_EQ(budget->available(), 10u);
  EXPECT_EQ(budget->waiting(), 0u);
}

// A wait that ends without bytes (its deadline passed) leaves the queue at once and lets the waiters
// behind it through; a request larger than the budget takes all of it.
TEST(ByteBudget, CancelledWaitLeavesTheQueue) {
  Runtime rt(small_runtime());
  auto budget = ByteBudget::create(10);
  auto got = rt.block_on([](std::shared_ptr<ByteBudget> budget) -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    BudgetHold first = co_await budget->acquire(8);
    auto behind = spawn(ex, [](std::shared_ptr<ByteBudget> budget) -> Task<void> {
      if (co_await until_waiting(*budget, 1)) co_await take(budget, 2);
    }(budget));
    auto timed = co_await with_deadline(budget->acquire(5), 50ms);
    // Two bytes are free all along: only the wait ahead of it kept `behind` out.
    std::string t = timed ? "granted; " : "timed out; ";
    t += co_await ends_within(behind, 5s) ? "behind through; " : "behind stuck; ";
    first.release();
    BudgetHold all = co_await budget->acquire(25);
    co_return t + "oversized took " + std::to_string(all.bytes());
  }(budget));
  EXPECT_EQ(got, "timed out; behind through; oversized took 10");
  EXPECT_EQ(budget->available(), 10u);
  EXPECT_EQ(budget->waiting(), 0u);
}

// Many tasks on several threads taking and giving back at once: the bytes held together never pass
// the capacity, and every byte comes back.
TEST(ByteBudget, NeverMoreThanTheCapacityAtOnce) {
  Runtime rt(small_runtime());
  auto budget = ByteBudget::create(16);
  auto held = std::make_shared<std::atomic<std::size_t>>(0);
  auto most = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<TaskHandle> tasks;
  for (std::size_t i = 0; i < 24; ++i) {
    tasks.push_back(rt.spawn([](std::shared_ptr<ByteBudget> budget, std::size_t size,
                                std::shared_ptr<std::atomic<std::size_t>> held,
                                std::shared_ptr<std::atomic<std::size_t>> most) -> Task<void> {
      for (int round = 0; round < 20; ++round) {
        // Some waits are cut short by a deadline, as a session's read time-out cuts them.
        auto hold = co_await with_deadline(budget->acquire(size), round % 5 == 4 ? 1ms : 10s);
        if (!hold) continue;
        const std::size_t now = held->fetch_add(hold->bytes()) + hold->bytes();
        std::size_t seen = most->load();
        while (now > seen && !most->compare_exchange_weak(seen, now)) {
        }
        co_await sleep_for(std::chrono::microseconds(200 * (size % 3)));
        held->fetch_sub(hold->bytes());
      }
    }(budget, 1 + i % 9, held, most)));
  }
  rt.block_on([](std::vector<TaskHandle>& tasks) -> Task<void> {
    for (auto& t : tasks) (void)co_await t.join();
  }(tasks));
  EXPECT_LE(most->load(), 16u);
  EXPECT_GT(most->load(), 9u);  // waits really overlapped
  // What the tasks held is what the budget saw, or less (a grant whose wait was cut short counts).
  EXPECT_GE(budget->high_water(), most->load());
  EXPECT_LE(budget->high_water(), 16u);
  EXPECT_EQ(budget->available(), 16u);
  EXPECT_EQ(budget->waiting(), 0u);
}

// The high-water mark is the most held at once, not a running total nor the latest figure: it stays
// when bytes come back, rises only past its own mark, and counts a waiter's grant as well as a
// request taken at once.
TEST(ByteBudget, HighWaterIsTheMostHeldAtOnce) {
  Runtime rt(small_runtime());
  auto budget = ByteBudget::create(10);
  auto marks = rt.block_on([](std::shared_ptr<ByteBudget> budget) -> Task<std::vector<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::size_t> m{budget->high_water()};
    auto a = budget->try_acquire(3);
    auto b = budget->try_acquire(4);
    m.push_back(budget->high_water());  // 3 + 4
    a->release();
    auto c = budget->try_acquire(2);
    m.push_back(budget->high_water());  // 6 held: the mark stays at 7
    b->release();
    c->release();
    m.push_back(budget->high_water());  // nothing held
    BudgetHold first = co_await budget->acquire(9);
    m.push_back(budget->high_water());
    auto waiter = spawn(ex, take(budget, 10));
    if (!co_await until_waiting(*budget, 1)) co_return m;
    first.release();  // all ten granted to the waiter
    (void)co_await waiter.join();
    m.push_back(budget->high_water());
    co_return m;
  }(budget));
  EXPECT_EQ(marks, (std::vector<std::size_t>{0, 7, 7, 7, 9, 10}));
  EXPECT_EQ(budget->available(), 10u);
}

}  // namespace
}  // namespace veko

// Runtime, task handles, intervals, deadlines, blocking jobs, permits and the time scale.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "common/async/channel.hpp"
#include "common/async/deadline.hpp"
#include "common/async/interval.hpp"
#include "common/async/permits.hpp"
#include "common/async/runtime.hpp"
#include "common/async/time_scale.hpp"

namespace veko {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Four workers and two blocking threads keep each test's runtime small and the same on every
// machine.
RuntimeOptions small_runtime() { return RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}; }

// Reads the calling thread's name; the blocking-jobs test uses it to tell runtime workers from
// blocking threads.
std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Runtime, DefaultsToAtLeastFourWorkers) {
  Runtime rt;
  EXPECT_GE(rt.worker_threads(), kMinWorkerThreads);
  EXPECT_GE(rt.worker_threads(), std::thread::hardware_concurrency());
  // An explicit single worker is kept as given even though the default is at least the minimum,
  // and block_on hands back the task's co_return value.
  auto one = Runtime::create(RuntimeOptions{.worker_threads = 1});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ((*one)->worker_threads(), 1u);
  EXPECT_EQ((*one)->block_on([]() -> Task<int> { co_return 7; }()), 7);
}

TEST(TaskHandle, OutcomeOfEachWayATaskEnds) {
  Runtime rt(small_runtime());
  struct Case {
    const char* name;
    std::function<Task<void>()> body;
    bool cancel;
    TaskOutcome want;
  };
  // Each case pairs a task body with whether the test cancels it and the outcome the handle must
  // report; the three cancelled waits park the task on a timer, a channel and a deadline select
  // respectively.
  const Case cases[] = {
      {"returns", []() -> Task<void> { co_return; }, false, TaskOutcome::kCompleted},
      {"cancelled in a timer wait", []() -> Task<void> { co_await sleep_for(1h); }, true, TaskOutcome::kCancelled},
      {"cancelled in a channel wait",
       []() -> Task<void> {
         auto [tx, rx] = make_channel<int>(1);
         (void)co_await rx.recv();
       },
       true, TaskOutcome::kCancelled},
      {"cancelled inside a deadline select", []() -> Task<void> { (void)co_await with_deadline(sleep_for(1h), 1h); },
       true, TaskOutcome::kCancelled},
      {"cancelled after it finished", []() -> Task<void> { co_return; }, true, TaskOutcome::kCompleted},
      {"throws", []() -> Task<void> {
         co_await sleep_for(1ms);
         throw std::runtime_error("fallo");
       },
       false, TaskOutcome::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskHandle h = rt.spawn(c.body());
    if (c.cancel) {
      // For the already-finished case, waiting first makes the cancel land after the task has
      // ended, so the outcome must stay completed.
      if (c.want == TaskOutcome::kCompleted) h.wait();
      // Gives a spawned task time to reach its wait, so the cancel hits a pending suspension.
      std::this_thread::sleep_for(10ms);
      h.cancel();
    }
    EXPECT_EQ(h.wait(), c.want);
    EXPECT_TRUE(h.is_finished());
    // Only a failed task carries an error; completed and cancelled ones leave it null.
    EXPECT_EQ(h.error() != nullptr, c.want == TaskOutcome::kFailed);
  }
}

TEST(TaskHandle, JoinFromAnotherTask) {
  Runtime rt(small_runtime());
  auto sleeper = rt.spawn(sleep_for(30ms));
  // The handle is passed as the coroutine's parameter rather than captured: parameters are copied
  // into the coroutine frame, while captures of the temporary lambda end with it.
  auto outcome = rt.block_on([](TaskHandle h) -> Task<TaskOutcome> { co_return co_await h.join(); }(sleeper));
  EXPECT_EQ(outcome, TaskOutcome::kCompleted);
}

TEST(Runtime, BlockingJobsRunOffTheWorkers) {
  Runtime rt(small_runtime());
  auto names = rt.block_on([](Runtime& rt) -> Task<std::pair<std::string, std::string>> {
    // The job runs on a blocking thread; after the co_await the coroutine is back on a worker,
    // whose name fills the second field.
    std::string inside = co_await rt.run_blocking([] { return thread_name(); });
    co_return std::pair{inside, thread_name()};
  }(rt));
  // rfind at position 0 tests for a prefix: npos means the blocking thread's name lacks the worker
  // prefix, 0 means the worker's name starts with it.
  EXPECT_EQ(names.first.rfind("veko-rt-", 0), std::string::npos) << names.first;
  EXPECT_EQ(names.second.rfind("veko-rt-", 0), 0u) << names.second;

  bool thrown = false;
  try {
    // An exception thrown inside the job reaches the caller of block_on with its type and message
    // intact.
    rt.block_on(rt.run_blocking([] { throw std::runtime_error("trabajo fallido"); }));
  } catch (const std::runtime_error& e) {
    thrown = std::string(e.what()) == "trabajo fallido";
  }
  EXPECT_TRUE(thrown);
}

// A handler stalled for 50 ms on a 10 ms period gets one late tick, then waits a full period again:
// no burst of four or five catch-up ticks.
TEST(Interval, StalledHandlerSeesOneLateTickNotFive) {
  Runtime rt(small_runtime());
  struct Seen {
    bool first_at_once;
    int immediate_after_stall;
    Clock::duration gap_after_late_tick;
  };
  auto seen = rt.block_on([]() -> Task<Seen> {
    Interval iv(co_await asio::this_coro::executor, 10ms);
    auto t0 = Clock::now();
    co_await iv.tick();
    bool first_at_once = Clock::now() - t0 < 5ms;
    std::this_thread::sleep_for(50ms);  // the handler is busy; five periods pass
    int immediate = 0;
    auto late = Clock::now();
    // Counts ticks that return within 3 ms after the stall and stops at the first that had to
    // wait; only the one late tick may be immediate, and the time since late spans it plus one
    // full period.
    for (;;) {
      auto before = Clock::now();
      co_await iv.tick();
      if (Clock::now() - before > 3ms) break;
      ++immediate;
    }
    co_return Seen{first_at_once, immediate, Clock::now() - late};
  }());
  EXPECT_TRUE(seen.first_at_once);
  EXPECT_EQ(seen.immediate_after_stall, 1);
  EXPECT_GE(seen.gap_after_late_tick, 10ms);
}

TEST(Interval, DueAndConsumeAreSeparate) {
  Runtime rt(small_runtime());
  auto trace = rt.block_on([]() -> Task<std::string> {
    Interval iv(co_await asio::this_coro::executor, 15ms);
    // A fresh interval is already due; wait_due only waits for that state and never clears it,
    // which is left to consume.
    std::string t = iv.due() ? "due " : "not due ";
    co_await iv.wait_due();
    co_await iv.wait_due();  // waiting twice takes nothing
    t += iv.due() ? "still due " : "taken ";
    iv.consume();
    t += iv.due() ? "due" : "not due";
    co_return t;
  }());
  EXPECT_EQ(trace, "due still due not due");
}

TEST(Deadline, WhicheverEndsFirstDecides) {
  Runtime rt(small_runtime());
  auto value = []() -> Task<int> {
    co_await sleep_for(5ms);
    co_return 3;
  };
  auto trace = rt.block_on([](auto value) -> Task<std::string> {
    std::string t;
    // A 5 ms task under a 1 s deadline yields its value, a 1 s sleep under 10 ms yields an empty
    // result, and Duration::max() imposes no deadline.
    auto fast = co_await with_deadline(value(), 1s);
    t += fast ? std::to_string(*fast) : "timeout";
    auto slow = co_await with_deadline(sleep_for(1s), 10ms);
    t += slow ? " done" : " timeout";
    auto unbounded = co_await with_deadline(value(), Clock::duration::max());
    t += unbounded ? " " + std::to_string(*unbounded) : " timeout";
    co_return t;
  }(value));
  EXPECT_EQ(trace, "3 timeout 3");
}

// A recv that lost to its deadline leaves no waiter behind: the next recv gets the next item.
TEST(Deadline, ExpiredChannelWaitIsUnlinked) {
  Runtime rt(small_runtime());
  auto got = rt.block_on([]() -> Task<std::string> {
    auto [tx, rx] = make_channel<int>(2);
    // Nothing has been sent yet, so this recv loses to the deadline; the item sent next must reach
    // the second recv, not a waiter left by the first.
    auto first = co_await with_deadline(rx.recv(), 10ms);
    (void)tx.try_send(8);
    auto second = co_await with_deadline(rx.recv(), 1s);
    // The outer optional is the deadline's result, the inner one recv's own.
    co_return std::string(first ? "item" : "timeout") + " " + (second && *second ? std::to_string(**second) : "timeout");
  }());
  EXPECT_EQ(got, "timeout 8");
}

TEST(Permits, NeverMoreThanTheCapacityAtOnce) {
  auto permits = Permits::create(3);
  // inside counts current holders, most the highest count seen, refused the failed attempts.
  std::atomic<int> inside{0}, most{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The permit is released when p leaves scope at the end of each iteration.
        auto p = permits->try_acquire();
        if (!p) {
          ++refused;
          continue;
        }
        int now = ++inside;
        int seen = most.load();
        // Raises most to now unless another thread stored a higher value; a failed exchange
        // reloads seen and retries.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  // Every permit came back once its holder was destroyed.
  EXPECT_EQ(permits->available(), 3u);

  std::vector<Permit> held;
  while (auto p = permits->try_acquire()) held.push_back(std::move(*p));
  EXPECT_EQ(held.size(), 3u);
  held.pop_back();
  // Dropping one held permit frees a slot for the next attempt.
  EXPECT_TRUE(permits->try_acquire().has_value());
}

TEST(TimeScale, DividesAndSaturates) {
  EXPECT_EQ(TimeScale().seconds(15), 15s);
  // 15 s divided by 1000 is 15 ms; a divisor of 0 counts as 1, and a count of seconds too large
  // for the duration saturates to Duration::max().
  EXPECT_EQ(TimeScale::divided_by(1000).seconds(15), 15ms);
  EXPECT_EQ(TimeScale::divided_by(1000).seconds(90), 90ms);
  EXPECT_EQ(TimeScale::divided_by(0).seconds(45), 45s);
  EXPECT_EQ(TimeScale().seconds(UINT64_MAX), TimeScale::Duration::max());
  EXPECT_TRUE(TimeScale().is_real());
}

}  // namespace
}  // namespace veko

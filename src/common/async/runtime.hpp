#pragma once
// The asynchronous runtime: one io_context run by a fixed set of threads, a strand for every spawned
// task, and a separate pool for blocking jobs (name resolution, key files, HTTP downloads, RPC
// handlers), so a slow blocking job never holds up a socket or a timer.
//
//   Runtime rt;                                  // hardware concurrency, at least 4 threads
//   TaskHandle h = rt.spawn(serve(listener));    // runs on its own strand
//   h.cancel();                                  // ends it at its current or next wait
//   auto r = rt.block_on(run_daemon(...));       // from a thread outside the runtime
//
// Tasks: each spawned coroutine runs on its own strand, so the coroutine and everything it awaits run
// one step at a time, while different tasks run in parallel on the worker threads. A task is
// cancelled by `TaskHandle::cancel()`: the wait it is suspended in (a socket operation, a timer, a
// channel, a one-shot) ends at once and the coroutine unwinds with Asio's operation_aborted; a task
// that is running when asked ends at its next wait; a finished task is unaffected. Everything the
// task owns is released as it unwinds. Closing the queue or the socket a task waits on is the other,
// often simpler, way to end it.
//
// Shutdown (`stop()`, also run by the destructor): stop the io_context, join its threads, join the
// blocking pool; the io_context is destroyed with the Runtime and with it every coroutine still
// suspended, which releases what those coroutines hold (sockets, channel ends, ...). Tasks therefore
// must not reach objects that are destroyed before the Runtime.
//
// Locking: `TaskState::mu` guards a task's outcome and its joiners; a task's cancellation signal is
// touched only on the task's strand. The runtime object itself is not shared between threads except
// through `spawn`, which only reads the io_context.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "common/async/wait_node.hpp"
#include "common/error.hpp"

namespace veko {

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: hardware concurrency, at least 4
  std::size_t blocking_threads = 0;  // 0: kDefaultBlockingThreads
};

inline constexpr std::size_t kMinWorkerThreads = 4;
inline constexpr std::size_t kDefaultBlockingThreads = 8;

enum class TaskOutcome : std::uint8_t {
  kCompleted,  // the coroutine returned
  kCancelled,  // cancelled through its handle (or ended by a cancelled wait)
  kFailed,     // an exception other than cancellation escaped it
};

namespace async_detail {

struct TaskState {
  explicit TaskState(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}

  asio::strand<asio::io_context::executor_type> strand;

  // On the strand only:
  asio::cancellation_signal signal;
  bool ended_on_strand = false;
  bool cancel_requested = false;

  std::mutex mu;
  // Guarded by mu:
  std::optional<TaskOutcome> outcome;
  std::exception_ptr error;  // kFailed: what escaped
  std::vector<WaitNode*> joiners;
  std::condition_variable ended;

  // On the strand, once.
  void finish(std::exception_ptr e);
};

}  // namespace async_detail

class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop (see the file comment). Safe from any thread, any number of times.
  void cancel() const;
  bool is_finished() const;
  // Waits for the task's end; the outcome.
  Task<TaskOutcome> join() const;
  // Blocks the calling thread until the task ends. Never call it from a runtime thread.
  TaskOutcome wait() const;
  // The exception that ended a kFailed task.
  std::exception_ptr error() const;

  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend TaskHandle spawn(asio::io_context& io, Task<void> task);
  explicit TaskHandle(std::shared_ptr<async_detail::TaskState> st) : st_(std::move(st)) {}
  std::shared_ptr<async_detail::TaskState> st_;
};

// Starts `task` on a new strand of `io`.
TaskHandle spawn(asio::io_context& io, Task<void> task);
// Starts `task` on a new strand of the io_context behind `ex` (from inside a task:
// `spawn(co_await asio::this_coro::executor, ...)`). `ex` must belong to an io_context.
TaskHandle spawn(const AsyncExecutor& ex, Task<void> task);

// Runs `job` on `pool` and resumes the caller on its own executor with the result. The job cannot
// be cancelled once started; a task cancelled meanwhile ends when the job has finished.
template <typename F>
Task<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F job) {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<Stored> result;
  std::exception_ptr failure;
  auto token = asio::use_awaitable_t<AsyncExecutor>{};
  co_await asio::async_initiate<decltype(token), void()>(
      [&pool, &job, &result, &failure](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [&job, &result, &failure, h = std::move(handler), w = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              job();
              result.emplace(true);
            } else {
              result.emplace(job());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          auto ex = w.get_executor();
          asio::post(ex, std::move(h));
          w.reset();
        });
      },
      token);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// A runtime that could not start its threads.
class RuntimeError {
 public:
  explicit RuntimeError(std::string text) : text_(std::move(text)) {}
  std::string message() const;  // "No se pudo iniciar el entorno asíncrono: {}"

 private:
  std::string text_;
};

class Runtime {
 public:
  // The constructor throws std::system_error when a thread cannot be started; `create` reports it as
  // a value instead.
  explicit Runtime(RuntimeOptions options = {});
  [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, RuntimeError> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::thread_pool& blocking_pool() { return pool_; }
  std::size_t worker_threads() const { return threads_.size(); }

  TaskHandle spawn(Task<void> task) { return veko::spawn(io_, std::move(task)); }

  // Runs `task` to its end and returns its result; an exception that ends it (its cancellation
  // included, or the runtime stopping under it) is rethrown here. Call it from a thread outside the
  // runtime.
  template <typename T>
  T block_on(Task<T> task);

  template <typename F>
  Task<std::invoke_result_t<F&>> run_blocking(F job) {
    return veko::run_blocking(pool_, std::move(job));
  }

  // Stops the io_context, joins its threads and the blocking pool. Idempotent.
  void stop();

 private:
  asio::io_context io_;
  asio::thread_pool pool_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> threads_;
  std::once_flag stopped_;
};

namespace async_detail {

// Hand-over of block_on's result. The task's thread lets go of every reference to the result (an
// exception included) before it signals, so the waiting thread alone releases it afterwards.
template <typename T>
struct BlockOnState {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu:
  bool done = false;
  bool broken = false;  // the task was destroyed unfinished (the runtime stopped)
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr failure;
};

template <typename T>
Task<void> fulfil(Task<T> task, std::shared_ptr<BlockOnState<T>> st) {
  struct Broken {
    BlockOnState<T>* st;
    bool armed = true;
    ~Broken() {
      if (!armed) return;
      std::lock_guard lock(st->mu);
      st->broken = st->done = true;
      st->cv.notify_all();
    }
  } guard{st.get()};
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value.emplace(true);
    } else {
      value.emplace(co_await std::move(task));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  guard.armed = false;
  std::lock_guard lock(st->mu);
  st->value = std::move(value);
  st->failure = std::move(failure);
  st->done = true;
  st->cv.notify_all();
}

}  // namespace async_detail

template <typename T>
T Runtime::block_on(Task<T> task) {
  auto st = std::make_shared<async_detail::BlockOnState<T>>();
  spawn(async_detail::fulfil(std::move(task), st));
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->done; });
  if (st->broken) throw std::future_error(std::future_errc::broken_promise);
  if (st->failure) std::rethrow_exception(std::exchange(st->failure, nullptr));
  if constexpr (!std::is_void_v<T>) return std::move(*st->value);
}

}  // namespace veko

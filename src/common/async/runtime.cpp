/*
 * Spawns each coroutine on a new strand with a cancellation slot bound to its completion handler.
 * That handler calls TaskState::finish, which records the outcome under mu and wakes both async
 * joiners and threads blocked in wait. cancel dispatches onto the same strand, so it never races
 * finish over the signal or the flags. Runtime runs one io_context on its worker threads, kept
 * alive by a work guard until stop.
 */
#include "common/async/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>

namespace veko {

namespace async_detail {

namespace {

// Only Asio's operation_aborted counts as cancellation; any other exception, of any type, is a
// failure.
bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

void TaskState::finish(std::exception_ptr e) {
  ended_on_strand = true;
  // After this point cancel sees ended_on_strand and emits nothing, so the slot can be cleared.
  signal.slot().clear();
  TaskOutcome result = TaskOutcome::kCompleted;
  // A task asked to stop counts as cancelled even when another exception ended it:
  // cancel_requested with a runtime_error gives kCancelled and no stored error.
  if (e) result = (cancel_requested || is_cancellation(e)) ? TaskOutcome::kCancelled : TaskOutcome::kFailed;
  std::lock_guard lock(mu);
  outcome = result;
  if (result == TaskOutcome::kFailed) error = e;
  // Joiners are woken and removed under mu, so their Unlink guard later finds nothing to erase.
  for (WaitNode* j : joiners) j->wake();
  joiners.clear();
  ended.notify_all();
}

}  // namespace async_detail

TaskHandle spawn(asio::io_context& io, Task<void> task) {
  auto st = std::make_shared<async_detail::TaskState>(asio::make_strand(io));
  asio::co_spawn(st->strand, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(),
                                              [st](std::exception_ptr e) { st->finish(std::move(e)); }));
  return TaskHandle(std::move(st));
}

TaskHandle spawn(const AsyncExecutor& ex, Task<void> task) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return spawn(static_cast<asio::io_context&>(ctx), std::move(task));
}

void TaskHandle::cancel() const {
  if (!st_) return;
  // The lambda holds st, so the state outlives the handle until the strand runs it.
  asio::dispatch(st_->strand, [st = st_] {
    if (st->ended_on_strand) return;
    st->cancel_requested = true;
    st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const {
  if (!st_) return true;
  std::lock_guard lock(st_->mu);
  return st_->outcome.has_value();
}

std::exception_ptr TaskHandle::error() const {
  if (!st_) return nullptr;
  std::lock_guard lock(st_->mu);
  return st_->error;
}

Task<TaskOutcome> TaskHandle::join() const {
  auto st = st_;
  auto ex = co_await asio::this_coro::executor;
  async_detail::WaitNode node(ex);
  {
    std::lock_guard lock(st->mu);
    if (st->outcome) co_return *st->outcome;
    st->joiners.push_back(&node);
  }
  struct Unlink {
    async_detail::TaskState* st;
    async_detail::WaitNode* node;
    ~Unlink() {
      std::lock_guard lock(st->mu);
      std::erase(st->joiners, node);
    }
  } guard{st.get(), &node};
  co_await node.sleep(st->mu);
  std::lock_guard lock(st->mu);
  // Resumed without being woken means the join's own wait was cancelled, so it throws rather than
  // read an outcome.
  if (!node.woken()) async_detail::throw_cancelled();
  co_return *st->outcome;
}

TaskOutcome TaskHandle::wait() const {
  std::unique_lock lock(st_->mu);
  st_->ended.wait(lock, [&] { return st_->outcome.has_value(); });
  return *st_->outcome;
}

namespace {

std::size_t worker_count(const RuntimeOptions& o) {
  if (o.worker_threads != 0) return o.worker_threads;
  // For example, 2 hardware threads, or 0 when unknown, give 4 workers.
  return std::max<std::size_t>(std::thread::hardware_concurrency(), kMinWorkerThreads);
}

}  // namespace

std::string RuntimeError::message() const { return fmt::format("No se pudo iniciar el entorno asíncrono: {}", text_); }

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(worker_count(options))),
      pool_(options.blocking_threads != 0 ? options.blocking_threads : kDefaultBlockingThreads) {
  const std::size_t n = worker_count(options);
  // Without the guard io_.run() would return as soon as no work is queued; stop resets it.
  keep_running_.emplace(io_.get_executor());
  threads_.reserve(n);
  try {
    for (std::size_t i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] {
        std::string name = "veko-rt-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        io_.run();
      });
    }
  } catch (...) {
    // A throwing constructor runs no destructor, so threads already started are stopped and joined
    // here.
    stop();
    throw;
  }
}

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::create(RuntimeOptions options) {
  try {
    return std::make_unique<Runtime>(options);
  } catch (const std::exception& e) {
    return std::unexpected(RuntimeError(e.what()));
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  // A second call, such as the destructor's after an explicit stop, does nothing.
  std::call_once(stopped_, [this] {
    keep_running_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    pool_.stop();
    pool_.join();
  });
}

}  // namespace veko

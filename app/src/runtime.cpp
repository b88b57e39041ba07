/*
 * Runs coroutine tasks on a few threads that share one io_context, and lets tasks take turns
 * through a lock that suspends the task, not its thread. That lock is a flag and a queue, both
 * guarded by a briefly held std::mutex. A waiter either takes the flag at once or queues, and is
 * resumed by a post to its own executor.
 */
#include "runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <new>

#include "tuq/process_limits.hpp"

namespace tuq {

namespace {

unsigned default_threads() {
  // One usable processor still gives 2 threads, and sixteen give 4.
  return std::clamp(usable_processors(), 2u, 4u);
}

}  // namespace

Runtime::Runtime(unsigned threads)
    : ctx_(static_cast<int>(threads ? threads : default_threads())), work_(ctx_.get_executor()) {
  unsigned n = threads ? threads : default_threads();
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    // The work guard keeps run() from returning while no task is queued.
    threads_.emplace_back([this] { ctx_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

// Call it from outside the pool: a pool thread would try to join itself, which throws. A second
// call finds no joinable thread.
void Runtime::shutdown() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void spawn_task(const asio::any_io_executor& executor, Task<> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
      // Memory that ran out ends the task alone: the machine may have it again later.
      static constexpr char line[] = "tuq: a task ended: out of memory\n";
      (void)!::write(STDERR_FILENO, line, sizeof line - 1);
    } catch (...) {
      std::terminate();
    }
  });
}

Task<> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

void AsyncMutex::resume(Waiter waiter) {
  asio::post(waiter.executor, [h = std::move(waiter.handler)]() mutable { std::move(h)(); });
}

void AsyncMutex::enqueue(Waiter waiter) {
  {
    std::lock_guard lock(mutex_);
    if (locked_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    locked_ = true;
  }
  // Never complete inside the initiating call: the waiter resumes from its executor.
  resume(std::move(waiter));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return std::optional<Guard>(std::in_place, this);
}

void AsyncMutex::unlock() {
  // Built by move construction only: move assignment of any_completion_handler recurses
  // forever in Boost 1.81.
  std::optional<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // locked_ stays true through the handover, so neither try_lock() nor a new waiter can get in
    // before this one resumes.
    next.emplace(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  resume(std::move(*next));
}

}  // namespace tuq

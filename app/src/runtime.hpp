#pragma once
// The asynchronous runtime: one io_context run by a small pool of threads, tasks as C++20
// coroutines, and a first-come-first-served asynchronous mutex.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tuq {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // 0 picks a small pool sized to the machine (2 to 4 threads).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }
  size_t thread_count() const { return threads_.size(); }

  // Stops the loop and waits for the threads; pending tasks are dropped. Idempotent.
  void shutdown();

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Starts a detached task. An exception escaping a task is a broken invariant: the process ends;
// std::bad_alloc only ends the task.
void spawn_task(const asio::any_io_executor& executor, Task<> task);

Task<> sleep_for(std::chrono::steady_clock::duration duration);

// Mutual exclusion for tasks: waiters are served strictly in the order they asked, and the
// lock may be held across co_await. Unlocking hands the lock straight to the next waiter.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    bool owns_lock() const { return mutex_ != nullptr; }
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes with the lock held (signature void()); the caller must unlock().
  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
          enqueue({std::move(ex), asio::any_completion_handler<void()>(std::move(handler))});
        },
        token);
  }

  Task<Guard> lock() {
    co_await async_lock(asio::use_awaitable);
    co_return Guard(this);
  }

  std::optional<Guard> try_lock();
  void unlock();

 private:
  struct Waiter {
    asio::any_io_executor executor;  // where the waiter resumes
    asio::any_completion_handler<void()> handler;
  };
  void enqueue(Waiter waiter);
  static void resume(Waiter waiter);

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace tuq

/*
 * Exercises the coroutine mutex and the pool runtime through races that would show up as wrong
 * order, lost updates or a hang. Tasks are spawned on a runtime's executor and take locals of the
 * test by reference, so the test thread blocks on a latch or a future until they have finished
 * with them. A broken hand-over of the lock therefore tends to hang a test rather than fail an
 * expectation.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <vector>

#include "runtime.hpp"

using namespace tuq;

TEST(AsyncMutex, WaitersAreServedInTheOrderTheyAsked) {
  Runtime rt(4);
  AsyncMutex m;
  // Holding the lock here makes all 40 requests queue up in loop order; without it the first
  // handlers could run while later ones are still being added.
  auto first = m.try_lock();
  ASSERT_TRUE(first);

  constexpr int n = 40;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::latch done(n);
  for (int i = 0; i < n; ++i) {
    // Each waiter keeps the lock across a few suspensions before handing it on.
    m.async_lock(asio::bind_executor(rt.executor(), [&, i] {
      // fetch_add returns the count before the addition, so anything but 0 means another holder is
      // still inside.
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      // Coroutine lambdas take what they use as parameters: captures would dangle.
      spawn_task(rt.executor(), [](AsyncMutex& m, std::atomic<int>& inside, std::latch& done) -> Task<> {
        for (int k = 0; k < 3; ++k) co_await sleep_for(std::chrono::microseconds(50));
        // The count drops before the unlock, since the next waiter may enter at once and would
        // otherwise be taken for an overlap. The latch comes last: after it the test may end and
        // destroy m.
        inside.fetch_sub(1);
        m.unlock();
        done.count_down();
      }(m, inside, done));
    }));
  }
  first->unlock();
  done.wait();

  std::vector<int> expected(n);
  for (int i = 0; i < n; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, CoroutinesNeverOverlapInsideTheLock) {
  Runtime rt(4);
  AsyncMutex m;
  constexpr int tasks = 8;
  constexpr int rounds = 50;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  int counter = 0;  // guarded by m only
  std::latch done(tasks);
  for (int t = 0; t < tasks; ++t) {
    spawn_task(rt.executor(), [](AsyncMutex& m, std::atomic<int>& inside, std::atomic<int>& max_inside,
                                 int& counter, std::latch& done) -> Task<> {
      for (int r = 0; r < rounds; ++r) {
        auto guard = co_await m.lock();
        int now = inside.fetch_add(1) + 1;
        int seen = max_inside.load();
        // Raises the maximum to now; a failed exchange reloads seen, so the loop ends once another
        // task has stored a value at least as high.
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        // Reading, suspending and then writing back loses an increment if two tasks overlap, so
        // only true exclusion gives 8 * 50 = 400.
        int before = counter;
        co_await sleep_for(std::chrono::microseconds(10));
        counter = before + 1;
        inside.fetch_sub(1);
      }
      done.count_down();
    }(m, inside, max_inside, counter, done));
  }
  done.wait();
  EXPECT_EQ(counter, tasks * rounds);
  EXPECT_EQ(max_inside.load(), 1);
}

TEST(AsyncMutex, TryLockAndGuardRelease) {
  AsyncMutex m;
  {
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->owns_lock());
    EXPECT_FALSE(m.try_lock());
    AsyncMutex::Guard moved = std::move(*g);
    // The optional still holds a guard after the move, but one that owns nothing; the lock now
    // goes when moved leaves the scope.
    EXPECT_FALSE(g->owns_lock());
    EXPECT_FALSE(m.try_lock());
  }
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, AWaiterBlockedBehindAHolderDoesNotHoldUpOtherTasks) {
  Runtime rt(1);  // one thread: a blocking wait would stall everything
  AsyncMutex m;
  auto held = m.try_lock();
  std::promise<void> waiter_got_it;
  std::promise<void> other_ran;
  spawn_task(rt.executor(), [](AsyncMutex& m, std::promise<void>& got) -> Task<> {
    {
      auto g = co_await m.lock();
    }  // released before the test, and the mutex with it, may end
    got.set_value();
  }(m, waiter_got_it));
  spawn_task(rt.executor(), [](std::promise<void>& ran) -> Task<> {
    co_await sleep_for(std::chrono::milliseconds(1));
    ran.set_value();
  }(other_ran));
  other_ran.get_future().wait();
  // Unlocked only after the other task has run, which proves the single thread was free while the
  // waiter was queued.
  held->unlock();
  waiter_got_it.get_future().wait();
}

TEST(Runtime, RunsTasksOnAPoolAndShutsDownWithPendingWork) {
  auto rt = std::make_unique<Runtime>();
  EXPECT_GE(rt->thread_count(), 2u);
  EXPECT_LE(rt->thread_count(), 4u);
  std::promise<int> result;
  spawn_task(rt->executor(), [](std::promise<int>& out) -> Task<> {
    co_await sleep_for(std::chrono::milliseconds(1));
    out.set_value(42);
  }(result));
  EXPECT_EQ(result.get_future().get(), 42);
  spawn_task(rt->executor(), []() -> Task<> { co_await sleep_for(std::chrono::hours(1)); }());
  rt.reset();  // must not wait for the hour
}

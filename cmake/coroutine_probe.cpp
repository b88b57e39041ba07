// Run at configure time: every temporary with a destructor that lives inside a co_await
// expression must be destroyed exactly once. Some compilers (g++ 12) destroy such temporaries
// twice, which is a double free in the client's tasks. Exit 0: sound; otherwise destroyed twice
// or never (or aborted on the double free); the output names each case.
#include <coroutine>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

int created = 0;
int destroyed = 0;
int twice = 0;

struct Counted {
  bool alive = true;
  Counted() { ++created; }
  Counted(const Counted&) { ++created; }
  Counted(Counted&&) noexcept { ++created; }
  Counted& operator=(const Counted&) = default;
  ~Counted() {
    if (!alive) ++twice;
    alive = false;
    ++destroyed;
  }
};

Counted make_counted() { return {}; }

// What the client's service calls take: an aggregate with defaulted members, a string among them.
struct Options {
  Counted counted = make_counted();
  std::string name = "a default long enough to live on the heap, not in the string itself";
  std::function<void()> hook;
};

// Coroutines resumed later from the loop in main, as the client's runtime does.
std::vector<std::coroutine_handle<>> ready;

struct Later {
  bool await_ready() noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { ready.push_back(h); }
  void await_resume() noexcept {}
};

template <class T>
struct Task {
  struct promise_type {
    T value{};
    std::coroutine_handle<> waiter;
    Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        auto w = h.promise().waiter;
        return w ? w : std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_value(T v) { value = std::move(v); }
    void unhandled_exception() { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
  explicit Task(std::coroutine_handle<promise_type> h) : handle(h) {}
  Task(Task&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle) handle.destroy();
  }
  bool await_ready() noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> waiter) {
    handle.promise().waiter = waiter;
    return handle;
  }
  T await_resume() { return std::move(handle.promise().value); }
};

Task<int> with_default(int n, Options options = {}) {
  co_await Later{};
  co_return n + static_cast<int>(options.name.size() > 0);
}
Task<int> with_counted(int n, Counted) {
  co_await Later{};
  co_return n;
}
Task<int> with_function(int n, std::function<int()> f) {
  co_await Later{};
  co_return n + f();
}
Task<int> with_string(int n, std::string s) {
  co_await Later{};
  co_return n + static_cast<int>(s.size() > 0);
}

using Case = Task<int> (*)(bool);

Task<int> defaulted(bool) { co_return co_await with_default(1); }
Task<int> defaulted_in_init(bool) {
  int r = co_await with_default(1);
  co_return r;
}
Task<int> braced_aggregate(bool) { co_return co_await with_default(1, {}); }
Task<int> braced_temporary(bool) { co_return co_await with_counted(1, Counted{}); }
Task<int> lambda(bool) {
  co_return co_await with_function(1, [c = Counted{}] { return 1; });
}
Task<int> conditional(bool flag) {
  co_return co_await with_counted(1, flag ? Counted{} : make_counted());
}
Task<int> literal(bool) {
  co_return co_await with_string(1, "a literal long enough to live on the heap, not in the string itself");
}

struct Named {
  const char* name;
  Case run;
};

}  // namespace

int main() {
  const Named cases[] = {{"a default argument", defaulted},
                         {"a default argument in an initialisation", defaulted_in_init},
                         {"a braced aggregate", braced_aggregate},
                         {"a braced temporary", braced_temporary},
                         {"a lambda", lambda},
                         {"a conditional expression", conditional},
                         {"a string literal turned into a string", literal}};
  std::setvbuf(stdout, nullptr, _IONBF, 0);  // a double free aborts: what was found is out
  int failed = 0;
  for (const Named& c : cases) {
    std::printf("%s: ", c.name);
    created = destroyed = twice = 0;
    {
      Task<int> task = c.run(true);
      std::coroutine_handle<> start = task.handle;
      start.resume();
      while (!ready.empty()) {
        auto h = ready.back();
        ready.pop_back();
        h.resume();
      }
      if (!task.handle.done() || task.handle.promise().value < 1) {
        std::printf("the task did not finish; ");
        ++failed;
      }
    }
    if (twice != 0 || created != destroyed) {
      std::printf("%d made, %d destroyed\n", created, destroyed);
      ++failed;
    } else {
      std::printf("ok\n");
    }
  }
  return failed == 0 ? 0 : 1;
}

// Run at configure time: a coroutine resumed on another thread must see that thread's
// thread-local state, Asio's own included (its frame allocator's cache and its call stack). A
// compiler that keeps a thread-local address across a suspension (clang 16 does for Asio's
// keyword-based thread storage) builds a client whose tasks free each other's memory.
// Exit 0: sound; otherwise the output says how often a resumed task saw another thread's state.
#include <boost/asio.hpp>
#include <atomic>
#include <cstdio>
#include <thread>

namespace asio = boost::asio;

namespace {

// Out of line, so it reads the calling thread's state afresh.
[[gnu::noinline]] const void* asio_state_here() {
  return asio::detail::thread_context::top_of_thread_call_stack();
}

std::atomic<int> wrong{0};
std::atomic<int> hops{0};

asio::awaitable<void> hop(asio::thread_pool& a, asio::thread_pool& b) {
  for (int i = 0; i < 200; ++i) {
    co_await asio::post(asio::bind_executor(i % 2 ? a.get_executor() : b.get_executor(), asio::use_awaitable));
    if (asio::detail::thread_context::top_of_thread_call_stack() != asio_state_here()) ++wrong;
    ++hops;
  }
}

}  // namespace

int main() {
  asio::thread_pool a(2), b(2);
  for (int i = 0; i < 16; ++i) asio::co_spawn(a, hop(a, b), asio::detached);
  a.wait();
  b.wait();
  std::printf("%d of %d resumptions saw another thread's state\n", wrong.load(), hops.load());
  return wrong == 0 && hops == 16 * 200 ? 0 : 1;
}

#pragma once
// Guards against readers and writers that cost the square of their input: the limit only
// catches that law, with room for a busy machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

namespace tuq::test {

#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
inline constexpr auto one_pass_limit = std::chrono::seconds(40);  // unoptimised or sanitized: ten times slower
#else
inline constexpr auto one_pass_limit = std::chrono::seconds(5);
#endif

// Runs `work` on a thread of its own and gives its result. Work stuck in a square law cannot
// be stopped, so past the limit the test program ends.
template <class Work>
auto in_one_pass(const std::string& what, Work work) {
  auto running = std::async(std::launch::async, std::move(work));
  if (running.wait_for(one_pass_limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " still running";
    std::_Exit(1);
  }
  return running.get();
}

}  // namespace tuq::test

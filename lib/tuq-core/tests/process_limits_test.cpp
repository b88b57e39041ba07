#include "tuq/process_limits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

using namespace tuq;

namespace {

// Runs `body` in a child of its own, whose limits it may change: its exit code, 0 when every
// check held (a check that fails exits with its number).
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

rlimit files() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit;
}

}  // namespace

TEST(ProcessLimits, ProcessorsOfACgroupQuotaAreRoundedUp) {
  const std::pair<const char*, std::optional<unsigned>> cases[] = {
      {"max 100000\n", std::nullopt},
      {"150000 100000\n", 2u},
      {"100000 100000", 1u},
      {"50000 100000\n", 1u},
      {"400000 100000\n", 4u},
      {"1 100000\n", 1u},
      {"", std::nullopt},
      {"100000", std::nullopt},
      {"abc 100000\n", std::nullopt},
      {"100000 0\n", std::nullopt},
      {"0 100000\n", std::nullopt},
      {"-5 100000\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(processors_of_cpu_max(text), want) << '"' << text << '"';
}

TEST(ProcessLimits, ProcessorsFollowTheAffinityMask) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  EXPECT_EQ(in_child([&] {
              cpu_set_t one;
              CPU_ZERO(&one);
              CPU_SET(first, &one);
              if (::sched_setaffinity(0, sizeof one, &one) != 0) return 1;
              return usable_processors() == 1 ? 0 : 2;
            }),
            0);
  EXPECT_LE(usable_processors(), static_cast<unsigned>(CPU_COUNT(&mine)));
}

// As a session starts the client: the soft limit low, the hard one higher. Raised to the hard
// one; the one it started with stays known and comes back for a program started for the user.
TEST(ProcessLimits, TheSoftLimitOfOpenFilesGoesUpToTheHardOneAndCanBeGivenBack) {
  const rlim_t hard = files().rlim_max;
  ASSERT_GT(hard, 300u);
  EXPECT_EQ(in_child([&] {
              rlimit low{256, hard};
              if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 1;
              if (inherited_open_file_limit()) return 2;
              raise_open_file_limit();
              if (files().rlim_cur != hard || open_file_limit() != hard) return 3;
              if (inherited_open_file_limit() != uint64_t{256}) return 4;
              raise_open_file_limit();  // a second call keeps the first one's record
              if (inherited_open_file_limit() != uint64_t{256}) return 5;
              restore_inherited_open_file_limit();
              if (files().rlim_cur != 256 || files().rlim_max != hard) return 6;
              return 0;
            }),
            0);
  // Already at the hard limit: nothing to give back.
  EXPECT_EQ(in_child([&] {
              rlimit top{hard, hard};
              if (::setrlimit(RLIMIT_NOFILE, &top) != 0) return 1;
              raise_open_file_limit();
              return inherited_open_file_limit() ? 2 : 0;
            }),
            0);
}

TEST(ProcessLimits, OpenDescriptorsAreCounted) {
  const uint64_t before = open_descriptors();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(open_descriptors(), before + 2);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(open_descriptors(), before);
}

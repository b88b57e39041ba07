/*
 * Works out how many processors the process may really use, and reads, raises and puts back its
 * soft limit on open files. The processor count is the smaller of the scheduler's affinity mask
 * and the tightest cgroup quota. The descriptor half shares one atomic, which is filled by the
 * first raise that succeeds and read when the old limit is asked for or restored. Failures of the
 * system calls are not reported: callers get a fallback value or nothing changes.
 */
#include "tuq/process_limits.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tuq {

namespace {

// -1 until replaced.
std::atomic<int64_t> started_with{-1};

// A missing file and an empty one both give an empty string, which the parsers here turn into
// nullopt.
std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str().substr(0, 4096);
}

// The whole text must be digits: "12\n", "-1" and "" all give nullopt, so callers strip line ends
// first.
std::optional<uint64_t> parse_number(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

unsigned affinity_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // The call fails where the kernel's mask is larger than cpu_set_t; hardware_concurrency may
  // itself answer 0, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// The tightest "cpu.max" from the process's own cgroup up to the root: a parent's quota holds
// for everything below it.
std::optional<unsigned> cgroup_processors() {
  const std::string self = read_small_file("/proc/self/cgroup");
  std::string_view rest(self);
  std::string path;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // "0::" marks the cgroup v2 entry; lines of v1 hierarchies are passed over.
    if (line.starts_with("0::")) path = std::string(line.substr(3));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::optional<unsigned> tightest;
  for (;;) {
    if (auto n = processors_of_cpu_max(read_small_file("/sys/fs/cgroup" + path + "/cpu.max"))) {
      tightest = tightest ? std::min(*tightest, *n) : *n;
    }
    if (path.size() <= 1) break;
    // Goes up one level: "/a/b", "/a", "/". Keeping at least one character leaves the root as "/",
    // which is read before the loop ends.
    path.erase(std::max<size_t>(path.rfind('/'), 1));
  }
  return tightest;
}

}  // namespace

std::optional<unsigned> processors_of_cpu_max(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = parse_number(text.substr(0, space));
  auto period = parse_number(text.substr(space + 1));
  // An unlimited group reads "max 100000"; "max" is no number, so it ends here as no limit.
  if (!quota || !period || *period == 0 || *quota == 0) return std::nullopt;
  // Rounds up, so a part of a processor counts as one: "150000 100000" gives 249999 / 100000 = 2.
  const uint64_t n = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::clamp<uint64_t>(n, 1, 1u << 16));
}

unsigned usable_processors() {
  unsigned n = affinity_processors();
  if (auto quota = cgroup_processors()) n = std::min(n, *quota);
  return std::max(1u, n);
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t target = limit.rlim_max;
  // No hard limit: as far as the kernel lets one process go.
  if (target == RLIM_INFINITY) {
    target = parse_number([] {
      std::string t = read_small_file("/proc/sys/fs/nr_open");
      while (!t.empty() && t.back() == '\n') t.pop_back();
      return t;
    }()).value_or(1u << 20);
  }
  // Nothing is recorded when no raise is needed, so inherited_open_file_limit then gives nullopt.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  int64_t unset = -1;
  // A second call must not take the raised limit for the one the process started with.
  started_with.compare_exchange_strong(unset, static_cast<int64_t>(before));
}

std::optional<uint64_t> inherited_open_file_limit() {
  const int64_t soft = started_with.load();
  if (soft < 0) return std::nullopt;
  return static_cast<uint64_t>(soft);
}

void restore_inherited_open_file_limit() {
  const int64_t soft = started_with.load();
  if (soft < 0) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // The hard limit may have dropped since, and setrlimit refuses a soft limit above it.
  limit.rlim_cur = std::min(static_cast<rlim_t>(soft), limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

uint64_t hard_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return open_file_limit();
  return limit.rlim_max == RLIM_INFINITY ? UINT64_MAX : limit.rlim_max;
}

uint64_t open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  uint64_t n = 0;
  while (dirent* e = ::readdir(dir)) {
    // Skips "." and "..". With descriptors 0, 1 and 2 open, four entries are counted and 3 is
    // returned.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // less the folder's own
}

}  // namespace tuq

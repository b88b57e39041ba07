#pragma once
// Child processes that end with the client. Every child gets PR_SET_PDEATHSIG(SIGKILL) before
// exec; the kernel sends that signal when the forking *thread* ends, so all forks happen on
// one thread kept for the life of the process, whichever thread asks for the start.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "runtime.hpp"

namespace tuq {

struct ChildSpec {
  std::filesystem::path exe;
  std::vector<std::string> args;  // after argv[0], which is the executable path
  // Set over the client's own environment (replacing a variable of the same name).
  std::vector<std::pair<std::string, std::string>> env;
  // Standard output and error of the child; -1 gives the null device. The caller keeps
  // ownership; the descriptors are only duplicated.
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool die_with_parent = true;
};

// Forks and execs on the calling thread, the one the death signal is tied to, and returns once
// the exec has succeeded or failed; the caller reaps the child. The error is the operating
// system's (fork, pipe or the exec itself).
std::variant<pid_t, std::error_code> fork_exec(const ChildSpec& spec);

// A started child. Dropping a handle whose process still runs kills (SIGKILL) and reaps it.
class ChildProcess {
 public:
  // The error is the operating system's (fork, pipe or the exec itself).
  static std::variant<ChildProcess, std::error_code> spawn(const ChildSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Non-blocking: collects the exit status when the process has ended. A failing check counts
  // as still running.
  bool exited();
  bool reaped() const { return exit_code_.has_value(); }
  // Exit status once reaped: the exit code, or 128 + the signal number for a killed process.
  std::optional<int> exit_code() const { return exit_code_; }

  // SIGKILL, then waits for the exit without blocking the runtime. Errors are ignored.
  Task<> kill_and_wait();

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void release();
  void reap_blocking();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 when the kernel has no pidfd; waits then poll
  std::optional<int> exit_code_;
};

}  // namespace tuq

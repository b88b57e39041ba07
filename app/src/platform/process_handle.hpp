#pragma once
// The pid and raw wait status of a started child, movable and not copyable. `Derived::release()`
// decides what becomes of a child still running when a handle is assigned over; the derived
// destructor calls it too.
#include <sys/types.h>
#include <sys/wait.h>

#include <optional>
#include <utility>

namespace tuq {

template <class Derived>
class ProcessHandle {
 public:
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  pid_t pid() const { return pid_; }
  // The raw wait status once collected.
  std::optional<int> wait_status() const { return status_; }

 protected:
  explicit ProcessHandle(pid_t pid) : pid_(pid) {}
  ProcessHandle(ProcessHandle&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}
  ProcessHandle& operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
      static_cast<Derived&>(*this).release();
      pid_ = std::exchange(other.pid_, -1);
      status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
  }
  ~ProcessHandle() = default;

  // Non-blocking: true once the status is collected. A failing check counts as still running,
  // and so does a handle without a process.
  bool collect_status() {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = status;
    return true;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tuq

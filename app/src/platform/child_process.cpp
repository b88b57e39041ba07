/*
 * Starts child processes and follows each until its exit status is collected. ChildProcess::spawn
 * passes fork_exec to the single Spawner thread and blocks until the exec has worked or failed;
 * the handle then owns the pid and, where available, a pidfd. A value in exit_code_ means the pid
 * has been given back to the system and must not be signalled or waited for again. Moves, release
 * and kill_and_wait all keep to that rule.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace tuq {

namespace {

// The one thread that forks. It is never joined: it must outlive every child it starts.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed, like its thread
    return *spawner;
  }

  // Blocks the caller until the job has run, so a job may refer to the caller's local variables.
  // An exception from the job comes out of get(). A job must not call run itself: the only thread
  // would wait for itself for ever.
  template <class F>
  auto run(F&& job) -> decltype(job()) {
    using R = decltype(job());
    // The spawner thread keeps the task alive until it has finished running it.
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      // std::function needs a copyable target and packaged_task can only be moved, hence the
      // shared pointer in the lambda.
      jobs_.emplace_back([task] { (*task)(); });
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        // The job is taken out under the lock but run after its release, so other threads can
        // queue work while a start is in progress.
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 128 + 9 = 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The pointers refer to the texts in strings. Moving the struct keeps them valid; a copy would
// still point into the original.
struct Prepared {
  std::vector<std::string> strings;  // owns argv and envp texts
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Prepared prepare(const ChildSpec& spec) {
  Prepared p;
  p.strings.push_back(spec.exe.string());
  for (const auto& a : spec.args) p.strings.push_back(a);
  const size_t argc = p.strings.size();
  // Inherited entries that spec.env names are left out and its own are appended afterwards:
  // PATH=/a with PATH=/b in the spec leaves just PATH=/b.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : spec.env) {
      if (k == name) replaced = true;
    }
    if (!replaced) p.strings.emplace_back(entry);
  }
  for (const auto& [k, v] : spec.env) p.strings.push_back(k + "=" + v);
  // Pointers are taken only now that strings is complete: growth moves the elements, and short
  // texts live inside them. The first argc entries are arguments, the rest environment.
  for (size_t i = 0; i < argc; ++i) p.argv.push_back(p.strings[i].data());
  p.argv.push_back(nullptr);
  for (size_t i = argc; i < p.strings.size(); ++i) p.envp.push_back(p.strings[i].data());
  p.envp.push_back(nullptr);
  return p;
}

std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

}  // namespace

// Between fork and exec only system calls are made.
std::variant<pid_t, std::error_code> fork_exec(const ChildSpec& spec) {
  // Everything that allocates comes before the fork. Another thread may hold the heap lock at that
  // moment, and in the child nobody would ever release it.
  Prepared p = prepare(spec);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return errno_code(errno);
  int report[2];
  // Both ends close on exec, which makes the pipe a success signal: a good exec closes it without
  // data, a failed step writes its errno first.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(null_fd);
    return errno_code(e);
  }
  const int out_fd = spec.stdout_fd >= 0 ? spec.stdout_fd : null_fd;
  const int err_fd = spec.stderr_fd >= 0 ? spec.stderr_fd : null_fd;
  const bool die = spec.die_with_parent;
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(null_fd);
    ::close(report[0]);
    ::close(report[1]);
    return errno_code(e);
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      // _exit skips exit handlers and the flushing of stdio buffers copied from the parent.
      ssize_t n = ::write(report[1], &e, sizeof e);
      (void)n;
      ::_exit(127);
    };
    if (die) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      // The client may have ended between fork and prctl.
      if (::getppid() != parent) ::_exit(127);
    }
    // A blocked signal mask and ignored signals survive exec, so both are reset; otherwise the
    // child might never react to SIGTERM, for example.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    // Copies made by dup2 do not carry close-on-exec, so they stay open in the new program while
    // the originals close.
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail(errno);
    // Descriptors the client opened without close-on-exec must not reach the child.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::execve(p.argv[0], p.argv.data(), p.envp.data());
    fail(errno);
  }
  ::close(report[1]);
  ::close(null_fd);
  int child_errno = 0;
  ssize_t n;
  do {
    // Waits for the exec or an error report. The parent's own write end has to be closed by now,
    // or end of file would never arrive.
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A complete number means the program never started. The child is reaped here because the caller
  // gets no pid to do it with.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return errno_code(child_errno);
  }
  return pid;
}

std::variant<ChildProcess, std::error_code> ChildProcess::spawn(const ChildSpec& spec) {
  auto started = Spawner::instance().run([&spec] { return fork_exec(spec); });
  if (auto* ec = std::get_if<std::error_code>(&started)) return *ec;
  const pid_t pid = std::get<pid_t>(started);
  // The child is still unreaped, so its pid cannot have been reused, even if it has already ended.
  return ChildProcess(pid, pidfd_open(pid));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // A child still held by the target is killed and reaped before its fields are overwritten.
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    reap_blocking();
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

void ChildProcess::reap_blocking() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // A failed wait also stores a value, -1, so the pid counts as finished.
  exit_code_ = r == pid_ ? decode_status(status) : -1;
}

bool ChildProcess::exited() {
  if (exit_code_) return true;
  // An emptied handle reports true here although it has no exit code.
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_code_ = decode_status(status);
    return true;
  }
  return false;
}

// The coroutine uses the object throughout, so the handle must be neither moved nor destroyed
// before it finishes.
Task<> ChildProcess::kill_and_wait() {
  if (pid_ <= 0 || exited()) co_return;
  ::kill(pid_, SIGKILL);
  auto executor = co_await asio::this_coro::executor;
  // The stream descriptor closes what it is given, so it gets a duplicate and pidfd_ stays with
  // this object. Readiness does not reap: the loop below collects the status, and does all the
  // waiting when there is no pidfd.
  int watch = pidfd_ >= 0 ? ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0) : -1;
  if (watch >= 0) {
    // A pidfd turns readable once the process has ended.
    asio::posix::stream_descriptor fd(executor, watch);
    boost::system::error_code ec;
    co_await fd.async_wait(asio::posix::stream_descriptor::wait_read,
                           asio::redirect_error(asio::use_awaitable, ec));
  }
  while (!exited()) co_await sleep_for(std::chrono::milliseconds(5));
}

}  // namespace tuq

// The TUN helper process. Plain threads and blocking sockets: the main thread does everything
// up to "ready" and then reads the control connection; one watcher thread checks sing-box.
#include "helper.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "bounded_append.hpp"
#include "platform/child_process.hpp"
#include "tuq/base64.hpp"
#include "tuq/crypto.hpp"
#include "tuq/json.hpp"
#include "tuq/text.hpp"

namespace tuq {

namespace fs = std::filesystem;

namespace {

// Call this right after the failing call, before a close or another call can overwrite errno. The
// generic category lets the result be compared with std::errc values, as create_unique does for
// file_exists.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Takes the descriptor by reference and leaves -1 behind, so closing the same variable twice does
// nothing the second time.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// ---- arguments ----

std::optional<uint16_t> parse_listener_port(std::string_view text) {
  // Only one sign is dropped: "+80" gives 80, while "+" alone ends up empty and "++80" fails on
  // the second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // cannot overflow 32 bits, however long the text is. "65536" goes 6553, then 65536, and is
    // refused; "00080" passes as 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::optional<std::string> read_token_line(int fd) {
  constexpr size_t max_token_bytes = 256;
  std::string token;
  for (;;) {
    char c;
    // One byte per read, so nothing after the line feed is taken from the descriptor.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0 || c == '\n') break;
    // A NUL (which would cut the hello line short) or any other control byte is no token.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    // Tested before the byte is added: 256 bytes followed by a line feed pass, a 257th byte makes
    // the whole token invalid instead of cutting it.
    if (token.size() == max_token_bytes) return std::nullopt;
    token += c;
  }
  if (token.empty()) return std::nullopt;
  return token;
}

std::optional<Params> decode_helper_params(std::string_view encoded) {
  // The shared decoder drops "=" at the end; the launch record never has them.
  if (encoded.find('=') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> json = b64_decode(encoded, B64Alphabet::UrlSafe);
  if (!json) return std::nullopt;
  std::optional<Params> params = params_from_json(*json);
  if (!params) return std::nullopt;
  // A value here is a description of a broken limit, so a record that decodes well can still be
  // refused. The caller sees the same empty result for bad base64, bad JSON and a broken limit.
  if (helper_params_problem(*params)) return std::nullopt;
  return params;
}

// ---- the cores folder ----

std::optional<fs::path> find_cores_dir(const fs::path& exe, const std::optional<std::string>& cores_env) {
  // A bare file name has no parent folder and gives no result, since the candidates below would
  // otherwise depend on the current directory.
  const fs::path folder = exe.parent_path();
  if (exe.empty() || folder.empty()) return std::nullopt;
  // Order is priority: the environment's folder comes first, then the places relative to the
  // executable, and the search stops at the first one holding a regular file named sing-box.
  std::vector<fs::path> candidates;
  if (cores_env && is_valid_utf8(*cores_env)) candidates.emplace_back(*cores_env);
  candidates.push_back(folder / "cores");
  candidates.push_back(folder / "resources" / "cores");
  candidates.push_back(folder / "../lib/Tuq VPN 2/cores");
  candidates.push_back(folder / "../lib/tuq-vpn/cores");
  candidates.push_back(folder / "../share/tuq-vpn/cores");
  candidates.push_back(folder / "../../cores" / "linux-x64");
  candidates.push_back(folder / "../../../cores" / "linux-x64");
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate / "sing-box", ec)) continue;
    fs::path canonical = fs::canonical(candidate, ec);
    // A failure to resolve the path does not reject the folder; it is returned as it was built,
    // possibly with ".." in it.
    return ec ? candidate : canonical;
  }
  return std::nullopt;
}

std::optional<fs::path> find_cores_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::optional<std::string> env;
  if (const char* value = std::getenv("TUQ_CORES_DIR")) env = value;
  return find_cores_dir(exe, env);
}

// ---- the sing-box configuration ----

std::string tun_interface_name(uint64_t unix_ms, uint32_t pid) {
  char digits[8];
  // The mask keeps the low 16 bits, so four digits and the terminator fit the buffer. With unix_ms
  // 0x12345 and pid 1 the xor is 0x12344 and the name ends in 2344. The full name has 11
  // characters, within the 15 Linux allows for an interface.
  std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>((unix_ms ^ pid) & 0xffff));
  return std::string("ZedADA-") + digits;
}

bool ipv6_enabled(const fs::path& disable_file) {
  int fd = ::open(disable_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // A missing, unreadable or empty file counts as IPv6 being on; only a successful read of "1",
  // with or without its line feed, turns it off.
  if (n <= 0) return true;
  return trim(std::string_view(buf, static_cast<size_t>(n))) != "1";
}

TunOptions helper_tun_options(const Params& params, std::string interface_name, const fs::path& log_path,
                              bool ipv6) {
  TunOptions o;
  o.interface_name = std::move(interface_name);
  o.bypass_processes.push_back("xray");
  o.bypass_processes.insert(o.bypass_processes.end(), params.bypass.begin(), params.bypass.end());
  o.direct_domains = params.domains;
  // Made valid UTF-8 because the path ends up as a JSON string in the configuration.
  o.log_path = utf8_lossy(log_path.string());
  o.socks_port = params.mixed_port;
  o.strict_route = params.strict;
  o.ipv6 = ipv6;
  return o;
}

// ---- reports ----

std::string exit_status_text(int wait_status) {
  // Takes the raw status from waitpid, not an exit code: 256 is a normal exit with code 1 and
  // gives "Some(1)", while 9 is a death by SIGKILL and gives "None".
  if (WIFEXITED(wait_status)) return "Some(" + std::to_string(WEXITSTATUS(wait_status)) + ")";
  return "None";
}

std::vector<std::string> newest_lines(std::string_view text, size_t count) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // Text after the last line feed counts as a line too and is kept as it is, including a
      // carriage return at its end.
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  std::vector<std::string> out;
  // Walks backwards, so "a\nb\nc\n" with a count of 2 gives "c", "b". Fewer lines than asked for
  // simply give a shorter list.
  for (size_t i = lines.size(); i > 0 && out.size() < count; --i) out.emplace_back(lines[i - 1]);
  return out;
}

// Joins with " | " rather than line feeds because the result goes into a single line of the
// control connection.
std::string join_tail(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += " | ";
    out += lines[i];
  }
  return out;
}

void write_control_line(int fd, std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a vanished client into an error return. The default SIGPIPE would end the
    // helper before it could stop sing-box and remove its folder. A partial send continues with
    // the remaining bytes.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void send_error_line(int fd, std::string_view text) {
  std::string line = "error ";
  for (char c : text) {
    if (c == '\n') {
      line += " | ";
    } else {
      line += c;
    }
  }
  write_control_line(fd, line);
}

// ---- the work folder ----

namespace {

constexpr int max_remove_depth = 64;

void remove_contents(int dir_fd, int depth) {
  // A folder nested deeper than this keeps its contents; removing it and its parents then fails
  // quietly. The limit also bounds the recursion and the descriptors held open, one per level.
  if (depth > max_remove_depth) return;
  // closedir closes the descriptor it was given, while dir_fd is still needed for the removals
  // below, so the listing works on a duplicate. Duplicates share one read position, hence the
  // rewind before reading.
  int listing = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  ::rewinddir(dir);
  // All names are collected before anything is deleted, so removals cannot disturb a listing in
  // progress.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        remove_contents(sub, depth + 1);
        ::close(sub);
      }
      ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    } else {
      // A link is removed itself, never what it points at.
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
  }
}

}  // namespace

// Everything after opening the parent goes through descriptors, so a renamed parent path cannot
// redirect it. The new folder is opened without following links, and its type and owner are
// checked on that open descriptor. fchmod then sets exactly 0700, as the mode given to mkdirat is
// reduced by the umask. On success the WorkDir owns both descriptors.
std::variant<WorkDir, std::error_code> WorkDir::create(const fs::path& parent, const std::string& name) {
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return last_error();
  // Exclusive: whatever already has the name, a link or a folder planted by someone, fails.
  if (::mkdirat(parent_fd, name.c_str(), 0700) != 0) {
    auto ec = last_error();
    ::close(parent_fd);
    return ec;
  }
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  std::error_code ec;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    ec = last_error();
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ec = std::make_error_code(std::errc::permission_denied);
  } else if (::fchmod(fd, 0700) != 0) {
    ec = last_error();
  }
  if (ec) {
    if (fd >= 0) ::close(fd);
    ::close(parent_fd);
    return ec;
  }
  return WorkDir(parent / name, parent_fd, fd, name);
}

std::string work_dir_prefix(pid_t pid) { return "zedada-tun-" + std::to_string(pid) + "-"; }

std::string random_work_suffix() { return hex_lower(random_bytes(8)); }

std::variant<WorkDir, std::error_code> WorkDir::create_unique(const fs::path& parent, const std::string& prefix,
                                                              const std::function<std::string()>& suffix,
                                                              int attempts) {
  // Also the result when attempts is zero or less and no name is tried.
  std::error_code last = std::make_error_code(std::errc::file_exists);
  for (int i = 0; i < attempts; ++i) {
    auto made = create(parent, prefix + suffix());
    if (std::holds_alternative<WorkDir>(made)) return made;
    last = std::get<std::error_code>(made);
    // Only a taken name is worth another suffix; an error such as a missing parent or no
    // permission would come back for each name.
    if (last != std::errc::file_exists) break;
  }
  return last;
}

// The source is left with -1 descriptors, which makes its remove() return at once. Without that,
// destroying a moved-from object would delete the folder the new owner is using.
WorkDir::WorkDir(WorkDir&& other) noexcept
    : path_(std::move(other.path_)),
      parent_fd_(std::exchange(other.parent_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      removed_(other.removed_) {}

WorkDir::~WorkDir() {
  // Must come before the descriptors are closed: emptying the folder needs fd_, and removing its
  // entry needs parent_fd_.
  remove();
  close_fd(fd_);
  close_fd(parent_fd_);
}

std::error_code WorkDir::write_new_file(const std::string& name, std::string_view content) {
  int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  std::error_code ec;
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes no bytes sets no errno, so it is reported as an I/O error instead of
      // looping forever.
      ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      break;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  // Closing can reveal a late write error, which counts as a failure unless an earlier one is
  // already recorded. A partly written file stays until the folder is removed.
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

int WorkDir::open_output(const std::string& name) {
  return ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::string WorkDir::read_text(const std::string& name) {
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // All or nothing: a log caught in the middle of a multi-byte character reads as empty. Callers
  // that poll see the text on a later read.
  return is_valid_utf8(text) ? text : std::string();
}

void WorkDir::remove_file(const std::string& name) { ::unlinkat(fd_, name.c_str(), 0); }

void WorkDir::remove() {
  if (removed_ || fd_ < 0) return;
  // Set first, so an explicit remove() followed by the destructor does the work once. The
  // descriptors stay open until the destructor runs.
  removed_ = true;
  remove_contents(fd_, 0);
  ::unlinkat(parent_fd_, name_.c_str(), AT_REMOVEDIR);
}

// ---- sing-box ----

std::variant<SingBoxProcess, std::error_code> SingBoxProcess::start(const fs::path& exe,
                                                                    const std::vector<std::string>& args,
                                                                    int stdout_fd, int stderr_fd) {
  // Forked on this thread and dying with it: a helper that dies takes the tunnel with it. The
  // control connection and the folder's descriptors stay with the helper.
  ChildSpec spec;
  spec.exe = exe;
  spec.args = args;
  // The descriptors still belong to the caller, which closes its copies after the start.
  spec.stdout_fd = stdout_fd;
  spec.stderr_fd = stderr_fd;
  spec.die_with_parent = true;
  auto started = fork_exec(spec);
  if (auto* ec = std::get_if<std::error_code>(&started)) return *ec;
  return SingBoxProcess(std::get<pid_t>(started));
}

void SingBoxProcess::kill_and_wait() {
  // Once a status is stored the child has been reaped and its pid may belong to another process,
  // so no signal may be sent. A pid of zero or less would address a group of processes instead of
  // one.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = status;
}

// Starts sing-box and polls its log for the start message. With the default timing one attempt
// waits about 25 s (100 polls of 250 ms), so two timeouts and the pause take some 51.5 s. The
// configuration must already be in the folder. On failure no child is left running.
std::variant<SingBoxProcess, StartFailure> bring_up_sing_box(const fs::path& exe, WorkDir& dir, int control_fd,
                                                             const StartTiming& timing) {
  const std::vector<std::string> args{"run", "-c", (dir.path() / "config.json").string(), "-D",
                                      dir.path().string()};
  for (int attempt = 1;; ++attempt) {
    // A log left by the first attempt could already hold the start message and make the second
    // look ready at once.
    dir.remove_file("sing-box.log");
    int out = dir.open_output("sing-box.out");
    // Standard error is a duplicate of standard output, so both share one file position and do not
    // overwrite each other's text.
    int err = out >= 0 ? ::fcntl(out, F_DUPFD_CLOEXEC, 0) : -1;
    if (err < 0) close_fd(out);
    auto started = SingBoxProcess::start(exe, args, out, err);
    close_fd(out);
    close_fd(err);
    // A failure to start the program at all is final; only an exit or a timeout leads to the
    // second attempt.
    if (auto* ec = std::get_if<std::error_code>(&started)) return StartFailure{"tun_start: " + ec->message()};
    SingBoxProcess sing_box = std::get<SingBoxProcess>(std::move(started));

    std::string reason = "tun_timeout";
    for (int poll = 0; poll < timing.polls; ++poll) {
      std::this_thread::sleep_for(timing.poll_interval);
      const std::string log = dir.read_text("sing-box.log");
      // Checked before the start message, so a process that logged its start and then ended counts
      // as failed.
      if (sing_box.exited()) {
        std::vector<std::string> tail = newest_lines(dir.read_text("sing-box.out"), 3);
        for (auto& line : newest_lines(log, 3)) tail.push_back(std::move(line));
        // With exit code 1, output "a\nb\n" and log "c\n" this gives "tun_exited: code=Some(1) b |
        // a | c": the output's lines first, then the log's, each newest first.
        reason = "tun_exited: code=" + exit_status_text(*sing_box.wait_status()) + " " + join_tail(tail);
        break;
      }
      if (log.find("sing-box started") != std::string::npos) return sing_box;
    }
    // Ends a process that timed out and does nothing for one already reaped. It must be gone
    // before the next attempt starts another in the same folder.
    sing_box.kill_and_wait();
    if (attempt >= 2) return StartFailure{reason};
    write_control_line(control_fd, "note retry after: " + reason);
    std::this_thread::sleep_for(timing.retry_pause);
  }
}

// ---- the helper ----

namespace {

int connect_to_client(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint64_t unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// What the main thread and the watcher share after "ready".
struct Running {
  explicit Running(SingBoxProcess process) : sing_box(std::move(process)) {}
  std::mutex lock;
  SingBoxProcess sing_box;
  bool stopping = false;  // set by the main thread before it ends sing-box itself
  // Not owned: it points at a local of run_tun_helper. The watcher uses it only under the lock
  // while stopping is false, and the main thread sets stopping before that local goes away.
  WorkDir* dir = nullptr;
};

void watch_sing_box(std::shared_ptr<Running> running, int fd) {
  for (;;) {
    // Sleeps without the lock, so the main thread can stop the tunnel in the meantime.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::lock_guard guard(running->lock);
    // Once the control loop is stopping it, an ended sing-box is no news.
    if (running->stopping) return;
    if (!running->sing_box.exited()) continue;
    const std::string tail = join_tail(newest_lines(running->dir->read_text("sing-box.log"), 6));
    write_control_line(fd, "exit code=" + exit_status_text(*running->sing_box.wait_status()) + " " + tail);
    // _Exit runs no destructors, so the folder has to be removed by hand. The lock is held until
    // the process ends, which keeps the main thread from cleaning up at the same time.
    running->dir->remove();
    std::_Exit(5);
  }
}

// Until "stop", the end of the stream or a read error; the reason for the "bye" line.
std::string control_loop(int fd) {
  // A command is a word; a line this long is none.
  constexpr size_t max_line_bytes = 64 << 10;
  std::string pending;
  char buf[8192];
  // True means the loop ends, for a stop command as well as for invalid UTF-8; the reason tells
  // them apart. Any other line is ignored. Whole lines are checked, so a character split between
  // two reads is no error.
  auto is_stop = [](std::string_view line, std::string& reason) {
    if (!is_valid_utf8(line)) {
      reason = "read error: stream did not contain valid UTF-8";
      return true;
    }
    if (trim(line) == "stop") {
      reason = "stop";
      return true;
    }
    return false;
  };
  std::string reason;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "read error: " + std::string(std::strerror(errno));
    if (n == 0) {
      // A last "stop" without a line feed still counts when the client closes its side.
      if (!pending.empty() && is_stop(pending, reason)) return reason;
      return "closed";
    }
    // Tested before the append: at most 65536 bytes are pending and a read adds at most 8192, so
    // the bound below is never exceeded and running out of memory is the one outcome left to
    // check.
    if (pending.size() > max_line_bytes) return "read error: line too long";
    if (append_bounded(pending, std::string_view(buf, static_cast<size_t>(n)), max_line_bytes + sizeof buf).outcome ==
        Appended::no_memory) {
      return "read error: out of memory";
    }
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline + 1);
      pending.erase(0, newline + 1);
      if (is_stop(line, reason)) return reason;
    }
  }
}

// The last line before code 4. The client tells the helper from anyone else by who holds this
// end of the connection, which it can tell only while the end is open: so the helper ends its
// sending side and keeps the connection until the client hangs up (bounded).
int end_with_error(int fd, std::string_view text) {
  constexpr auto hang_up_wait = std::chrono::seconds(10);
  send_error_line(fd, text);
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + hang_up_wait;
  char buf[512];
  for (;;) {
    // Worked out anew each round from a fixed deadline, so a client that keeps sending cannot
    // stretch the 10 seconds. What it sends is read and dropped; the end of the stream or an error
    // ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  return 4;
}

}  // namespace

int run_tun_helper(const std::vector<std::string>& args) { return run_tun_helper(args, STDIN_FILENO); }

// Arguments and token are checked before connecting, so those failures show only in the exit code.
// Once connected, the token goes out first and each later failure is reported as an error line.
// After "ready" this thread blocks in control_loop while the watcher checks sing-box.
int run_tun_helper(const std::vector<std::string>& args, int token_fd) {
  if (args.size() < 3) return 2;
  const std::optional<uint16_t> port = parse_listener_port(args[0]);
  const std::optional<Params> params = decode_helper_params(args[2]);
  // The token never stands on the command line, which every user can read.
  if (!port || !params || args[1] != "-") return 2;
  const std::optional<std::string> token = read_token_line(token_fd);
  if (!token) return 2;

  const int fd = connect_to_client(*port);
  if (fd < 0) return 3;
  write_control_line(fd, "hello " + *token);

  const std::optional<fs::path> cores = find_cores_dir();
  if (!cores) return end_with_error(fd, "core_missing");

  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  // From here every way out removes the folder (its destructor), before the last line when
  // there is one.
  std::optional<WorkDir> dir;
  if (!ec) {
    auto created = WorkDir::create_unique(temp, work_dir_prefix(::getpid()));
    // Moving the folder out leaves an empty shell in created, whose destructor then removes
    // nothing.
    if (auto* made = std::get_if<WorkDir>(&created)) dir.emplace(std::move(*made));
  }
  if (!dir) return end_with_error(fd, "workdir");

  // The log's name must match the one bring_up_sing_box deletes and polls, or the start message
  // would never be found.
  const TunOptions options = helper_tun_options(*params, tun_interface_name(unix_ms(), static_cast<uint32_t>(::getpid())),
                                                dir->path() / "sing-box.log", ipv6_enabled());
  // An error code that is set, meaning the write failed, makes this true.
  if (dir->write_new_file("config.json", json_pretty(build_tun_config(options)))) {
    // Removed explicitly because end_with_error may wait up to 10 seconds for the client, and the
    // destructor would run only after that.
    dir->remove();
    return end_with_error(fd, "config_write");
  }

  auto up = bring_up_sing_box(*cores / "sing-box", *dir, fd, StartTiming{});
  if (auto* failure = std::get_if<StartFailure>(&up)) {
    dir->remove();
    return end_with_error(fd, failure->error);
  }

  auto running = std::make_shared<Running>(std::get<SingBoxProcess>(std::move(up)));
  running->dir = &*dir;
  const int watcher_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // Skipped when the first duplicate failed, so errno still describes that failure below.
  const int reader_fd = watcher_fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (reader_fd < 0) {
    // Without its own descriptors the helper cannot go on: it takes the tunnel down again.
    const std::string detail = std::strerror(errno);
    running->sing_box.kill_and_wait();
    dir->remove();
    return end_with_error(fd, "tun_start: " + detail);
  }

  // Sent before the watcher starts, so its "exit" line can never arrive ahead of "ready".
  write_control_line(fd, "ready");
  std::thread(watch_sing_box, running, watcher_fd).detach();

  const std::string reason = control_loop(reader_fd);
  write_control_line(fd, "bye " + reason);
  {
    // Waits for a check in progress. If the watcher has just found sing-box ended, it keeps the
    // lock and ends the process with code 5, and the lines below never run.
    std::lock_guard guard(running->lock);
    running->stopping = true;
    // sing-box has to be gone before the folder is removed, as it could otherwise still write
    // files there.
    running->sing_box.kill_and_wait();
  }
  dir->remove();
  return 0;
}

}  // namespace tuq

// The all-traffic mode, client side: launch record, helper start, handshake, line reader, stop.
#include "tunmgr.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "bounded_append.hpp"
#include "platform/socket_owner.hpp"
#include "tuq/base64.hpp"
#include "tuq/crypto.hpp"
#include "tuq/json_sax.hpp"
#include "tuq/sub.hpp"
#include "tuq/text.hpp"
#include "tuq/tun.hpp"

extern char** environ;

namespace tuq {

namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// ---- the launch record ----

Json params_to_value(const Params& params) {
  // The keys must stay the ones params_from_json asks for, since it refuses an object that lacks
  // one of them.
  Json o = Json::object();
  o["mixed_port"] = params.mixed_port;
  o["bypass"] = params.bypass;
  o["domains"] = params.domains;
  o["strict"] = params.strict;
  return o;
}

std::string encode_helper_params(const Params& params) {
  // The record travels as one command-line argument, so it uses the URL-safe alphabet without
  // padding: letters, digits, "-" and "_" only.
  return b64_encode(json_compact(params_to_value(params)), B64Alphabet::UrlSafe, false);
}

namespace {

// One item that is not a string refuses the whole list; an empty array is a valid, empty list.
std::optional<std::vector<std::string>> string_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The JSON reader stores non-negative and negative integers as different kinds, and a value built
// in code from a signed int is of the signed kind too, so both are range-checked. 1080 passes,
// while 65536, -1 and 1080.0 give none. 0 passes here; the lower limit is left to
// helper_params_problem.
std::optional<uint16_t> port_value(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    if (n <= 65535) return static_cast<uint16_t>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<int64_t>();
    if (n >= 0 && n <= 65535) return static_cast<uint16_t>(n);
  }
  return std::nullopt;
}

std::optional<Params> params_from_values(const Json& port, const Json& bypass, const Json& domains,
                                         const Json& strict) {
  Params p;
  auto mixed = port_value(port);
  auto by = string_list(bypass);
  auto dom = string_list(domains);
  if (!mixed || !by || !dom || !strict.is_boolean()) return std::nullopt;
  p.mixed_port = *mixed;
  p.bypass = std::move(*by);
  p.domains = std::move(*dom);
  p.strict = strict.get<bool>();
  return p;
}

// The shared reader keeps the last of two equal keys; a launch record must not have any.
bool has_duplicate_top_level_key(std::string_view text) {
  struct TopKeys {
    int depth = 0;
    std::unordered_set<std::string> seen;
    bool duplicate = false;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(int64_t) { return true; }
    bool number_unsigned(uint64_t) { return true; }
    bool number_float(double, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool start_object(std::size_t) { return open(1); }
    bool end_object() { return open(-1); }
    bool start_array(std::size_t) { return open(1); }
    bool end_array() { return open(-1); }
    bool open(int step) {
      depth += step;
      return true;
    }
    bool key(std::string& k) {
      if (depth == 1 && !seen.insert(std::move(k)).second) duplicate = true;
      return !duplicate;
    }
  } keys;
  (void)json_sax_read(text, keys);
  return keys.duplicate;
}

}  // namespace

std::optional<Params> params_from_json(std::string_view text) {
  // The shared reader takes a NUL byte as the end of the text and would skip what follows; JSON
  // has no raw NUL anywhere, so the text is refused whole.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<Json> doc = json_parse(text);
  if (!doc) return std::nullopt;
  if (doc->is_array()) {
    // The record may also be a bare array, read by position in the order port, bypass, domains,
    // strict: [1080,[],[],true] means the same as the object with those four values.
    if (doc->size() != 4) return std::nullopt;
    return params_from_values((*doc)[0], (*doc)[1], (*doc)[2], (*doc)[3]);
  }
  if (!doc->is_object()) return std::nullopt;
  for (const char* key : {"mixed_port", "bypass", "domains", "strict"}) {
    // Checked before the values are read because operator[] on a missing key would insert a null.
    // Keys beyond these four are ignored.
    if (!doc->contains(key)) return std::nullopt;
  }
  if (has_duplicate_top_level_key(text)) return std::nullopt;
  return params_from_values((*doc)["mixed_port"], (*doc)["bypass"], (*doc)["domains"], (*doc)["strict"]);
}

namespace {

std::optional<std::string> list_problem(const std::vector<std::string>& list, const char* what) {
  if (list.size() > helper_max_entries) {
    return "tun_params: more than " + std::to_string(helper_max_entries) + " " + what + " (" +
           std::to_string(list.size()) + ")";
  }
  for (const auto& entry : list) {
    // The length is counted in bytes, not characters, so non-ASCII names reach the limit sooner.
    // An entry of exactly the limit passes.
    if (entry.size() > helper_max_entry_bytes) {
      return "tun_params: one of the " + std::string(what) + " is longer than " +
             std::to_string(helper_max_entry_bytes) + " bytes";
    }
    if (entry.find_first_of("\n\r\"\\/") != std::string::npos) {
      return "tun_params: one of the " + std::string(what) +
             " holds a line feed, carriage return, double quote, backslash or slash";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> helper_params_problem(const Params& params) {
  // Only the lower end needs a test, as the field's 16 bits already cap the port at 65535. The
  // port is checked first, then bypass, then domains, and the first problem found is the one
  // reported.
  if (params.mixed_port < helper_min_mixed_port) {
    return "tun_params: the local port " + std::to_string(params.mixed_port) + " is below " +
           std::to_string(helper_min_mixed_port);
  }
  if (auto problem = list_problem(params.bypass, "programs that bypass the tunnel")) return problem;
  return list_problem(params.domains, "host names reached outside the tunnel");
}

Params helper_params(uint16_t mixed_port, const Server& server, const std::vector<std::string>& split_apps,
                     bool kill_switch) {
  Params p;
  p.mixed_port = mixed_port;
  for (const auto& app : split_apps) {
    // An entry from which no program name can be taken is left out without an error, so bypass may
    // be shorter than split_apps.
    if (auto name = process_name_from_path(app)) p.bypass.push_back(std::move(*name));
  }
  // The host names of the server's own endpoints go into domains, the names reached outside the
  // tunnel, so the connection that carries the tunnel is not sent through it.
  const auto endpoints = proxy_endpoints(server.config.tree());
  p.domains = server_domains(endpoints);
  p.strict = kill_switch;
  return p;
}

std::vector<std::string> helper_args(uint16_t listener_port, const Params& params) {
  // The token is deliberately not among the arguments, because other users can read a process's
  // command line. start_tun_helper hands it over on standard input instead.
  return {"--tun-helper", std::to_string(listener_port), "-", encode_helper_params(params)};
}

// 16 random bytes make 32 hexadecimal digits, drawn afresh for each start, so a token from an
// earlier helper does not pass the handshake.
std::string new_tun_token() { return hex_lower(random_bytes(16)); }

std::string tun_start_error(const std::error_code& error) { return "tun_start: " + error.message(); }

// ---- detached processes ----

namespace {

std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

// Owns the two C library structures that posix_spawn takes, so they are destroyed on each way out.
// Both must outlive the spawn call, which reads them through actions() and attr().
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input from `input_fd`, or the null device when it is -1.
  int prepare(int input_fd) {
    // The child carries out these actions in the order they were added. The input has to be on
    // descriptor 0 before the closing of 3 and up, which takes input_fd itself with it. The copy
    // made by dup2 does not inherit close-on-exec, so it survives the exec although the pipe's own
    // ends do not.
    if (input_fd >= 0) {
      if (int rc = posix_spawn_file_actions_adddup2(&actions_, input_fd, 0)) return rc;
    } else if (int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) {
      return rc;
    }
    // The listener and everything else the client holds stay with the client.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    // Blocked and ignored signals are inherited across exec. Without this the child would start
    // with whatever mask and ignored signals the client has, and might not react to a termination
    // signal.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig = 1; sig < NSIG; ++sig) {
      // The actions of these two signals cannot be changed.
      if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
    }
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &defaults)) return rc;
    // The mask and the default set take effect only when their flags are set.
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// A pipe already holding `text` with its writing end closed, so the reader gets the text and
// then the end. The reading end, or -1.
int pipe_holding(const std::string& text, std::error_code& error) {
  int fds[2];
  // Close-on-exec keeps the ends out of other processes started meanwhile. A stray copy of the
  // writing end would keep the reader from ever seeing the end of the text.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = errno_code(errno);
    return -1;
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::string_view rest = text;
  while (!rest.empty()) {
    // Nobody reads yet, so the text has to fit into the pipe's buffer. The writing end is
    // non-blocking for that reason: a text that is too long fails here with an error instead of
    // hanging the client.
    const ssize_t n = ::write(fds[1], rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno_code(errno) : std::make_error_code(std::errc::io_error);
      ::close(fds[0]);
      ::close(fds[1]);
      return -1;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fds[1]);
  return fds[0];
}

}  // namespace

std::variant<DetachedProcess, std::error_code> DetachedProcess::start(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env, const std::optional<std::string>& input) {
  // Holds the arguments first and the environment after them, with argc marking the border. The
  // char pointers are taken only once the vector is complete, because growing it moves the strings
  // and would leave earlier pointers dangling.
  std::vector<std::string> strings;
  strings.push_back(program);
  for (const auto& a : args) strings.push_back(a);
  const size_t argc = strings.size();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    // An inherited variable that env also names is left out, so the child sees the name once, with
    // the value from env. An entry without "=" is compared whole.
    bool replaced = false;
    for (const auto& [k, v] : env) {
      if (k == name) replaced = true;
    }
    if (!replaced) strings.emplace_back(entry);
  }
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (size_t i = 0; i < argc; ++i) argv.push_back(strings[i].data());
  argv.push_back(nullptr);
  for (size_t i = argc; i < strings.size(); ++i) envp.push_back(strings[i].data());
  envp.push_back(nullptr);

  int input_fd = -1;
  if (input) {
    std::error_code error;
    input_fd = pipe_holding(*input, error);
    if (input_fd < 0) return error;
  }
  SpawnSetup setup;
  int rc = setup.prepare(input_fd);
  pid_t pid = -1;
  if (rc == 0) {
    // As in a shell, a bare name such as "pkexec" is looked up in PATH, while a name with a slash
    // is taken as a path.
    const bool search = program.find('/') == std::string::npos;
    rc = search ? posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data())
                : posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  }
  // The child has its own copy by now, so the client's reading end is closed whether or not the
  // start succeeded.
  if (input_fd >= 0) ::close(input_fd);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return errno_code(rc);
  return DetachedProcess(pid);
}

void DetachedProcess::release() {
  // A status already in hand means the process has been collected. Waiting for the pid again could
  // then hit an unrelated child that was given the same number. The thread holds the pid by value,
  // so this object may be gone long before the process ends.
  if (pid_ > 0 && !status_) {
    // Not killed: only collected once it ends, so it leaves no zombie behind.
    std::thread([pid = pid_] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  // Makes a second release do nothing.
  pid_ = -1;
}

Task<> DetachedProcess::wait_exit() {
  while (!exited()) co_await sleep_for(std::chrono::milliseconds(40));
}

Task<bool> DetachedProcess::wait_exit_for(std::chrono::milliseconds limit) {
  if (exited()) co_return true;
  // Whichever side finishes first cancels the other. The answer is then asked of the process and
  // not taken from the winner, so an exit that coincides with the limit still counts.
  co_await (wait_exit() || sleep_for(limit));
  co_return exited();
}

// ---- lines ----

namespace {

constexpr const char* helper_error_without_code = "tun_failed: the helper reported an error without a code";

// A helper line is short; anything this long is not one.
constexpr size_t max_line_bytes = 1 << 20;

// A control character (C0 but the tab, DEL, C1) in valid UTF-8.
bool has_control_character(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return true;
    // U+0080 to U+009F.
    if (byte == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xa0) return true;
  }
  return false;
}

LineRead checked_line(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!is_valid_utf8(line)) return {LineRead::Kind::Malformed, "a line that is not valid UTF-8"};
  // The helper sends plain text; a NUL or an escape would reach the log and the page.
  if (has_control_character(line)) return {LineRead::Kind::Malformed, "a line with a control character"};
  return {LineRead::Kind::Line, std::move(line)};
}

void log_helper_line(const fs::path& data_dir, std::string_view line) {
  log_line(data_dir, "tun helper: " + std::string(line));
}

// Equal texts, looking at every byte whatever the first difference.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Task<LineRead> LineReader::next() {
  for (;;) {
    const size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      co_return checked_line(std::move(line));
    }
    if (ended_) {
      if (buffer_.empty()) co_return LineRead{LineRead::Kind::End, {}};
      co_return checked_line(std::exchange(buffer_, std::string()));
    }
    if (buffer_.size() > max_line_bytes) co_return LineRead{LineRead::Kind::Malformed, "a line longer than 1 MiB"};
    char chunk[4096];
    boost::system::error_code ec;
    const size_t n = co_await socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // Within its bound whenever the check above passed; a chunk dropped for want of memory
    // would splice two lines.
    if (append_bounded(buffer_, std::string_view(chunk, n), max_line_bytes + sizeof chunk).outcome ==
        Appended::no_memory) {
      co_return LineRead{LineRead::Kind::Error, "out of memory"};
    }
    if (ec == asio::error::eof) {
      ended_ = true;
    } else if (ec) {
      co_return LineRead{LineRead::Kind::Error, ec.message()};
    }
  }
}

Task<LineRead> next_line_within(LineReader& lines, std::chrono::steady_clock::duration limit) {
  // With no time left the answer is Timeout even if a whole line is already buffered.
  if (limit <= std::chrono::steady_clock::duration::zero()) co_return LineRead{LineRead::Kind::Timeout, {}};
  auto outcome = co_await (lines.next() || sleep_for(limit));
  // Index 1 is the sleep, so the time ran out and the read has been cancelled.
  if (outcome.index() == 1) co_return LineRead{LineRead::Kind::Timeout, {}};
  co_return std::get<0>(std::move(outcome));
}

Task<std::optional<std::string>> await_helper_ready(LineReader& lines, std::string_view token,
                                                    const fs::path& data_dir,
                                                    std::chrono::milliseconds hello_limit,
                                                    std::chrono::milliseconds ready_limit) {
  LineRead hello = co_await next_line_within(lines, hello_limit);
  if (hello.kind != LineRead::Kind::Line || !same_text(hello.text, "hello " + std::string(token))) {
    co_return std::string("tun_handshake");
  }
  const auto deadline = std::chrono::steady_clock::now() + ready_limit;
  for (;;) {
    LineRead got = co_await next_line_within(lines, deadline - std::chrono::steady_clock::now());
    // Not a line the helper would send: it failed, and nothing timed out.
    if (got.kind == LineRead::Kind::Malformed) co_return "tun_failed: the helper sent " + got.text;
    if (got.kind != LineRead::Kind::Line) co_return std::string("tun_timeout");
    const std::string& line = got.text;
    if (line == "ready") co_return std::nullopt;
    log_helper_line(data_dir, line);
    if (line.starts_with("note ")) continue;
    if (line.starts_with("error ")) {
      std::string_view rest = std::string_view(line).substr(6);
      std::string code(trim(rest.substr(0, rest.find(':'))));
      // An empty code would leave the user with nothing to go on.
      if (code.empty()) code = helper_error_without_code;
      co_return code;
    }
    co_return std::string("tun_failed");
  }
}

Task<> read_helper_lines(fs::path data_dir, std::unique_ptr<LineReader> lines,
                         std::shared_ptr<std::atomic<bool>> closed) {
  for (;;) {
    LineRead got = co_await lines->next();
    // The session ends on it: the log says why.
    if (got.kind == LineRead::Kind::Malformed) log_helper_line(data_dir, "the helper sent " + got.text);
    if (got.kind != LineRead::Kind::Line) break;
    log_helper_line(data_dir, got.text);
  }
  log_helper_line(data_dir, "connection closed");
  closed->store(true);
}

// ---- launch settings ----

namespace {

std::mutex& launch_mutex() {
  static std::mutex m;
  return m;
}

// To be used only with launch_mutex held; tun_launch hands out a copy so that callers need no
// lock.
TunLaunch& launch_slot() {
  static TunLaunch launch;
  return launch;
}

bool running_as_admin(const TunLaunch& launch) {
  return launch.is_admin ? launch.is_admin() : ::geteuid() == 0;
}

}  // namespace

TunLaunch tun_launch() {
  std::lock_guard lock(launch_mutex());
  return launch_slot();
}

void set_tun_launch(TunLaunch launch) {
  std::lock_guard lock(launch_mutex());
  launch_slot() = std::move(launch);
}

std::variant<DetachedProcess, std::string> run_elevated(const TunLaunch& launch, const std::string& exe,
                                                        const std::vector<std::string>& args,
                                                        const std::string& input) {
  // The elevator gets the program to run as its first argument and the helper's own arguments
  // after it. The input goes to the elevator's standard input, from where the helper reads it.
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  // pkexec clears the environment itself; nothing is added for it.
  auto started = DetachedProcess::start(launch.elevator, all, {}, input);
  if (auto* process = std::get_if<DetachedProcess>(&started)) return std::move(*process);
  // The cause is dropped: an elevator that is not installed is reported just like a refused
  // prompt.
  return std::string("elevation_denied");
}

// ---- start and stop ----

namespace {

// A helper (or pkexec, which passes its exit code on) that ended without connecting: its own
// early exit codes say why; anything else counts as a refused elevation.
std::string ended_before_connecting(DetachedProcess& process) {
  // A process still running, as when a prompt was left unanswered until the time ran out, has no
  // status and so falls through to the refusal below. So does one killed by a signal, since only a
  // normal exit carries a code.
  const std::optional<int> status = process.exited() ? process.wait_status() : std::nullopt;
  if (status && WIFEXITED(*status)) {
    if (WEXITSTATUS(*status) == 2) return "tun_args: the helper refused its arguments (exit code 2)";
    if (WEXITSTATUS(*status) == 3) return "tun_unreachable: the helper could not reach the client (exit code 3)";
  }
  return "elevation_denied";
}

// The accepted socket goes into a slot of the caller's, so a connection accepted in the same
// moment the helper ended is not lost when the race below discards this task's result.
Task<void> accept_into(tcp::acceptor& acceptor, std::optional<tcp::socket>& slot, boost::system::error_code& ec) {
  tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) slot.emplace(std::move(socket));
}

// Refused connections are logged once per owner and connect, and counted after that: another
// user's connect loop would otherwise fill the log and rotate its history away.
class Refusals {
 public:
  explicit Refusals(fs::path data_dir) : data_dir_(std::move(data_dir)) {}
  Refusals(const Refusals&) = delete;
  Refusals& operator=(const Refusals&) = delete;
  // The counts when the wait for the helper is over.
  ~Refusals() {
    try {
      for (const auto& [owner, count] : counts_) {
        if (count < 2) continue;
        const uint64_t more = count - 1;
        log_helper_line(data_dir_, "refused " + std::to_string(more) + " more " +
                                       (more == 1 ? "connection" : "connections") + " from " +
                                       (owner == overflow ? "other owners" : owner));
      }
    } catch (...) {
    }
  }

  void refused(const std::optional<uid_t>& owner) {
    std::string who = owner ? "uid " + std::to_string(*owner) : std::string("an unknown owner");
    // Only root can connect as many users; past a few they share one entry.
    if (counts_.size() >= max_owners && !find(who)) who = overflow;
    if (uint64_t* count = find(who)) {
      ++*count;
      return;
    }
    log_helper_line(data_dir_, "refused a connection from " + (who == overflow ? "another owner" : who));
    counts_.emplace_back(std::move(who), 1);
  }

 private:
  static constexpr size_t max_owners = 16;
  static constexpr const char* overflow = "";

  uint64_t* find(const std::string& who) {
    for (auto& [known, count] : counts_) {
      if (known == who) return &count;
    }
    return nullptr;
  }

  fs::path data_dir_;
  std::vector<std::pair<std::string, uint64_t>> counts_;
};

// Anyone on the machine can connect to the listener: only a connection whose other end belongs
// to the helper's user counts; any other is closed, and the wait goes on.
bool from_helper(tcp::socket& socket, uid_t helper_uid, Refusals& refusals) {
  const std::optional<uid_t> owner = tcp_peer_uid(socket.native_handle());
  if (owner == helper_uid) return true;
  refusals.refused(owner);
  boost::system::error_code ec;
  socket.close(ec);
  return false;
}

// The helper's connection. A helper (or an elevation prompt) that ends before it connects
// never will, so that is the same as the time running out, only sooner, unless its exit code
// tells more.
Task<std::variant<tcp::socket, std::string>> accept_helper(tcp::acceptor& acceptor, DetachedProcess& process,
                                                           std::chrono::milliseconds limit, uid_t helper_uid,
                                                           const fs::path& data_dir) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Refusals refusals(data_dir);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    std::optional<tcp::socket> accepted;
    boost::system::error_code accept_ec;
    auto outcome = co_await (accept_into(acceptor, accepted, accept_ec) || process.wait_exit() || sleep_for(left));
    if (accepted) {
      if (from_helper(*accepted, helper_uid, refusals)) co_return std::move(*accepted);
      continue;
    }
    if (outcome.index() == 0) co_return accept_ec.message();
    if (outcome.index() == 1) {
      // It may have connected just before it ended.
      boost::system::error_code ec;
      acceptor.non_blocking(true, ec);
      for (;;) {
        tcp::socket late(acceptor.get_executor());
        acceptor.accept(late, ec);
        if (ec) break;
        if (from_helper(late, helper_uid, refusals)) co_return std::move(late);
      }
    }
    break;
  }
  co_return ended_before_connecting(process);
}

}  // namespace

Task<TunStart> start_tun_helper(const AppHandle& app, uint16_t mixed_port) {
  // The settings are passed by reference to a temporary that lives until this expression ends, so
  // the await has to stay in the same expression as tun_launch().
  co_return co_await start_tun_helper(app, mixed_port, tun_launch());
}

Task<TunStart> start_tun_helper(const AppHandle& app, uint16_t mixed_port, const TunLaunch& launch) {
  AppState& state = *app.state;
  std::optional<Server> server = current_server(state);
  if (!server) co_return std::string("no_server");
  // Both settings are copied in one visit, so they belong to the same state and the lock is not
  // held across the awaits below.
  auto [split_apps, kill_switch] = state.persist.with(
      [](const Persist& p) { return std::make_pair(p.settings.split_apps, p.settings.kill_switch); });

  std::error_code fs_error;
  if (!fs::exists(core_exe_path(state, "sing-box"), fs_error)) co_return std::string("core_missing");
  // A record the helper would refuse ends the connect here, with the limit it breaks.
  const Params params = helper_params(mixed_port, *server, split_apps, kill_switch);
  if (auto problem = helper_params_problem(params)) co_return *problem;

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which is read back below for the helper's arguments.
  // The listener must be open before the helper starts, or an early connection would be refused.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  // Room for connections of others that are refused while the helper's is on its way.
  if (!ec) acceptor.listen(8, ec);
  if (ec) co_return ec.message();
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) co_return ec.message();

  const std::string token = new_tun_token();
  const std::vector<std::string> args = helper_args(bound.port(), params);
  const std::string token_line = token + "\n";

  fs::path exe;
  if (launch.helper_exe) {
    exe = *launch.helper_exe;
  } else {
    // The helper is this same program, started again with "--tun-helper" as its first argument.
    exe = fs::read_symlink("/proc/self/exe", fs_error);
    if (fs_error) co_return fs_error.message();
  }

  const bool direct = running_as_admin(launch);
  std::optional<DetachedProcess> process;
  if (direct) {
    // Only a direct start passes the cores directory through the environment; run_elevated adds no
    // variables.
    auto started = DetachedProcess::start(exe.string(), args, {{"TUQ_CORES_DIR", state.cores_dir.string()}},
                                          token_line);
    if (auto* err = std::get_if<std::error_code>(&started)) co_return tun_start_error(*err);
    process.emplace(std::get<DetachedProcess>(std::move(started)));
  } else {
    auto started = run_elevated(launch, exe.string(), args, token_line);
    if (auto* err = std::get_if<std::string>(&started)) co_return *err;
    process.emplace(std::get<DetachedProcess>(std::move(started)));
  }

  // An elevated helper runs as root; one started directly runs as this client does.
  const uid_t helper_uid = direct ? ::geteuid() : 0;
  auto accepted = co_await accept_helper(acceptor, *process, launch.accept_limit, helper_uid, state.data_dir);
  // One connection is all that is needed, so nobody else can connect from here on.
  acceptor.close(ec);
  // An elevated start keeps no handle.
  if (!direct) process.reset();
  if (auto* err = std::get_if<std::string>(&accepted)) co_return *err;
  tcp::socket connection = std::get<tcp::socket>(std::move(accepted));

  // The reader task and the session each get a descriptor of their own for the one connection.
  const int copy = ::fcntl(connection.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return errno_code(errno).message();
  tcp::socket writer(executor);
  writer.assign(tcp::v4(), copy, ec);
  // The copy belongs to writer only after a successful assign; until then it has to be closed by
  // hand.
  if (ec) {
    ::close(copy);
    co_return ec.message();
  }
  auto lines = std::make_unique<LineReader>(std::move(connection));

  // Returning from here drops both descriptors, which closes the connection to a helper that did
  // not get ready in time.
  if (auto err = co_await await_helper_ready(*lines, token, state.data_dir, launch.hello_limit, launch.ready_limit)) {
    co_return *err;
  }

  auto session = std::make_unique<TunSession>();
  session->writer.emplace(std::move(writer));
  if (direct) session->helper = std::move(process);
  // Started only after the handshake, because two readers would take lines from each other. The
  // reader moves over with its buffer, so text that arrived right behind "ready" is not lost.
  spawn_task(executor, read_helper_lines(state.data_dir, std::move(lines), session->closed));
  co_return std::move(session);
}

Task<> stop_tun_session(std::unique_ptr<TunSession> session) {
  co_await stop_tun_session(std::move(session), tun_launch());
}

Task<> stop_tun_session(std::unique_ptr<TunSession> session, const TunLaunch& launch) {
  if (!session) co_return;
  if (session->writer) {
    boost::system::error_code ec;
    // Never waits: the client has sent nothing else, so the line fits.
    session->writer->non_blocking(true, ec);
    session->writer->send(asio::buffer(std::string_view("stop\n")), 0, ec);
    // Shutdown acts on the connection itself, not on this descriptor. The helper therefore sees
    // the end after "stop" although the reader task still holds its copy, and that task can go on
    // reading the helper's last lines.
    session->writer->shutdown(tcp::socket::shutdown_send, ec);
  }
  // Waits at most hangup_rounds times hangup_poll, and leaves early once read_helper_lines has set
  // the flag. After an elevated start this is the only sign that the helper is finishing.
  for (int round = 0; round < launch.hangup_rounds; ++round) {
    if (session->closed->load()) break;
    co_await sleep_for(launch.hangup_poll);
  }
  // Only a directly started helper has a handle. Its exit is awaited up to the limit, and the stop
  // completes even if it is still running then.
  if (session->helper) co_await session->helper->wait_exit_for(launch.helper_exit_limit);
  // Dropping the session closes its half and lets go of the helper without killing it.
}

}  // namespace tuq

#pragma once
// Module helper: the TUN helper mode of the executable ("--tun-helper <port> - <params>", the
// token on standard input). It runs as root, connects back to the client on 127.0.0.1, writes
// the sing-box configuration into a private work folder, starts sing-box (one retry), says
// "ready", watches sing-box and stops it when the client says "stop" or goes away. It writes
// nothing to standard output.
//
// Exit codes: 0 after "bye", 2 bad arguments, 3 client not reachable, 4 after an "error " line,
// 5 when sing-box ended after "ready".
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/process_handle.hpp"
#include "tunmgr.hpp"
#include "tuq/tun.hpp"

namespace tuq {

// Runs the helper with the arguments after "--tun-helper" (port, "-", launch record; the token
// comes on standard input); returns the process's exit code.
int run_tun_helper(const std::vector<std::string>& args);
int run_tun_helper(const std::vector<std::string>& args, int token_fd);

// ---- arguments ----

// Decimal 0..65535 with an optional leading "+"; nothing else, not even blanks.
std::optional<uint16_t> parse_listener_port(std::string_view text);

// The token: one line of `fd` (its line feed, or the end, closes it) of 1 to 256 bytes with no
// control character; none otherwise.
std::optional<std::string> read_token_line(int fd);

// URL-safe base64 without padding of the JSON launch record, then the helper's limits: a port
// of at least 1024, at most 256 entries per list, each at most 255 bytes and free of line
// feed, carriage return, double quote, backslash and slash.
std::optional<Params> decode_helper_params(std::string_view encoded);

// ---- the cores folder ----

// The first folder holding a `sing-box` file: TUQ_CORES_DIR (when it is valid UTF-8), then
// places next to the executable; canonical when that works.
std::optional<std::filesystem::path> find_cores_dir();
std::optional<std::filesystem::path> find_cores_dir(const std::filesystem::path& exe,
                                                    const std::optional<std::string>& cores_env);

// ---- the sing-box configuration ----

// "ZedADA-" and four lowercase hex digits of (Unix milliseconds xor process id).
std::string tun_interface_name(uint64_t unix_ms, uint32_t pid);

inline constexpr const char* ipv6_disable_file = "/proc/sys/net/ipv6/conf/all/disable_ipv6";
// On unless the file says "1".
bool ipv6_enabled(const std::filesystem::path& disable_file = ipv6_disable_file);

// "xray" ahead of the launch record's programs.
TunOptions helper_tun_options(const Params& params, std::string interface_name,
                              const std::filesystem::path& log_path, bool ipv6);

// ---- reports ----

// "Some(<exit code>)", or "None" for a process ended by a signal.
std::string exit_status_text(int wait_status);
// The last `count` lines, newest first (no empty line after a final line feed).
std::vector<std::string> newest_lines(std::string_view text, size_t count);
std::string join_tail(const std::vector<std::string>& lines);

// Write errors are ignored everywhere: a helper whose client has gone still cleans up.
void write_control_line(int fd, std::string_view line);
// "error " + text with every line feed turned into " | ".
void send_error_line(int fd, std::string_view text);

// ---- the work folder ----

// "zedada-tun-<pid>-": the helper's work folder is this and a random suffix, so nobody can
// take its name ahead of it.
std::string work_dir_prefix(pid_t pid);
// 16 random lowercase hex digits.
std::string random_work_suffix();

// A folder the helper created itself, reached only through its descriptor: no link inside or
// in its place is ever followed. It is removed with everything in it when the object goes, so
// no way out of the helper leaves it behind.
class WorkDir {
 public:
  // Refuses a name that exists (a link included) or turns out not to be a folder of ours.
  static std::variant<WorkDir, std::error_code> create(const std::filesystem::path& parent,
                                                       const std::string& name);
  // `prefix` and a fresh suffix; a name already taken is passed over for the next suffix, up to
  // `attempts` names.
  static std::variant<WorkDir, std::error_code> create_unique(
      const std::filesystem::path& parent, const std::string& prefix,
      const std::function<std::string()>& suffix = random_work_suffix, int attempts = 32);
  WorkDir(WorkDir&& other) noexcept;
  WorkDir& operator=(WorkDir&&) = delete;
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir();

  const std::filesystem::path& path() const { return path_; }

  // A new file; an existing one (or a link) is an error.
  std::error_code write_new_file(const std::string& name, std::string_view content);
  // Created or emptied; -1 on failure.
  int open_output(const std::string& name);
  // The content when it is there, readable and UTF-8; else empty.
  std::string read_text(const std::string& name);
  void remove_file(const std::string& name);
  // The folder and everything in it. Errors are ignored.
  void remove();

 private:
  WorkDir(std::filesystem::path path, int parent_fd, int fd, std::string name)
      : path_(std::move(path)), parent_fd_(parent_fd), fd_(fd), name_(std::move(name)) {}

  std::filesystem::path path_;
  int parent_fd_ = -1;
  int fd_ = -1;
  std::string name_;
  bool removed_ = false;
};

// ---- sing-box ----

// sing-box as a child of the helper; it dies with the helper's main thread.
class SingBoxProcess : public ProcessHandle<SingBoxProcess> {
 public:
  static std::variant<SingBoxProcess, std::error_code> start(const std::filesystem::path& exe,
                                                             const std::vector<std::string>& args,
                                                             int stdout_fd, int stderr_fd);
  SingBoxProcess(SingBoxProcess&& other) noexcept = default;
  SingBoxProcess& operator=(SingBoxProcess&& other) noexcept = default;
  ~SingBoxProcess() { kill_and_wait(); }

  // Non-blocking; a failing check counts as still running.
  bool exited() { return collect_status(); }
  // Ends it (an error, for one already ended, is ignored) and waits for it.
  void kill_and_wait();

 private:
  friend class ProcessHandle<SingBoxProcess>;
  explicit SingBoxProcess(pid_t pid) : ProcessHandle(pid) {}
  void release() { kill_and_wait(); }
};

struct StartTiming {
  int polls = 100;
  std::chrono::milliseconds poll_interval{250};
  std::chrono::milliseconds retry_pause{1500};
};

struct StartFailure {
  std::string error;  // the text of the "error " line
};

// Two attempts at most: a "note retry after: " line goes out between them.
std::variant<SingBoxProcess, StartFailure> bring_up_sing_box(const std::filesystem::path& exe, WorkDir& dir,
                                                             int control_fd, const StartTiming& timing);

}  // namespace tuq

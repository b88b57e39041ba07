#pragma once
// Module tunmgr: the client side of the all-traffic mode. Once the core is up, the client
// opens a one-shot listener on 127.0.0.1, starts its own executable as the TUN helper (directly
// when it is root, otherwise through pkexec) with a fresh token on its standard input, takes
// only a connection whose far end belongs to the helper's user (root, or the client's own when
// it started the helper itself), checks the helper's hello against the token, waits for
// "ready", and then only logs what the helper says until the connection ends.
#include <sys/types.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "platform/process_handle.hpp"
#include "runtime.hpp"
#include "state.hpp"
#include "tuq/json.hpp"

namespace tuq {

// ---- the helper's launch record ----

struct Params {
  uint16_t mixed_port = 0;           // the port the running core listens on
  std::vector<std::string> bypass;   // program file names that go around the tunnel
  std::vector<std::string> domains;  // host names resolved and reached outside the tunnel
  bool strict = false;               // the kill switch
  bool operator==(const Params&) const = default;
};

// {"mixed_port","bypass","domains","strict"}
Json params_to_value(const Params& params);
// Compact JSON in URL-safe base64 without padding: only letters, digits, "-" and "_".
std::string encode_helper_params(const Params& params);
// An object with all four keys (none twice; unknown keys skipped) or an array of the four
// values in order; nothing but white space after it. No limits are applied here.
std::optional<Params> params_from_json(std::string_view text);

// What the helper takes in a launch record; the client never sends it anything beyond this.
inline constexpr uint16_t helper_min_mixed_port = 1024;
inline constexpr size_t helper_max_entries = 256;      // per list
inline constexpr size_t helper_max_entry_bytes = 255;  // and none of line feed, carriage return, ", \ and /

// None when the helper takes the record; else "tun_params: " and the limit it breaks.
std::optional<std::string> helper_params_problem(const Params& params);

// The launch record for the current server and settings.
Params helper_params(uint16_t mixed_port, const Server& server, const std::vector<std::string>& split_apps,
                     bool kill_switch);

// 128 random bits as 32 lowercase hex digits.
std::string new_tun_token();
std::string tun_start_error(const std::error_code& error);

// ---- processes the client starts but never kills ----

// A started program that is left running when its handle goes: a process that has not ended
// by then is reaped by a thread of its own when it does.
class DetachedProcess : public ProcessHandle<DetachedProcess> {
 public:
  // `program` is looked up on PATH when it has no "/". `env` is set over the client's own
  // environment. Standard input reads `input` and then ends (a few bytes: it must fit in a
  // pipe), or the null device without it; standard output and error inherited, no other
  // descriptor passed on.
  static std::variant<DetachedProcess, std::error_code> start(
      const std::string& program, const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& env = {},
      const std::optional<std::string>& input = std::nullopt);

  DetachedProcess(DetachedProcess&& other) noexcept = default;
  DetachedProcess& operator=(DetachedProcess&& other) noexcept = default;
  ~DetachedProcess() { release(); }

  // Non-blocking; collects the exit status once the process has ended.
  bool exited() { return pid_ <= 0 || collect_status(); }
  // Until the process ends (never completes otherwise; cancel it to stop waiting).
  Task<> wait_exit();
  // True when it ended within `limit`.
  Task<bool> wait_exit_for(std::chrono::milliseconds limit);

 private:
  friend class ProcessHandle<DetachedProcess>;
  explicit DetachedProcess(pid_t pid) : ProcessHandle(pid) {}
  void release();
};

// ---- the control connection ----

struct LineRead {
  enum class Kind { Line, End, Error, Timeout, Malformed };
  Kind kind = Kind::End;
  std::string text;  // the line, the error's message, or what was wrong with the line
};

// Lines of one connection: ended by a line feed, a carriage return before it removed, a last
// line without a line feed still a line. A line that is not UTF-8, or longer than 1 MiB, is
// Malformed.
class LineReader {
 public:
  explicit LineReader(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  Task<LineRead> next();

 private:
  asio::ip::tcp::socket socket_;
  std::string buffer_;
  bool ended_ = false;
};

// The next line within `limit`, else a Timeout.
Task<LineRead> next_line_within(LineReader& lines, std::chrono::steady_clock::duration limit);

// Up to "ready": the hello first (within `hello_limit`, exactly "hello " + token), then notes
// until "ready" (within `ready_limit` of the hello). Every line but the hello and "ready" is
// logged. The error is "tun_handshake", "tun_timeout", "tun_failed" (with what was wrong after
// ": " for a malformed line) or the code of an "error " line.
Task<std::optional<std::string>> await_helper_ready(LineReader& lines, std::string_view token,
                                                    const std::filesystem::path& data_dir,
                                                    std::chrono::milliseconds hello_limit,
                                                    std::chrono::milliseconds ready_limit);

// After "ready": logs every line, then "connection closed", and sets `closed`.
Task<> read_helper_lines(std::filesystem::path data_dir, std::unique_ptr<LineReader> lines,
                         std::shared_ptr<std::atomic<bool>> closed);

// The live connection to a started helper, kept by the engine while connected in the `tun`
// mode.
struct TunSession {
  // Set once by the line reader when the helper's side of the connection has ended.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::optional<asio::ip::tcp::socket> writer;  // the sending half
  std::optional<DetachedProcess> helper;       // only for a helper started directly
};

using TunStart = std::variant<std::unique_ptr<TunSession>, std::string>;

// How the helper is started and how long each step may take; the defaults are the product's.
struct TunLaunch {
  std::function<bool()> is_admin;                   // none: geteuid() == 0
  std::optional<std::filesystem::path> helper_exe;  // none: the running executable
  std::string elevator = "pkexec";
  std::chrono::milliseconds accept_limit{120'000};
  std::chrono::milliseconds hello_limit{5'000};
  std::chrono::milliseconds ready_limit{75'000};
  std::chrono::milliseconds hangup_poll{100};
  int hangup_rounds = 50;
  std::chrono::milliseconds helper_exit_limit{3'000};
};

// The settings start_tun_helper(app, port) and stop_tun_session(session) use. Tests point
// them at a stand-in helper.
TunLaunch tun_launch();
void set_tun_launch(TunLaunch launch);

// Starts `elevator` with the executable and its arguments; the program's standard input reads
// `input` (pkexec passes it on). The only error is "elevation_denied" (the elevator could not
// be started).
std::variant<DetachedProcess, std::string> run_elevated(const TunLaunch& launch, const std::string& exe,
                                                        const std::vector<std::string>& args,
                                                        const std::string& input);

// The helper's command line: "--tun-helper", the port, "-" where the token would stand (the
// token goes on standard input, never on a command line, which every user can read) and the
// encoded launch record.
std::vector<std::string> helper_args(uint16_t listener_port, const Params& params);

// Starts the helper for the core listening on `mixed_port` and waits for its "ready"; takes
// the current server, `split_apps` and `kill_switch` from the state itself. Errors:
// "no_server", "core_missing", "elevation_denied", "tun_start: " + detail, "tun_handshake",
// "tun_timeout", "tun_failed" (or "tun_failed: " + what was wrong with a line), a helper's own
// code, or an I/O error's message.
Task<TunStart> start_tun_helper(const AppHandle& app, uint16_t mixed_port);
Task<TunStart> start_tun_helper(const AppHandle& app, uint16_t mixed_port, const TunLaunch& launch);

// Tells the helper to stop and waits a bounded time for it to hang up (and for a directly
// started helper to end). Never fails and never kills the helper.
Task<> stop_tun_session(std::unique_ptr<TunSession> session);
Task<> stop_tun_session(std::unique_ptr<TunSession> session, const TunLaunch& launch);

inline bool tun_session_closed(const TunSession& session) { return session.closed->load(); }

}  // namespace tuq

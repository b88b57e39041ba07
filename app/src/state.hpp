#pragma once
// Module state: the records kept across restarts and their JSON forms, the files of the data
// folder and the log, AppState with its one-lock-per-part layout, the status update path and
// the snapshot the page receives.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "http.hpp"
#include "platform/private_file.hpp"
#include "platform/secret.hpp"
#include "runtime.hpp"
#include "shell.hpp"
#include "tuq/hwid.hpp"
#include "tuq/json.hpp"
#include "tuq/sub.hpp"

namespace tuq {

// ---- records ----

enum class Mode { Proxy, Tun };

// "proxy", "tun".
std::string_view mode_text(Mode mode);

inline constexpr uint16_t default_mixed_port = 23808;

// Ports below 1024 fall back to the default (not to 1024).
constexpr uint16_t mixed_port_floor(uint16_t port) { return port < 1024 ? default_mixed_port : port; }

struct Settings {
  std::string lang;
  std::string theme;
  Mode mode = Mode::Proxy;
  bool kill_switch = false;
  bool auto_connect = false;
  bool close_to_tray = true;
  bool notifications = true;
  std::vector<std::string> split_apps;
  uint16_t mixed_port = default_mixed_port;
  bool operator==(const Settings&) const = default;
};

struct Subscription {
  std::string url;
  SubMeta meta;
  uint64_t updated_at = 0;
  std::vector<std::string> notice;
  std::optional<std::string> last_error;
  bool operator==(const Subscription&) const = default;
};

// access, refresh and device_key are credentials: plain in memory, protected in state.json.
struct Auth {
  std::optional<std::string> access;
  std::optional<std::string> refresh;
  uint64_t access_exp_ms = 0;
  std::optional<std::string> device_key;
  bool operator==(const Auth&) const = default;
};

using PingMap = std::map<std::string, int32_t, std::less<>>;

struct Persist {
  Settings settings;
  std::optional<Subscription> subscription;
  std::optional<std::string> selected;
  std::optional<std::string> hwid;
  Auth auth;
  PingMap pings;
  bool operator==(const Persist&) const = default;
};

// ---- JSON forms ----

struct JsonReadError {
  std::string message;
};

template <class T>
using JsonRead = std::variant<T, JsonReadError>;

// Nine keys in order, mode as its text.
Json settings_to_value(const Settings& settings);
// The strict reader (also accepts the array form and the one-key enum form).
JsonRead<Settings> settings_from_value(const Json& value);
// Five keys in order, meta with all fifteen.
Json subscription_to_value(const Subscription& subscription);

// state.json: pretty, two blanks, no final line break. Credentials go out protected with
// `box`; without a key they are written as null, never in the clear.
std::string persist_to_text(const Persist& persist, const SecretBox* box);
// Protected credentials are opened with `box`; one that cannot be opened is absent.
JsonRead<Persist> persist_from_text(std::string_view text, const SecretBox* box);

// servers.json: compact, one line.
std::string servers_to_text(const std::vector<Server>& servers);
JsonRead<std::vector<Server>> servers_from_text(std::string_view text);

// ---- connection status ----

struct Status {
  std::string state = "disconnected";  // "disconnected", "connecting", "connected", "disconnecting"
  Mode mode = Mode::Proxy;
  uint64_t since = 0;
  std::optional<std::string> server_id;
  std::optional<std::string> error;
  bool blocked = false;
  uint64_t up_speed = 0;
  uint64_t down_speed = 0;
  uint64_t up_total = 0;
  uint64_t down_total = 0;
  bool pinging = false;
  bool operator==(const Status&) const = default;
};

Json status_to_value(const Status& status);

// ---- AppState ----

// A value behind its own mutex, reached only through short critical sections. The locks are
// not re-entrant: never call into this module while inside with().
template <class T>
class Guarded {
 public:
  explicit Guarded(T value = T()) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  T copy() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  T value_;
};

// How the record changes along with a new server list: it is handed the old list and the new.
using ServersChange =
    std::function<void(Persist& persist, const std::vector<Server>& old_list, const std::vector<Server>& new_list)>;

// The running core and TUN helper; defined by the connection engine.
struct CoreHandle;

// Behind the core lock: connect, restart, disconnect and shutdown never overlap.
struct CoreSlot {
  AsyncMutex lock;
  std::shared_ptr<CoreHandle> handle;  // empty until the engine puts one in
};

// Token renewals one at a time (the refresh tokens are good once), and how the last one ended,
// for the callers that waited for it; used by the account client.
struct RenewalSlot {
  AsyncMutex lock;
  std::mutex mutex;
  uint64_t finished = 0;  // renewals ended so far
  std::variant<std::string, Json> outcome;  // of the last: the access token or the error
};

class AppState {
 public:
  AppState(std::filesystem::path data_dir, std::filesystem::path cores_dir,
           std::shared_ptr<HttpClient> http_client, Persist persist, std::vector<Server> servers,
           std::optional<SecretBox> secret_box);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path data_dir;
  const std::filesystem::path cores_dir;
  const std::shared_ptr<HttpClient> http_client;  // no proxy, 10 s connect, 25 s per request

  Guarded<Persist> persist;
  Guarded<std::vector<Server>> servers;
  Guarded<Status> status;
  Guarded<std::optional<std::string>> pending_link;
  CoreSlot core;
  RenewalSlot renewal;
  std::atomic<bool> frozen{false};  // memory only

  // Key for the credentials in state.json; none when it could not be had.
  const std::optional<SecretBox> secret_box;

 private:
  friend void save_state(AppState& state);
  friend void save_servers(AppState& state);
  friend void replace_servers(AppState& state, std::vector<Server> list, const ServersChange& change);
  // Held from the copy to the rename, so saves of one file never overlap and the last copy
  // taken is the last one written.
  std::mutex state_file_;
  std::mutex servers_file_;
};

// What every native operation is handed: the state, the shell and the runtime's executor.
struct AppHandle {
  std::shared_ptr<AppState> state;
  std::shared_ptr<Shell> shell;
  asio::any_io_executor executor;
};

// ---- files and the log ----

// Everything under the data folder is the user's alone, whatever the umask: folders 0700, files
// 0600. Every file and folder the client makes there goes through platform/private_file.hpp.
// Sets the data folder (also when the given path is a link to it) and everything below it,
// never through a link, to 0700 for folders and 0600 for files: entries of an earlier version
// or made under a wider umask. Folders too deep to walk are named in the log.
void tighten_data_dir(const std::filesystem::path& data_dir);

// Errors are dropped, memory that runs out among them: the file keeps what it held.
void save_state(AppState& state);
void save_servers(AppState& state);
// Changes the record and puts `list` in place of the server list as one step, then writes
// state.json and servers.json. Whatever needs memory is made first: std::bad_alloc leaves the
// record, the list and both files as they were. A write that fails after that is dropped, as
// by the saves.
void replace_servers(AppState& state, std::vector<Server> list, const ServersChange& change);

// Never fails: a missing or broken file gives the defaults or an empty list. A state.json that
// does not parse is moved aside to state.bad.json first. `machine_id_files` is for tests.
std::shared_ptr<AppState> load_app_state(
    const std::filesystem::path& data_dir, const std::filesystem::path& cores_dir,
    const std::vector<std::filesystem::path>& machine_id_files = tuq::machine_id_files());

inline constexpr uint64_t log_rotate_bytes = 2'000'000;

// Appends "<unix seconds> <message>\n" to app.log with one write; a log larger than
// log_rotate_bytes becomes app.old.log first. Errors are dropped.
void log_line(const std::filesystem::path& data_dir, std::string_view message);

std::filesystem::path run_dir(const AppState& state);
// cores folder / name ("xray", "sing-box"); Linux executables have no suffix.
std::filesystem::path core_exe_path(const AppState& state, std::string_view name);

uint64_t unix_now();
// Whole seconds since 1970, rounded down; 0 for earlier times.
uint64_t unix_seconds(std::chrono::system_clock::time_point time);

// ---- snapshot and status updates ----

// The snapshot as compact JSON text, as the page receives it; written directly, it is the
// fast form (well under 2 ms with a thousand servers).
std::string build_snapshot_text(AppState& state);
// The same document as an object: that text parsed again, several times slower. Where the
// result goes to the page, take the text.
Json build_snapshot(AppState& state);
// The server whose id equals `selected`, else the first one, else none.
std::optional<Server> current_server(AppState& state);
std::string hwid_or_empty(AppState& state);

// Sends the snapshot as "tuq://state", then refreshes the tray. Without the memory for the
// snapshot nothing is sent; the next one tells the page.
void emit_state(const AppHandle& app);

// The status update path: each changes the status under its lock, then emits.
void mark_connecting(const AppHandle& app, Mode mode);
void set_status_server(const AppHandle& app, std::string server_id);
void mark_connected(const AppHandle& app);
void mark_failed(const AppHandle& app, std::string error);
void reset_session_counters(const AppHandle& app);
void mark_dropped(const AppHandle& app);
void mark_dropped_blocked(const AppHandle& app);
void mark_disconnecting(const AppHandle& app);
void mark_disconnected(const AppHandle& app);
void mark_disconnected_for_update(const AppHandle& app);

}  // namespace tuq

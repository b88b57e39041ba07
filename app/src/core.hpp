#pragma once
// Module core: the connection engine in the system-proxy mode and the parts every mode shares:
// local ports and the Xray core process, the system proxy with its backup, connect,
// disconnect and restart under the core lock, and the supervisor with its traffic figures.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/child_process.hpp"
#include "runtime.hpp"
#include "state.hpp"
#include "tunmgr.hpp"

namespace tuq {

// Success, or an error text such as "no_server" or "core_exited:23".
using CoreResult = std::optional<std::string>;

// ---- local ports and the core process ----

inline constexpr std::chrono::milliseconds core_port_timeout{10'000};
inline constexpr std::chrono::milliseconds core_port_poll{120};

// The pause before the port wait's next attempt: a few milliseconds at first, doubling up to
// core_port_poll, so a core that listens at once is seen at once.
std::chrono::milliseconds core_port_poll_step(int attempt);

// First port of `count` consecutive ports from `base` upward that can each be bound on
// 127.0.0.1 (at most 200 tries; then `base` itself, unchecked). Ports never pass 65535: a run
// that would is not tried.
Task<uint16_t> find_free_ports(uint16_t base, uint16_t count);

struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;  // included
};

// "32768\t60999": the text of net.ipv4.ip_local_port_range.
std::optional<PortRange> parse_port_range(std::string_view text);

// The ports the kernel gives outgoing connections (net.ipv4.ip_local_port_range); Linux's
// default of 32768 to 60999 when that cannot be read.
PortRange ephemeral_ports();

// As find_free_ports, but no port of the run lies in `avoid`: a run that would is tried again
// right after it (and from 1024 once past 65535). When no run of that length fits outside it,
// the search of find_free_ports.
Task<uint16_t> find_free_ports_outside(uint16_t base, uint16_t count, PortRange avoid);

// Starts `xray` from the cores folder with "run -c <config>", XRAY_LOCATION_ASSET set to the
// cores folder, standard input from the null device and both outputs into the log named
// `log_name` in the run folder (its previous non-empty content kept as *.prev.log). The start
// of "xray.log" also writes xray.pid. Errors: "core_missing", "core_start: " + detail, or the
// system's message when the log cannot be created.
std::variant<ChildProcess, std::string> spawn_xray(const AppState& state,
                                                   const std::filesystem::path& config,
                                                   std::string_view log_name);

// Until a TCP connection to 127.0.0.1:port succeeds: "core_exited:<code>" when the core ends
// first, "core_timeout" after `timeout`.
Task<CoreResult> wait_core_port(uint16_t port, ChildProcess& core,
                                std::chrono::milliseconds timeout = core_port_timeout);

// Empties the slot, kills the core and waits for it. Never fails.
Task<> kill_core_process(std::optional<ChildProcess>& slot);

void write_xray_pid(const std::filesystem::path& run_dir, const ChildProcess& core);
// Start-up: deletes xray.pid when it holds a whole number; ends no process (a core of an
// earlier run died with it).
void clean_xray_pid(const std::filesystem::path& run_dir);

// ---- system proxy ----

// What the switcher reads and writes.
struct ProxyRecord {
  bool enable = false;
  std::string host;
  uint16_t port = 0;
  std::string bypass;  // ";"-separated
  bool operator==(const ProxyRecord&) const = default;
};

// The platform's system-proxy settings for the current user.
class ProxySwitcher {
 public:
  virtual ~ProxySwitcher() = default;
  virtual std::variant<ProxyRecord, std::string> get() = 0;
  // Success, or the error message.
  virtual std::optional<std::string> set(const ProxyRecord& record) = 0;
};

// GNOME's proxy settings through GSettings.
std::shared_ptr<ProxySwitcher> gsettings_proxy_switcher();

inline constexpr std::string_view proxy_bypass_list =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;<local>";

struct ProxyBackup {
  ProxyRecord saved;
  uint16_t ours = 0;  // the mixed port this client set
};

std::filesystem::path proxy_backup_path(const std::filesystem::path& data_dir);
std::string proxy_backup_to_text(const ProxyBackup& backup);
std::optional<ProxyBackup> proxy_backup_from_text(std::string_view text);

// Saves the current settings (unless a backup is there already), then points the proxy at
// 127.0.0.1:ours. Error texts begin "sysproxy: "; on error no backup is left.
CoreResult apply_system_proxy(const std::filesystem::path& data_dir, ProxySwitcher& proxy,
                              uint16_t ours);
// Puts the backup back (switched off without one) and deletes it. Never fails.
void restore_system_proxy(const std::filesystem::path& data_dir, ProxySwitcher& proxy);
// Start-up: repairs a proxy that a crash left pointing at our dead port, then cleans xray.pid.
void recover_system_proxy(const AppState& state, ProxySwitcher& proxy);

// ---- the connection ----

// The engine's record inside AppState, reached only under the core lock.
struct CoreHandle {
  std::optional<ChildProcess> xray;
  std::unique_ptr<TunSession> tun;
  std::vector<std::string> tags;  // proxy outbound tags of the running configuration
  uint64_t generation = 0;
  uint32_t restarts = 0;
  uint16_t mixed = 0;
  uint16_t metrics = 0;
  bool proxy_set = false;
  // Fixed when the handle is made.
  std::shared_ptr<ProxySwitcher> proxy;
};

// Puts the engine's handle into the state with the given switcher. Called once at set-up
// before any connection; without it the first core operation makes one with GSettings.
void install_core(AppState& state, std::shared_ptr<ProxySwitcher> proxy);
// The handle, made on first use. Only with the core lock held.
CoreHandle& locked_core_handle(AppState& state);

// Under the core lock (`core` is the locked handle).
Task<CoreResult> start_core(const AppHandle& app, CoreHandle& core);
Task<> stop_routing(const AppHandle& app, CoreHandle& core);

Task<CoreResult> connect_core(const AppHandle& app);
Task<> disconnect_core(const AppHandle& app);
// Only while the status is "connected", checked again once the lock is held.
Task<CoreResult> restart_core(const AppHandle& app);
// No status change: safe to run twice at exit.
Task<> shutdown_core(const AppHandle& app);

// The page's commands. The answer is null on success, else the error text.
Task<CoreResult> cmd_connect(const AppHandle& app);
Task<CoreResult> cmd_disconnect(const AppHandle& app);
Task<CoreResult> cmd_select_server(const AppHandle& app, std::string id);

// ---- supervisor ----

struct TrafficStats {
  uint64_t up = 0;
  uint64_t down = 0;
  uint64_t up_total = 0;
  uint64_t down_total = 0;
};

// {"up","down","upTotal","downTotal"}
Json traffic_stats_to_value(const TrafficStats& stats);

void spawn_supervisor(const AppHandle& app, uint64_t generation);
Task<> supervise_core(AppHandle app, uint64_t generation);

}  // namespace tuq

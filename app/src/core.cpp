// The connection: start the core for the current server, route into it, take it down again.
// Every operation that changes the connection holds the core lock for its whole run and
// raises the generation, which retires the supervisor of the previous connection.
#include "core.hpp"

#include <fstream>
#include <sstream>

#include "tuq/text.hpp"
#include "tuq/xcfg.hpp"

namespace tuq {

namespace fs = std::filesystem;

namespace {

constexpr size_t core_log_tail_lines = 12;

// The lines are views into `text`, which must outlive them. A log of 20 lines gives first = 8 and
// keeps the last 12; a missing file gives an empty result.
std::string core_log_tail(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::ostringstream ss;
  if (in) ss << in.rdbuf();
  std::string text = ss.str();
  std::vector<std::string_view> lines = split_lines(text);
  // A log that ends with a line feed has no empty line after it.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  size_t first = lines.size() > core_log_tail_lines ? lines.size() - core_log_tail_lines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

// The metrics search starts ten above the mixed port; past 65535 it starts low instead.
uint16_t metrics_base(uint16_t mixed) {
  // Added in 32 bits, as 16 would wrap: 65530 becomes 65540, which is too high, so the search
  // starts at 1024. 65525 still fits, as 65535.
  uint32_t base = uint32_t{mixed} + 10;
  return base > 65535 ? uint16_t{1024} : static_cast<uint16_t>(base);
}

bool status_is_connected(AppState& state) {
  return state.status.with([](const Status& s) { return s.state == "connected"; });
}

}  // namespace

// The caller must hold state.core.lock, since the handle is created here on first use and the
// connection operations share its fields. install_core swaps the whole handle, so a reference
// taken before that no longer leads to the current one.
CoreHandle& locked_core_handle(AppState& state) {
  auto& handle = state.core.handle;
  if (!handle) {
    handle = std::make_shared<CoreHandle>();
    handle->proxy = gsettings_proxy_switcher();
  }
  return *handle;
}

void install_core(AppState& state, std::shared_ptr<ProxySwitcher> proxy) {
  auto handle = std::make_shared<CoreHandle>();
  handle->proxy = std::move(proxy);
  state.core.handle = std::move(handle);
}

Task<CoreResult> start_core(const AppHandle& app, CoreHandle& core) {
  AppState& state = *app.state;
  std::optional<Server> server = current_server(state);
  if (!server) co_return std::string("no_server");
  const uint16_t first_port = state.persist.with([](const Persist& p) { return p.settings.mixed_port; });

  // A port that routing already points at must not move, and restart_core relies on this by
  // raising proxy_set. After stop_routing the flag is false, so a connect searches again from the
  // port in the settings.
  const uint16_t mixed = core.mixed != 0 && core.proxy_set ? core.mixed : co_await find_free_ports(first_port, 4);
  const uint16_t metrics = co_await find_free_ports(metrics_base(mixed), 1);

  auto normalized = normalize_xray_config(server->config.tree(), CorePorts{mixed, metrics});
  if (auto* err = std::get_if<std::string>(&normalized)) co_return *err;
  auto& prepared = std::get<NormalizedConfig>(normalized);

  const fs::path config_path = run_dir(state) / "xray.json";
  if (auto ec = write_atomic(config_path, json_pretty(prepared.config))) co_return ec.message();

  auto spawned = spawn_xray(state, config_path, "xray.log");
  if (auto* err = std::get_if<std::string>(&spawned)) co_return *err;
  ChildProcess fresh = std::move(std::get<ChildProcess>(spawned));

  if (auto err = co_await wait_core_port(mixed, fresh)) {
    co_await fresh.kill_and_wait();
    log_line(state.data_dir, "xray failed: " + *err + "\n" + core_log_tail(run_dir(state) / "xray.log"));
    co_return err;
  }

  // `core` changes only from here on, once the port wait has reported no error, so a failed start
  // leaves its ports and tags as they were.
  core.xray = std::move(fresh);  // an older core still held is killed as its handle goes
  core.mixed = mixed;
  core.metrics = metrics;
  core.tags = std::move(prepared.proxy_tags);
  set_status_server(app, server->id);
  co_return std::nullopt;
}

Task<> stop_routing(const AppHandle& app, CoreHandle& core) {
  if (core.tun) co_await stop_tun_session(std::move(core.tun));
  core.tun.reset();
  // The flag limits the restore to settings that connect_core has applied, and clearing it makes a
  // second call do nothing.
  if (core.proxy_set) {
    restore_system_proxy(app.state->data_dir, *core.proxy);
    core.proxy_set = false;
  }
}

Task<CoreResult> connect_core(const AppHandle& app) {
  AppState& state = *app.state;
  if (state.frozen.load()) co_return std::string("frozen");

  auto guard = co_await state.core.lock.lock();
  CoreHandle& core = locked_core_handle(state);
  core.generation += 1;
  core.restarts = 0;
  // Connecting again starts from nothing: the old core and its routing go first, and the cleared
  // proxy_set lets start_core pick the port afresh.
  co_await kill_core_process(core.xray);
  co_await stop_routing(app, core);

  const Mode mode = state.persist.with([](const Persist& p) { return p.settings.mode; });
  mark_connecting(app, mode);

  CoreResult error = co_await start_core(app, core);
  if (!error) {
    if (mode == Mode::Tun) {
      TunStart started = co_await start_tun_helper(app, core.mixed);
      if (auto* session = std::get_if<std::unique_ptr<TunSession>>(&started)) {
        core.tun = std::move(*session);
      } else {
        error = std::get<std::string>(started);
      }
    } else {
      error = apply_system_proxy(state.data_dir, *core.proxy, core.mixed);
      if (!error) core.proxy_set = true;
    }
  }

  if (!error) {
    mark_connected(app);
    // Read while the lock is held: once it is released another operation may raise the number, and
    // the supervisor must get the one of this connection.
    const uint64_t generation = core.generation;
    guard.unlock();
    spawn_supervisor(app, generation);
    co_return std::nullopt;
  }

  // The core is already running when it was the routing that failed, so both are taken down here.
  co_await kill_core_process(core.xray);
  co_await stop_routing(app, core);
  log_line(state.data_dir, "connect failed: " + *error);
  mark_failed(app, *error);
  co_return error;
}

Task<> disconnect_core(const AppHandle& app) {
  auto guard = co_await app.state->core.lock.lock();
  CoreHandle& core = locked_core_handle(*app.state);
  core.generation += 1;
  mark_disconnecting(app);
  // Routing goes before the core, so that traffic is not still sent to a port where nothing
  // listens.
  co_await stop_routing(app, core);
  co_await kill_core_process(core.xray);
  mark_disconnected(app);
}

Task<CoreResult> restart_core(const AppHandle& app) {
  AppState& state = *app.state;
  if (!status_is_connected(state)) co_return std::nullopt;

  auto guard = co_await state.core.lock.lock();
  // A disconnect or a give-up may have finished while this waited for the lock.
  if (!status_is_connected(state)) co_return std::nullopt;
  CoreHandle& core = locked_core_handle(state);
  core.generation += 1;
  const bool proxy_was_set = core.proxy_set;
  core.proxy_set = true;  // keep the port the proxy or the TUN helper points at
  co_await kill_core_process(core.xray);
  CoreResult error = co_await start_core(app, core);
  // Put back before the error path: in TUN mode a flag left true would make stop_routing restore a
  // system proxy that was not set.
  core.proxy_set = proxy_was_set;

  if (!error) {
    reset_session_counters(app);
    const uint64_t generation = core.generation;
    guard.unlock();
    spawn_supervisor(app, generation);
    co_return std::nullopt;
  }
  // Only routing is left to undo: the old core was killed above, and start_core ends a new process
  // that fails its port wait.
  co_await stop_routing(app, core);
  mark_failed(app, *error);
  co_return error;
}

// The same teardown as disconnect_core but without the status marks, which are left to the caller,
// as in prepare_update.
Task<> shutdown_core(const AppHandle& app) {
  auto guard = co_await app.state->core.lock.lock();
  CoreHandle& core = locked_core_handle(*app.state);
  core.generation += 1;
  co_await stop_routing(app, core);
  co_await kill_core_process(core.xray);
}

Task<CoreResult> cmd_connect(const AppHandle& app) { co_return co_await connect_core(app); }

Task<CoreResult> cmd_disconnect(const AppHandle& app) {
  co_await disconnect_core(app);
  co_return std::nullopt;
}

Task<CoreResult> cmd_select_server(const AppHandle& app, std::string id) {
  AppState& state = *app.state;
  const bool known = state.servers.with([&](const std::vector<Server>& list) {
    for (const auto& s : list) {
      if (s.id == id) return true;
    }
    return false;
  });
  if (!known) co_return std::string("no_server");
  // The choice is saved before the restart and stays even if that fails. When not connected,
  // restart_core does nothing and the next connect uses the new server.
  state.persist.with([&](Persist& p) { p.selected = id; });
  save_state(state);
  emit_state(app);
  co_return co_await restart_core(app);
}

}  // namespace tuq

// Set-up around the shell, the start-up task, closing and quitting.
#include <malloc.h>

#include <cstdlib>
#include <system_error>

#include "core.hpp"
#include "main.hpp"
#include "subscription.hpp"
#include "tuq/links.hpp"

namespace tuq {

namespace fs = std::filesystem;

namespace {

// A path that is missing or cannot be examined counts as no directory; the error_code overload
// keeps such a failure from throwing.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

// The first match wins: the environment variable, the bundled folder, then the search. A
// TUQ_CORES_DIR that names no directory is passed over. What the search finds and the final
// relative "cores" are returned unchecked, the latter resolved against the working directory.
fs::path choose_cores_dir(const fs::path& resource_dir,
                          const std::function<std::optional<fs::path>()>& search) {
  if (const char* dir = std::getenv("TUQ_CORES_DIR"); dir && is_dir(dir)) return fs::path(dir);
  if (!resource_dir.empty() && is_dir(resource_dir / "cores")) return resource_dir / "cores";
  if (search) {
    if (auto found = search()) return *found;
  }
  return "cores";
}

std::shared_ptr<AppState> prepare_app_state(const fs::path& data_dir, const fs::path& cores_dir) {
  auto state = load_app_state(data_dir, cores_dir);
  // Reading a large servers.json leaves megabytes of freed parse buffers in the heap; hand
  // them back before the long idle life of the process.
  malloc_trim(0);
  log_line(state->data_dir, "start " + std::string(app_version_text) + " cores=" + state->cores_dir.string());
  auto proxy = gsettings_proxy_switcher();
  // Must come before install_core, which takes the switcher over and leaves this pointer null.
  recover_system_proxy(*state, *proxy);
  install_core(*state, std::move(proxy));
  return state;
}

// Only stores the link, with no event and no window call, unlike handle_deep_link. An argument
// that does not parse leaves the pending link as it was.
void store_arg_link(AppState& state, const Args& args) {
  auto arg = deep_link_arg(args);
  if (!arg) return;
  auto parsed = parse_import_link(*arg);
  if (auto* url = std::get_if<std::string>(&parsed)) state.pending_link.set(*url);
}

// The steps run in order, so a requested subscription fetch has ended and the mode is set before
// connecting. A returned error is logged and does not stop later steps. Both parameters are by
// value because the coroutine outlives its caller's arguments across each suspension.
Task<> startup_task(AppHandle app, StartupArgs args) {
  if (args.add_sub) {
    auto parsed = parse_import_link(*args.add_sub);
    if (auto* url = std::get_if<std::string>(&parsed)) {
      // Named, not the default argument: no temporary with a destructor inside the co_await.
      SubTransport transport;
      SubResult error = co_await fetch_subscription(app, *url, std::move(transport));
      if (error) log_line(app.state->data_dir, "--add-sub: " + *error);
    }
  }
  if (args.mode) {
    // The match is exact: "tun" gives Tun, while "TUN" or any other text gives Proxy.
    const Mode mode = *args.mode == "tun" ? Mode::Tun : Mode::Proxy;
    app.state->persist.with([&](Persist& p) { p.settings.mode = mode; });
    save_state(*app.state);
    emit_state(app);
  }
  if (args.connect || args.auto_connect) {
    co_await sleep_for(std::chrono::seconds(1));
    CoreResult error = co_await connect_core(app);
    if (error) log_line(app.state->data_dir, "connect at start: " + *error);
  }
}

// Any other setting gives an empty view. The result points into the argument's characters, so
// apply_theme keeps its copy of the setting in a local string during the call.
std::string_view window_theme(std::string_view theme) {
  if (theme == "light" || theme == "dark") return theme;
  return "";
}

void apply_theme(const AppHandle& app) {
  const std::string theme = app.state->persist.with([](const Persist& p) { return p.settings.theme; });
  app.shell->apply_theme(window_theme(theme));
}

CloseAction close_action(AppState& state) {
  const bool to_tray = state.persist.with([](const Persist& p) { return p.settings.close_to_tray; });
  return to_tray ? CloseAction::Hide : CloseAction::Quit;
}

// The exit callback runs only once the core's shutdown has completed.
Task<> quit_task(AppHandle app, std::function<void(int)> exit_app) {
  co_await shutdown_core(app);
  exit_app(0);
}

void spawn_quit(const AppHandle& app, std::function<void(int)> exit_app) {
  spawn_task(app.executor, quit_task(app, std::move(exit_app)));
}

}  // namespace tuq

// Set-up, once the shell has started and before any page call or window event is handled.
#include <unistd.h>

#include <system_error>

#include "core.hpp"
#include "helper.hpp"
#include "platform/data_dir.hpp"
#include "desktop/desktop.hpp"
#include "subscription.hpp"

namespace tuq {

namespace fs = std::filesystem;

namespace {

gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  if (close_action(*desktop.state) == CloseAction::Hide) {
    gtk_widget_hide(window);
  } else {
    desktop.commands.quit();
  }
  return TRUE;  // the window is never destroyed by its close button
}

}  // namespace

fs::path executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

fs::path resource_dir() {
  const fs::path exe = executable_path();
  if (exe.empty()) return {};
  const fs::path dir = exe.parent_path();
  // Installed: /usr/bin/tuq-vpn keeps its resources in /usr/lib/tuq-vpn.
  std::error_code ec;
  if (dir.filename() == "bin" && fs::is_directory(dir.parent_path() / "lib" / "tuq-vpn", ec)) {
    return dir.parent_path() / "lib" / "tuq-vpn";
  }
  return dir;
}

std::optional<std::string> setup_app(Desktop& desktop) {
  const fs::path data_dir = find_data_dir();
  const fs::path cores_dir = choose_cores_dir(resource_dir(), [] { return find_cores_dir(); });
  auto state = prepare_app_state(data_dir, cores_dir);

  desktop.state = state;
  desktop.app = AppHandle{state, desktop.shell, desktop.runtime->executor()};
  desktop.commands = CommandContext{desktop.app, desktop.tray, desktop.pending, [&desktop] {
                                      spawn_quit(desktop.app, [&desktop](int) { desktop.shell->exit_app(); });
                                    }};
  watch_exit_requests(desktop);

  if (auto error = ensure_tray(*desktop.tray, *state, status_notifier_factory(desktop))) return error;

  // Links of our scheme reach a running client as the arguments of a second start.
  store_arg_link(*state, desktop.args);
  apply_theme(desktop.app);

  if (desktop.window) {
    if (!desktop.minimized) show_main_window(desktop);
    g_signal_connect(desktop.window, "delete-event", G_CALLBACK(on_delete_event), &desktop);
  }

  spawn_task(desktop.app.executor, run_subscription_updater(desktop.app));
  spawn_task(desktop.app.executor, startup_task(desktop.app, startup_args(desktop.args, *state)));
  return std::nullopt;
}

}  // namespace tuq

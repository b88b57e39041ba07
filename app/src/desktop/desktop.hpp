#pragma once
// The desktop shell on GTK 3 and WebKitGTK: one record that the shell's parts share, and the
// functions each part (one file per job) provides. Everything here runs on the GTK main thread
// unless a comment says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "appupdate.hpp"
#include "main.hpp"
#include "desktop/context.hpp"
#include "runtime.hpp"
#include "shell.hpp"
#include "state.hpp"
#include "tray.hpp"

namespace tuq {

class GtkShell;

struct Desktop {
  const AppContext* context = nullptr;
  Args args;
  bool minimized = false;
  bool automation = false;  // WebDriver may drive the view (tests only)

  GtkApplication* application = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;

  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<GtkShell> shell;
  std::shared_ptr<Tray> tray = std::make_shared<Tray>();
  std::shared_ptr<Pending> pending;
  std::shared_ptr<AppState> state;  // set by set-up
  AppHandle app;
  CommandContext commands;

  bool set_up = false;
  bool exit_requested = false;  // by a signal or the session's end
  bool restart = false;  // re-exec once the loop has ended
  std::optional<bool> system_prefers_dark;
  std::string presence;  // what the page was last told of the window (window.cpp)
};

// ---- main thread ----

// Runs `job` on the main thread in the order of the calls; any thread may call.
void run_on_main(std::function<void()> job);

// ---- the shell interface ----

class GtkShell final : public Shell {
 public:
  explicit GtkShell(Desktop& desktop) : desktop_(desktop) {}
  void emit_text(std::string_view event, std::string_view payload_json) override;
  void refresh_tray() override;
  void apply_theme(std::string_view theme) override;
  void show_window() override;
  // Ends the main loop; the process exits with 0 after the final shutdown.
  void exit_app();

 private:
  Desktop& desktop_;
};

// ---- window and web view (window.cpp) ----

// The window "main" from the context, hidden, with its web view loading the page.
void create_main_window(Desktop& desktop);
void show_main_window(Desktop& desktop);
// "" follows the system, "dark" or "light".
void set_window_theme(Desktop& desktop, std::string_view theme);
// Hands one event to the page's window.__tuq_event.
void deliver_event(Desktop& desktop, std::string_view event, std::string_view payload_json);

// ---- embedded page (scheme.cpp) ----

void register_app_scheme(Desktop& desktop, WebKitWebContext* context);

// ---- page bridge (bridge.cpp) ----

void register_bridge(Desktop& desktop, WebKitUserContentManager* manager);

// ---- facilities (facilities.cpp) ----

// Answers a facility call of the page; calls the permission list does not admit are refused.
void dispatch_facility(Desktop& desktop, std::string_view name, const Json& args, Answer answer);

// ---- the facilities' jobs, one file each ----

// clipboard.cpp: the text of the clipboard, none when it holds no text.
void clipboard_read_text(std::function<void(std::optional<std::string>)> done);
void clipboard_write_text(const std::string& text);

// opener.cpp: the desktop's default handler for a URL or a folder; the error text on failure.
std::optional<std::string> open_uri(const std::string& uri);
std::optional<std::string> open_folder(const std::string& path);

// notify.cpp
void notifications_init(const std::string& app_name);
std::optional<std::string> show_notification(const std::string& title, const std::string& body);

// autostart.cpp: an XDG autostart entry that starts the client with "--minimized".
std::filesystem::path autostart_entry_path(const AppContext& context);
std::string autostart_entry_text(const AppContext& context, const std::filesystem::path& exe);
bool autostart_enabled(const std::filesystem::path& entry);
std::optional<std::string> autostart_enable(const std::filesystem::path& entry, const std::string& text);
std::optional<std::string> autostart_disable(const std::filesystem::path& entry);

// file_dialog.cpp: one existing file, or none when cancelled.
void open_file_dialog(GtkWindow* parent, std::function<void(std::optional<std::string>)> done);

// ---- tray icon (tray_icon.cpp) ----

// A StatusNotifierItem with its menu over dbusmenu; a classic tray icon while no
// StatusNotifierWatcher is on the bus.
TrayIconFactory status_notifier_factory(Desktop& desktop);

// ---- single instance and start-up (single_instance.cpp) ----

// Builds the GtkApplication with the context's identifier; nullptr when that fails.
GtkApplication* create_application(Desktop& desktop);

// ---- set-up (setup.cpp) ----

// Set-up once the shell has started; the error ends start-up.
std::optional<std::string> setup_app(Desktop& desktop);
// The folder the shell's own resources are looked for in (cores, icons).
std::filesystem::path resource_dir();
std::filesystem::path executable_path();

// ---- signals and the session's end (exit_requests.cpp) ----

// SIGTERM, SIGINT, SIGHUP and the session's end end the loop once (main then shuts the core
// down and exits with 0); later ones are swallowed.
// A lost X display shuts the core down at once and ends the process with 1.
void watch_exit_requests(Desktop& desktop);
// Runs shutdown_core on the runtime and waits for it on the calling (main) thread.
void block_on_shutdown(Desktop& desktop);

// ---- process control (restart.cpp) ----

// Replaces the process with a new start of the same executable and arguments.
[[noreturn]] void exec_self(const Args& args);

}  // namespace tuq

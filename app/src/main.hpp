#pragma once
// Module main: the command line, set-up and the start-up task, the page's command dispatcher
// with its six synchronous commands, deep links and the second-start callback, closing and
// quitting. Free of GTK: the desktop shell (desktop/) drives these and the tests drive them
// with a recording shell.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"
#include "state.hpp"
#include "tray.hpp"
#include "tuq/json.hpp"

namespace tuq {

inline constexpr std::string_view app_version_text = "2.0.12";
inline constexpr std::string_view deep_link_scheme = "zedada";

// ---- command line ----

// The process's arguments, argument 0 (the program path) included.
using Args = std::vector<std::string>;

// Every test compares the whole argument, byte for byte.
bool has_arg(const Args& args, std::string_view option);
// The argument after the first occurrence of `option`; none when it is the last one.
std::optional<std::string> option_value(const Args& args, std::string_view option);
// The arguments after the first "--tun-helper"; none when there is no such argument.
std::optional<Args> tun_helper_args(const Args& args);
// The first argument after argument 0 that contains "://", does not begin with "--" and does
// not follow an argument that begins with "--".
std::optional<std::string> deep_link_arg(const Args& args);

struct StartupArgs {
  std::optional<std::string> add_sub;
  std::optional<std::string> mode;
  bool connect = false;
  bool auto_connect = false;  // auto_connect on and a subscription stored, as read at set-up
};

StartupArgs startup_args(const Args& args, AppState& state);

// ---- set-up ----

// TUQ_CORES_DIR when it names a directory, else `resource_dir`/cores when that is one, else
// what `search` finds, else the relative path "cores".
std::filesystem::path choose_cores_dir(
    const std::filesystem::path& resource_dir,
    const std::function<std::optional<std::filesystem::path>()>& search);

// Set-up up to the point where the shell takes over: loads the state files, logs the start and
// repairs what a crashed run left behind (system proxy, xray.pid).
std::shared_ptr<AppState> prepare_app_state(const std::filesystem::path& data_dir,
                                            const std::filesystem::path& cores_dir);

// A deep link among the first start's arguments becomes the pending link (nothing emitted).
void store_arg_link(AppState& state, const Args& args);

// "--add-sub", then "--mode", then the connect at start, in this order.
Task<> startup_task(AppHandle app, StartupArgs args);

// "light" and "dark" as they are, anything else "" (follow the system).
std::string_view window_theme(std::string_view theme);
// Hands the window the theme of the settings.
void apply_theme(const AppHandle& app);

// What a click on the window's close button does: hide it (close_to_tray) or quit.
enum class CloseAction { Hide, Quit };
CloseAction close_action(AppState& state);

// Shuts the core down, then asks the shell to exit with code 0.
Task<> quit_task(AppHandle app, std::function<void(int)> exit_app);
void spawn_quit(const AppHandle& app, std::function<void(int)> exit_app);

// ---- commands ----

// A command's answer: its result, or its error value (a code text, or the account API's
// {"code","detail"} object).
struct CommandResult {
  bool ok = true;
  Json value;
  // When set, the value as compact JSON text, spliced into the reply as it stands (and `value`
  // is unused): a large answer that is already text is not parsed and written again.
  std::optional<std::string> text;
  static CommandResult success(Json value = nullptr) { return {true, std::move(value), std::nullopt}; }
  static CommandResult success_text(std::string json) { return {true, nullptr, std::move(json)}; }
  static CommandResult failure(Json error) { return {false, std::move(error), std::nullopt}; }
};

// Called exactly once per call, from the main thread or a runtime thread.
using Answer = std::function<void(CommandResult)>;

struct Pending;  // the update handed from one update command to the next (appupdate.hpp)

// What the commands reach besides the state.
struct CommandContext {
  AppHandle app;
  std::shared_ptr<Tray> tray;
  std::shared_ptr<Pending> pending;
  std::function<void()> quit;  // spawn_quit with the shell's exit
};

// Runs a synchronous command at once or starts a task command. False (and `answer` never
// called) when the name is none of the 23 commands.
bool dispatch_command(const CommandContext& context, std::string_view name, const Json& args,
                      Answer answer);

// The shell's refusal of an unknown command.
std::string command_not_found_text(std::string_view name);
// {"ok":true,"value":…} or {"ok":false,"error":…} as compact text.
std::string reply_envelope(const CommandResult& result);

// The serde-style reason of a value of the wrong type, e.g.
// "invalid type: integer `5`, expected a string".
std::string invalid_type_text(const Json& value, std::string_view expected);

// ---- deep links and the second start ----

// A link accepted by parse_import_link becomes the pending link, is sent to the page as
// "tuq://link" and brings the window forward; a refused one is dropped silently.
void handle_deep_link(const AppHandle& app, std::string_view text);

// The deep-link facility's new-link event: a JSON array of absolute URLs, each handled in
// order; any other payload is ignored.
void on_deep_link_urls(const AppHandle& app, std::string_view payload);

// A second start of the program: its arguments as forwarded to the running one.
void on_second_instance(const AppHandle& app, const Args& args);

}  // namespace tuq

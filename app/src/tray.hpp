#pragma once
// Module tray: the tray icon's menu (show, toggle, quit) in the page's language, its tooltip,
// and the rule that the menu is rebuilt only when its texts or the connected flag changed.
// The icon itself is the desktop's (TrayIcon); this module only decides what it shows.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime.hpp"
#include "state.hpp"

namespace tuq {

// Open the window, connect, disconnect, quit.
using TrayTexts = std::array<std::string, 4>;
TrayTexts builtin_tray_labels();

inline constexpr std::string_view tray_tooltip_plain = "Tuq VPN";
inline constexpr std::string_view tray_tooltip_connected = "Tuq VPN \u2014 \u2713";

struct TrayMenuItem {
  std::string id;  // "show", "toggle", "quit"
  std::string text;
  bool operator==(const TrayMenuItem&) const = default;
};
using TrayMenu = std::vector<TrayMenuItem>;

// The desktop's tray icon. Calls may come from any thread; the implementation carries them to
// the thread that owns the icon.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_menu(TrayMenu menu) = 0;
  virtual void set_tooltip(std::string text) = 0;
};

// The menu last applied: its key (the four labels joined with "|") and the flag it was built for.
struct TrayShown {
  std::string key;
  bool connected = false;
  bool operator==(const TrayShown&) const = default;
};

class Tray {
 public:
  Guarded<TrayTexts> labels{builtin_tray_labels()};
  Guarded<std::optional<TrayShown>> shown;

  std::shared_ptr<TrayIcon> icon() const;
  void set_icon(std::shared_ptr<TrayIcon> icon);

 private:
  mutable std::mutex icon_mutex_;
  std::shared_ptr<TrayIcon> icon_;
};

// The status is exactly "connected" or "connecting".
bool is_connected(AppState& state);

TrayMenu build_tray_menu(Tray& tray, AppState& state);

std::string_view tray_tooltip(std::string_view status_state);

// Makes the icon with the current menu and the plain tooltip; success or the desktop's error.
using TrayIconFactory = std::function<std::variant<std::shared_ptr<TrayIcon>, std::string>(
    const TrayMenu& menu, std::string_view tooltip)>;

// Creates the icon unless there is one already. `shown` stays empty, so the first refresh
// rebuilds the menu.
std::optional<std::string> ensure_tray(Tray& tray, AppState& state, const TrayIconFactory& make);

// Rebuilds the menu when its key or flag changed; the tooltip follows every call. Any thread.
void refresh_tray(Tray& tray, AppState& state);

// "show" brings the window forward, "toggle" connects or disconnects, "quit" quits.
void on_tray_menu_event(const AppHandle& app, std::string_view id, const std::function<void()>& quit);

Task<> tray_toggle_task(AppHandle app);

}  // namespace tuq

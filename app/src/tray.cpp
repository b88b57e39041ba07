/*
 * Decides what the tray icon shows and turns its menu clicks into actions. ensure_tray makes the
 * icon through the caller's factory and keeps it in Tray; until then refresh_tray does nothing.
 * Each refresh compares the labels and the connected flag with the pair stored in shown, so a
 * status change that alters neither costs only a tooltip update. A toggle click runs as a task on
 * the app's executor and goes by the status at that moment, not by the text that was clicked.
 */
#include "tray.hpp"

#include "core.hpp"

namespace tuq {

TrayTexts builtin_tray_labels() {
  return {"\u041e\u0442\u043a\u0440\u044b\u0442\u044c Tuq VPN",          // Открыть Tuq VPN
          "\u041f\u043e\u0434\u043a\u043b\u044e\u0447\u0438\u0442\u044c",  // Подключить
          "\u041e\u0442\u043a\u043b\u044e\u0447\u0438\u0442\u044c",        // Отключить
          "\u0412\u044b\u0445\u043e\u0434"};                               // Выход
}

std::shared_ptr<TrayIcon> Tray::icon() const {
  // The caller gets a reference of its own, so the icon stays alive after the lock is gone, even
  // if set_icon replaces it meanwhile.
  std::lock_guard lock(icon_mutex_);
  return icon_;
}

void Tray::set_icon(std::shared_ptr<TrayIcon> icon) {
  std::lock_guard lock(icon_mutex_);
  icon_ = std::move(icon);
}

bool is_connected(AppState& state) {
  // Connecting counts as connected, so the menu offers to disconnect and a toggle calls
  // disconnect_core while the attempt is still under way.
  return state.status.with([](const Status& s) { return s.state == "connected" || s.state == "connecting"; });
}

TrayMenu build_tray_menu(Tray& tray, AppState& state) {
  const TrayTexts texts = tray.labels.copy();
  const bool connected = is_connected(state);
  return {{"show", texts[0]}, {"toggle", connected ? texts[2] : texts[1]}, {"quit", texts[3]}};
}

std::string_view tray_tooltip(std::string_view status_state) {
  // While connecting the tooltip stays plain, although the menu already offers to disconnect.
  return status_state == "connected" ? tray_tooltip_connected : tray_tooltip_plain;
}

std::optional<std::string> ensure_tray(Tray& tray, AppState& state, const TrayIconFactory& make) {
  if (tray.icon()) return std::nullopt;
  auto made = make(build_tray_menu(tray, state), tray_tooltip_plain);
  if (auto* error = std::get_if<std::string>(&made)) return *error;
  tray.set_icon(std::get<std::shared_ptr<TrayIcon>>(std::move(made)));
  return std::nullopt;
}

void refresh_tray(Tray& tray, AppState& state) {
  auto icon = tray.icon();
  if (!icon) return;
  const bool connected = is_connected(state);
  const TrayTexts texts = tray.labels.copy();
  TrayShown now{texts[0] + "|" + texts[1] + "|" + texts[2] + "|" + texts[3], connected};
  // Stored before the menu is built: a refresh that finds its pair already there leaves the
  // menu to the one that stored it.
  const bool changed = tray.shown.with([&](std::optional<TrayShown>& shown) {
    if (shown == now) return false;
    shown = std::move(now);
    return true;
  });
  if (changed) icon->set_menu(build_tray_menu(tray, state));
  const std::string state_text = state.status.with([](const Status& s) { return s.state; });
  icon->set_tooltip(std::string(tray_tooltip(state_text)));
}

void on_tray_menu_event(const AppHandle& app, std::string_view id, const std::function<void()>& quit) {
  if (id == "show") {
    app.shell->show_window();
  } else if (id == "toggle") {
    spawn_task(app.executor, tray_toggle_task(app));
  } else if (id == "quit") {
    quit();
  }
}

Task<> tray_toggle_task(AppHandle app) {
  if (is_connected(*app.state)) {
    co_await disconnect_core(app);
    co_return;
  }
  // Only "frozen" comes back without a status change, so only then does the user need the
  // window to see why nothing happened.
  CoreResult result = co_await connect_core(app);
  if (result && *result == "frozen") app.shell->show_window();
}

}  // namespace tuq

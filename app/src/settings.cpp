// Settings changes.
#include "settings.hpp"

#include <optional>

#include "tuq/text.hpp"

namespace tuq {

Settings normalize_settings(Settings settings) {
  if (settings.theme != "light" && settings.theme != "dark") settings.theme.clear();
  std::erase_if(settings.split_apps, [](const std::string& app) { return trim(app).empty(); });
  // Cut after the blanks are gone, so they take no places: 70 entries with 10 blank keep all 60
  // others.
  if (settings.split_apps.size() > split_apps_max) settings.split_apps.resize(split_apps_max);
  settings.mixed_port = mixed_port_floor(settings.mixed_port);
  return settings;
}

// Works on a copy, so a failed read leaves `current` as it was. Each patch key replaces the whole
// value: a new split_apps list is not appended to the old one.
std::variant<Settings, std::string> merge_settings(const Settings& current, const Json& patch) {
  Json merged = settings_to_value(current);
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) merged[key] = value;
  }
  auto read = settings_from_value(merged);
  if (auto* error = std::get_if<JsonReadError>(&read)) return "bad_settings: " + error->message;
  return normalize_settings(std::move(std::get<Settings>(read)));
}

Task<CoreResult> set_settings(const AppHandle& app, Json patch) {
  AppState& state = *app.state;
  struct Change {
    std::optional<std::string> error;
    Mode before = Mode::Proxy;
    Mode after = Mode::Proxy;
    std::string theme;
  };
  // Merging and storing share one hold of the lock, so two patches at once cannot overwrite each
  // other's keys. Saving and emitting wait until it is released, because they lock the state
  // again.
  Change change = state.persist.with([&](Persist& p) {
    Change c;
    c.before = p.settings.mode;
    auto merged = merge_settings(p.settings, patch);
    if (auto* error = std::get_if<std::string>(&merged)) {
      c.error = std::move(*error);
      return c;
    }
    p.settings = std::move(std::get<Settings>(merged));
    c.after = p.settings.mode;
    c.theme = p.settings.theme;
    return c;
  });
  if (change.error) co_return change.error;

  save_state(state);
  app.shell->apply_theme(change.theme);
  emit_state(app);

  const bool connected = state.status.with([](const Status& s) { return s.state == "connected"; });
  if (!connected) co_return std::nullopt;
  const bool mode_changed = change.before != change.after;
  // The key's presence is enough, even with an equal list. From Proxy to Proxy, split_apps is
  // stored without a reconnect; a mode change reconnects by itself.
  const bool tun_apps = change.before == Mode::Tun && change.after == Mode::Tun && patch.is_object() &&
                        patch.contains("split_apps");
  if (!mode_changed && !tun_apps) co_return std::nullopt;
  co_return co_await connect_core(app);
}

}  // namespace tuq

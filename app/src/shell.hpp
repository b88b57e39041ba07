#pragma once
// The one way native code reaches the desktop shell. The GTK side implements it; everything
// below it (state, engine, service clients, commands) stays free of GTK and runs headless in
// tests with RecordingShell.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/json.hpp"

namespace tuq {

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends an event to the page with its payload as compact JSON text (the bridge carries
  // texts). May be called from any thread; delivery failures are dropped.
  virtual void emit_text(std::string_view event, std::string_view payload_json) = 0;
  void emit(std::string_view event, const Json& payload) { emit_text(event, json_compact(payload)); }
  // Brings the tray menu and tooltip up to date with the current state.
  virtual void refresh_tray() = 0;
  // "" follows the system, "dark" or "light".
  virtual void apply_theme(std::string_view theme) = 0;
  virtual void show_window() = 0;
};

// Stands in for the shell until one is attached; does nothing.
class NullShell final : public Shell {
 public:
  void emit_text(std::string_view, std::string_view) override {}
  void refresh_tray() override {}
  void apply_theme(std::string_view) override {}
  void show_window() override {}
};

// Keeps every call in order, for tests. Thread-safe.
class RecordingShell final : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;  // compact JSON text
  };

  void emit_text(std::string_view event, std::string_view payload_json) override;
  void refresh_tray() override;
  void apply_theme(std::string_view theme) override;
  void show_window() override;

  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  // One entry per call: "emit <name>", "refresh_tray", "apply_theme <theme>", "show_window".
  std::vector<std::string> calls() const;
  int tray_refreshes() const;
  std::vector<std::string> themes() const;
  int windows_shown() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> calls_;
  std::vector<std::string> themes_;
  int tray_refreshes_ = 0;
  int windows_shown_ = 0;
};

}  // namespace tuq

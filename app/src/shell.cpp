/*
 * Records shell calls in memory so that tests can read them back. Each recording method updates
 * its own list or counter and the common call log under one lock, so the two agree. Readers return
 * copies, which later calls do not change.
 */
#include "shell.hpp"

namespace tuq {

void RecordingShell::emit_text(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), std::string(payload_json)});
  // The log entry leaves out the payload, which is kept only in events_.
  calls_.push_back("emit " + std::string(event));
}

void RecordingShell::refresh_tray() {
  std::lock_guard lock(mutex_);
  ++tray_refreshes_;
  calls_.emplace_back("refresh_tray");
}

void RecordingShell::apply_theme(std::string_view theme) {
  std::lock_guard lock(mutex_);
  themes_.emplace_back(theme);
  calls_.push_back("apply_theme " + std::string(theme));
}

void RecordingShell::show_window() {
  std::lock_guard lock(mutex_);
  ++windows_shown_;
  calls_.emplace_back("show_window");
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Matches the exact name and keeps the recorded order; no match gives an empty list.
std::vector<RecordingShell::Event> RecordingShell::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<std::string> RecordingShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int RecordingShell::tray_refreshes() const {
  std::lock_guard lock(mutex_);
  return tray_refreshes_;
}

std::vector<std::string> RecordingShell::themes() const {
  std::lock_guard lock(mutex_);
  return themes_;
}

int RecordingShell::windows_shown() const {
  std::lock_guard lock(mutex_);
  return windows_shown_;
}

// One lock covers all the resets, so no call can be recorded halfway and survive in only one
// place.
void RecordingShell::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  calls_.clear();
  themes_.clear();
  tray_refreshes_ = 0;
  windows_shown_ = 0;
}

}  // namespace tuq

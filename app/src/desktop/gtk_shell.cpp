// The native side's one way to the desktop: every call is carried to the main thread.
#include "desktop/desktop.hpp"

namespace tuq {

namespace {

gboolean run_job(gpointer data) {
  auto* job = static_cast<std::function<void()>*>(data);
  (*job)();
  return G_SOURCE_REMOVE;
}

void drop_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_main(std::function<void()> job) {
  // Idle sources of one priority run in the order they were added, so events keep their order.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), drop_job);
}

void GtkShell::emit_text(std::string_view event, std::string_view payload_json) {
  run_on_main([this, event = std::string(event), payload = std::string(payload_json)] {
    deliver_event(desktop_, event, payload);
  });
}

void GtkShell::refresh_tray() {
  if (desktop_.state) tuq::refresh_tray(*desktop_.tray, *desktop_.state);
}

void GtkShell::apply_theme(std::string_view theme) {
  run_on_main([this, theme = std::string(theme)] { set_window_theme(desktop_, theme); });
}

void GtkShell::show_window() {
  run_on_main([this] { show_main_window(desktop_); });
}

void GtkShell::exit_app() {
  run_on_main([this] { g_application_quit(G_APPLICATION(desktop_.application)); });
}

}  // namespace tuq

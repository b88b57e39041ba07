// Ways the desktop asks the client to end besides Quit: SIGTERM, SIGINT and SIGHUP (kill,
// systemctl, a closed terminal, a lost session bus) and the session's end. Each runs the same
// quit as the menu's Quit, so the system proxy is restored before the process ends.
#include <glib-unix.h>
#include <utility>
#include <signal.h>

#include "desktop/desktop.hpp"

namespace tuq {

namespace {

void request_exit(Desktop& desktop) {
  // Later requests find the quit already running; it ends the process once the core is down.
  if (std::exchange(desktop.exit_requested, true)) return;
  desktop.commands.quit();
}

gboolean on_exit_signal(gpointer data) {
  request_exit(*static_cast<Desktop*>(data));
  return G_SOURCE_CONTINUE;  // stays installed: a second signal must not kill the process
}

void on_query_end(GtkApplication*, gpointer data) { request_exit(*static_cast<Desktop*>(data)); }

}  // namespace

void watch_exit_requests(Desktop& desktop) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal_number, on_exit_signal, &desktop);
  g_signal_connect(desktop.application, "query-end", G_CALLBACK(on_query_end), &desktop);
}

}  // namespace tuq

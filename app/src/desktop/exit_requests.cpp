// Ways the desktop asks the client to end besides Quit: SIGTERM, SIGINT and SIGHUP (kill,
// systemctl, a closed terminal, a lost session bus) and the session's end. Each ends with the
// same shutdown as a Quit, so the system proxy is restored before the process ends. A lost X
// display cannot wait for the main loop, so it shuts the core down on the spot.
#include <glib-unix.h>
#include <signal.h>

#include <cstdlib>
#include <future>
#include <utility>

#include "core.hpp"

#include "desktop/desktop.hpp"

// Last: Xlib's macros (Status, Bool, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace tuq {

namespace {

void request_exit(Desktop& desktop) {
  if (std::exchange(desktop.exit_requested, true)) return;
  // The loop ends first and main's final shutdown_core then restores the proxy and ends the
  // core before the process exits with 0, as after a Quit. Signals arriving meanwhile find no
  // loop to run them and cannot cut that short.
  desktop.shell->exit_app();
}

gboolean on_exit_signal(gpointer data) {
  request_exit(*static_cast<Desktop*>(data));
  return G_SOURCE_CONTINUE;  // stays installed: a second signal must not kill the process
}

void on_query_end(GtkApplication*, gpointer data) { request_exit(*static_cast<Desktop*>(data)); }

Desktop* display_owner = nullptr;

// Xlib ends the process when this returns; GDK's own handler would end it without restoring
// the proxy.
int on_display_lost(Display*) {
  if (display_owner) block_on_shutdown(*display_owner);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void block_on_shutdown(Desktop& desktop) {
  if (!desktop.state) return;
  std::promise<void> done;
  auto finished = done.get_future();
  auto run = [](AppHandle app, std::promise<void>* done) -> Task<> {
    co_await shutdown_core(app);
    done->set_value();
  };
  spawn_task(desktop.app.executor, run(desktop.app, &done));
  finished.wait();
}

void watch_exit_requests(Desktop& desktop) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal_number, on_exit_signal, &desktop);
  g_signal_connect(desktop.application, "query-end", G_CALLBACK(on_query_end), &desktop);
  if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display)) {
    display_owner = &desktop;
    XSetIOErrorHandler(on_display_lost);
  }
}

}  // namespace tuq

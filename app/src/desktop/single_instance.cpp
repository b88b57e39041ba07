// Single instance: the GtkApplication owns the identifier on the session bus. The first start
// sets up; a second start's arguments are forwarded here and the second process ends.
#include <cstdio>
#include <cstdlib>

#include "desktop/desktop.hpp"

namespace tuq {

namespace {

void on_startup(GApplication*, gpointer data) { create_main_window(*static_cast<Desktop*>(data)); }

int on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  if (!desktop.set_up) {
    desktop.set_up = true;
    if (auto error = setup_app(desktop)) {
      std::fprintf(stderr, "Failed to setup app: %s\n", error->c_str());
      std::fflush(nullptr);
      std::_Exit(1);
    }
    // The window is only hidden, never closed: the application lives until a quit.
    g_application_hold(application);
    return 0;
  }
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  Args args(argv, argv + argc);
  g_strfreev(argv);
  on_second_instance(desktop.app, args);
  return 0;
}

}  // namespace

GtkApplication* create_application(Desktop& desktop) {
  const std::string& id = desktop.context->identifier;
  if (!g_application_id_is_valid(id.c_str())) return nullptr;
  GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  if (!application) return nullptr;
  // The session manager then tells us when the session ends ("query-end").
  g_object_set(application, "register-session", TRUE, nullptr);
  g_signal_connect(application, "startup", G_CALLBACK(on_startup), &desktop);
  g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &desktop);
  return application;
}

}  // namespace tuq

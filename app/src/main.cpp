// The executable: the TUN helper when asked for, otherwise the desktop client.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "core.hpp"
#include "helper.hpp"
#include "main.hpp"
#include "desktop/desktop.hpp"
#include "platform/file_modes.hpp"
#include "platform/sysproxy_gsettings.hpp"
#include "tuq/process_limits.hpp"

namespace {

using tuq::AppContext;

[[noreturn]] void die(const char* message, int code = 1) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(nullptr);
  std::_Exit(code);
}

struct ContextJob {
  std::variant<AppContext, std::string> result = std::string("not built");
};

void* build_context(void* data) {
  static_cast<ContextJob*>(data)->result = tuq::build_app_context();
  return nullptr;
}

// The context is built on a thread of its own with a stack of 8 MiB.
AppContext context_on_big_stack() {
  pthread_attr_t attr;
  pthread_t thread;
  ContextJob job;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8 * 1024 * 1024) != 0 ||
      pthread_create(&thread, &attr, build_context, &job) != 0) {
    die("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (auto* error = std::get_if<std::string>(&job.result)) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n", error->c_str());
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::get<AppContext>(std::move(job.result));
}

}  // namespace

int main(int argc, char** argv) {
  tuq::Args args(argv, argv + argc);
  // Before anything of the desktop: the helper runs elevated and without a session.
  if (auto helper = tuq::tun_helper_args(args)) return tuq::run_tun_helper(*helper);
  // Before any thread, WebKit's processes included, can make a file.
  tuq::make_new_files_private();
  // Each probe of a latency test holds a socket: a desktop session's soft limit of 1,024 is
  // too few for a long list.
  tuq::raise_open_file_limit();
  // Before GTK can make the settings backend on this thread.
  tuq::prepare_system_proxy();

  static tuq::Desktop desktop;
  desktop.args = args;
  desktop.minimized = tuq::has_arg(args, "--minimized");
  // WebDriver may take over the view only when a test asks for it.
  const char* automation = std::getenv("TUQ_AUTOMATION");
  desktop.automation = automation && std::string_view(automation) == "1";

  // Managed state that lives for the whole process: the tray's texts and menu key (made with
  // the desktop record) and the update handed between the update commands.
  desktop.pending = std::make_shared<tuq::Pending>();

  static const AppContext context = context_on_big_stack();
  desktop.context = &context;
  tuq::notifications_init(context.window.title);

  desktop.runtime = std::make_unique<tuq::Runtime>();
  desktop.shell = std::make_shared<tuq::GtkShell>(desktop);
  desktop.application = tuq::create_application(desktop);
  if (!desktop.application) die("failed to start Tuq VPN");

  const int status = g_application_run(G_APPLICATION(desktop.application), argc, argv);

  // The exit event: the core is shut down once more (a quit did it already) before the end.
  tuq::block_on_shutdown(desktop);
  desktop.runtime->shutdown();
  if (desktop.restart) {
    // Gives the name on the bus back before the new process asks for it.
    g_object_unref(desktop.application);
    tuq::exec_self(desktop.args);
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

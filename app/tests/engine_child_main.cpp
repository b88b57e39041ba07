// Child of the crash tests, a client reduced to its engine.
//   connect <data> <cores> <mixed_port>: sets the user's proxy to 10.0.0.5:3128 ("intranet"),
//     connects through the one test server, writes "connected <core pid>\n" and waits to be
//     killed.
//   recover <data> <cores>: runs the start-up repair and writes the proxy settings it leaves
//     as {"enable","host","port","bypass"}.
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <string>

#include "core.hpp"
#include "test_server.hpp"

using namespace tuq;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  auto state = load_app_state(argv[2], argv[3], {});
  auto proxy = gsettings_proxy_switcher();

  if (mode == "recover") {
    recover_system_proxy(*state, *proxy);
    auto current = proxy->get();
    auto* r = std::get_if<ProxyRecord>(&current);
    if (!r) return 3;
    Json out = {{"enable", r->enable}, {"host", r->host}, {"port", r->port}, {"bypass", r->bypass}};
    std::string text = json_compact(out) + "\n";
    return ::write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4;
  }
  if (mode != "connect" || argc < 5) return 2;

  Server server;
  server.id = "crash0000001";
  server.name = "Crash";
  server.config = test::test_server_config("Crash");
  state->servers.set({server});
  state->persist.with([&](Persist& p) { p.settings.mixed_port = static_cast<uint16_t>(std::stoi(argv[4])); });
  if (proxy->set({true, "10.0.0.5", 3128, "intranet"})) return 5;

  install_core(*state, proxy);
  Runtime rt(2);
  AppHandle app{state, std::make_shared<NullShell>(), rt.executor()};
  CoreResult result = asio::co_spawn(rt.executor(), connect_core(app), asio::use_future).get();
  if (result) {
    std::fprintf(stderr, "%s\n", result->c_str());
    return 6;
  }
  pid_t core_pid = asio::co_spawn(
                       rt.executor(),
                       [](AppState& s) -> Task<pid_t> {
                         auto guard = co_await s.core.lock.lock();
                         co_return locked_core_handle(s).xray->pid();
                       }(*state),
                       asio::use_future)
                       .get();
  std::string line = "connected " + std::to_string(core_pid) + "\n";
  if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 7;
  for (;;) ::pause();
}

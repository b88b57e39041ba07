// Child of the crash tests, a client reduced to its engine.
//   connect <data> <cores> <mixed_port>: sets the user's proxy to 10.0.0.5:3128 ("intranet"),
//     connects through the one test server, writes "connected <core pid>\n" and waits to be
//     killed.
//   recover <data> <cores>: runs the start-up repair and writes the proxy settings it leaves
//     as {"enable","host","port","bypass"}.
// Children of the latency tests at a limit of open files, "<soft>:<hard>" (a hard limit of
// "-" keeps the inherited one), set first thing as a session's would be:
//   ping <limits> <data> <cores> <count>: starts as the client does (the limit raised), runs a
//     latency test over `count` servers and writes "failed <n> soft <limit>\n", n being the
//     servers without a reading and the soft limit the one the test ran under.
//   probe <limits> <first port> <count> <core limit>: probes the `count` inbounds of a test
//     core from <first port> as a latency test does, admitted for a core with that limit,
//     and writes "failed <n> at_once <m>\n".
//   lanes: writes the number of transfer threads.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <string>

#include "core.hpp"
#include "ping.hpp"
#include "test_server.hpp"
#include "tuq/process_limits.hpp"

using namespace tuq;

namespace {

bool set_limits(const std::string& text) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  limit.rlim_cur = std::stoul(text.substr(0, colon));
  if (text.substr(colon + 1) != "-") limit.rlim_max = std::stoul(text.substr(colon + 1));
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool say(const std::string& line) {
  return ::write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

int run_ping(const std::string& data, const std::string& cores, size_t count) {
  raise_open_file_limit();
  auto state = load_app_state(data, cores, {});
  std::vector<Server> servers;
  for (size_t i = 0; i < count; ++i) {
    Server s;
    s.id = "fd" + std::to_string(100000 + i);
    s.name = s.id;
    s.protocol = "VLESS";
    s.config = test::test_server_config(s.id);
    servers.push_back(std::move(s));
  }
  state->servers.set(servers);
  Runtime rt;
  AppHandle app{state, std::make_shared<NullShell>(), rt.executor()};
  CoreResult result = asio::co_spawn(rt.executor(), ping_all(app), asio::use_future).get();
  if (result) {
    std::fprintf(stderr, "%s\n", result->c_str());
    return 6;
  }
  const PingMap pings = state->persist.copy().pings;
  size_t failed = 0;
  for (const auto& s : servers) {
    auto it = pings.find(s.id);
    if (it == pings.end() || it->second < 0) ++failed;
  }
  return say("failed " + std::to_string(failed) + " soft " + std::to_string(open_file_limit()) + "\n") ? 0 : 7;
}

int run_probes(uint16_t first, size_t count, uint64_t core_limit) {
  Runtime rt;
  auto executor = rt.executor();
  auto admission = ProbeAdmission::create(
      executor, probes_at_once(count, count, open_file_limit(), open_descriptors(), core_limit));
  std::vector<std::future<ProbeResult>> results;
  for (size_t i = 0; i < count; ++i) {
    results.push_back(asio::co_spawn(executor,
                                     ProbeAdmission::probe(admission, std::to_string(i), static_cast<uint16_t>(first + i)),
                                     asio::use_future));
  }
  size_t failed = 0;
  for (auto& r : results) failed += r.get().latency < 0 ? 1 : 0;
  return say("failed " + std::to_string(failed) + " at_once " + std::to_string(admission->at_once()) + "\n") ? 0 : 7;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "lanes") {
    return say(std::to_string(HttpClient::transfer_threads()) + "\n") ? 0 : 7;
  }
  if (argc == 6 && std::string(argv[1]) == "ping") {
    if (!set_limits(argv[2])) return 8;
    return run_ping(argv[3], argv[4], std::stoul(argv[5]));
  }
  if (argc == 6 && std::string(argv[1]) == "probe") {
    if (!set_limits(argv[2])) return 8;
    return run_probes(static_cast<uint16_t>(std::stoul(argv[3])), std::stoul(argv[4]), std::stoull(argv[5]));
  }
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

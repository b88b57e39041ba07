// The connection engine end to end on loopback: the stand-in core as xray, GNOME's proxy
// settings on the GSettings keyfile backend, the recording shell, and the same functions the
// page's commands call.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>

#include <gio/gio.h>

#include <atomic>
#include <future>
#include <thread>

#include "core.hpp"
#include "engine_util.hpp"
#include "http.hpp"

using namespace tuq;
using namespace tuq::test;
namespace fs = std::filesystem;

namespace {

// Before anything in this process touches GSettings (the backend is chosen once).
class KeyfileSettings : public ::testing::Environment {
 public:
  // Global environments are set up before the first test's SetUp, so the variable is in place when
  // the Engine fixture first asks for the GSettings switcher. The final 1 replaces a value
  // inherited from the shell that runs the tests.
  void SetUp() override { setenv("GSETTINGS_BACKEND", "keyfile", 1); }
};
::testing::Environment* const keyfile_settings = ::testing::AddGlobalTestEnvironment(new KeyfileSettings);

// The proxy a user had before connecting. Its host differs from the one in ours_at, so comparing
// records tells whose settings are active. The backup check in the first connect test and the
// recovery check in EngineCrash spell these values out as JSON text, so a change here has to be
// made there too.
const ProxyRecord user_proxy{true, "10.0.0.5", 3128, "intranet"};

// The record the system must hold while connected: the loopback address with the core's mixed port
// and the client's own bypass list.
ProxyRecord ours_at(uint16_t port) { return {true, "127.0.0.1", port, std::string(proxy_bypass_list)}; }

// A copy of the core handle's fields, taken under the core lock by Engine::core(), so a test can
// compare two moments without holding the lock. A pid of -1 means that no core process exists.
struct CoreView {
  uint16_t mixed = 0;
  uint16_t metrics = 0;
  pid_t pid = -1;
  bool proxy_set = false;
  uint64_t generation = 0;
};

// The field order matters: stats() fills this by position from the keys up, down, upTotal and
// downTotal.
struct Stats {
  uint64_t up, down, up_total, down_total;
};

// GET through a SOCKS5 proxy at 127.0.0.1:proxy_port to an IPv4 destination, with a plain
// blocking socket; returns the response body, or "" on any failure.
std::string socks5_get(uint16_t proxy_port, const std::string& ip, uint16_t port, const std::string& path) {
  // A hand-written client keeps the SOCKS5 check independent of the HTTP client that fetch() uses.
  // The steps are the greeting, the connect request, then an ordinary HTTP request over the same
  // socket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(proxy_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Each return after this point goes through done, so the descriptor is closed on failures as
  // well as on success.
  auto done = [fd](std::string out) {
    ::close(fd);
    return out;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return done("");
  // A short send counts as a failure instead of being continued, which is enough for these small
  // messages on a blocking socket. MSG_NOSIGNAL turns a closed peer into an error; without it
  // SIGPIPE could end the whole test process.
  auto send_all = [fd](const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  // TCP may deliver a reply in pieces, so this reads until n bytes are there. An early close or an
  // error gives an empty string, never a partial one, which lets callers detect failure by content
  // or length.
  auto recv_n = [fd](size_t n) {
    std::string got(n, '\0');
    size_t have = 0;
    while (have < n) {
      ssize_t r = ::recv(fd, got.data() + have, n - have, 0);
      if (r <= 0) return std::string();
      have += static_cast<size_t>(r);
    }
    return got;
  };
  // The greeting is version 5, one method offered, method 0 (no authentication); the proxy must
  // answer version 5, method 0. The explicit lengths are needed because both literals contain a
  // zero byte, where a plain string conversion would stop.
  if (!send_all(std::string("\x05\x01\x00", 3)) || recv_n(2) != std::string("\x05\x00", 2)) return done("");
  in_addr dest{};
  ::inet_pton(AF_INET, ip.c_str(), &dest);
  // Version 5, command 1 (connect), a reserved zero, address type 1 (IPv4). Four address bytes
  // follow, already in network order from inet_pton, then the port with its high byte first: 8080
  // is 0x1F90 and goes out as 0x1F, 0x90.
  std::string request("\x05\x01\x00\x01", 4);
  request.append(reinterpret_cast<const char*>(&dest), 4);
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  if (!send_all(request)) return done("");
  // A reply with an IPv4 address has 10 bytes: 4 of header, 4 of address and 2 of port. Its second
  // byte is the result code, where 0 means the tunnel is open.
  std::string reply = recv_n(10);
  if (reply.size() != 10 || reply[1] != 0) return done("");
  if (!send_all("GET " + path + " HTTP/1.1\r\nHost: " + ip + "\r\nConnection: close\r\n\r\n")) return done("");
  std::string response;
  char buf[4096];
  // The request asked for "Connection: close", so the end of the stream marks the end of the
  // response and no length header has to be read.
  for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<size_t>(r));
  // The blank line after the headers is four bytes long, hence the + 4. A response without one
  // counts as a failure.
  auto body = response.find("\r\n\r\n");
  return done(body == std::string::npos ? "" : response.substr(body + 4));
}

// A port per test, so tests running side by side do not all search from one place.
uint16_t port_base_for_test() {
  return test_port_base(10000, 6000);
}

class Engine : public ::testing::Test {
 public:
  void SetUp() override {
    install_fake_xray(cores);
    state = load_app_state(data, cores, {});
    // No server is selected in a new state, and a connect then takes the first of the list, which
    // is why tests expect Alpha's id without choosing it.
    state->servers.set({engine_server("aaaaaaaaaaaa", "Alpha"), engine_server("bbbbbbbbbbbb", "Beta")});
    const uint16_t base = free_run(port_base_for_test(), 4);
    state->persist.with([&](Persist& p) { p.settings.mixed_port = base; });
    proxy = std::make_shared<WatchedProxy>(gsettings_proxy_switcher());
    // The user's proxy has to be in the system before any connect, since that is the record the
    // engine backs up and must later put back.
    ASSERT_EQ(proxy->set(user_proxy), std::nullopt);
    install_core(*state, proxy);
    app = AppHandle{state, shell, rt.executor()};

    // The two sites answer with different letters and lengths (4000 and 9000 bytes), so a body
    // shows which site was reached and the byte counters show which outbound carried it.
    web.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4000, 'h'), "text/plain");
    });
    // Binding happens before the serving thread starts, so the port number is known to the test
    // and connections can already be addressed to it.
    web_port = web.bind_to_any_port("127.0.0.1");
    ASSERT_GT(web_port, 0);
    direct_web.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(9000, 'd'), "text/plain");
    });
    direct_port = direct_web.bind_to_any_port("127.0.0.2");
    ASSERT_GT(direct_port, 0);
    web_thread = serve_in_thread(web);
    direct_thread = serve_in_thread(direct_web);
  }

  void TearDown() override {
    // Runs first, while the runtime still works, so a test that ends connected leaves neither a
    // core process nor a changed system proxy for the next one.
    run_task(rt, shutdown_core(app));
    web.stop();
    direct_web.stop();
    // A failed assertion in SetUp returns before the threads exist, so each is checked before
    // joining. A thread that did start must be joined, as destroying a joinable std::thread ends
    // the process.
    if (web_thread.joinable()) web_thread.join();
    if (direct_thread.joinable()) direct_thread.join();
  }

  fs::path run() const { return data / "run"; }
  fs::path backup() const { return proxy_backup_path(data); }
  std::string log() const { return read_text(data / "app.log"); }
  Status status() { return state->status.copy(); }

  CoreView core() {
    // The state comes in as a parameter because a coroutine keeps its parameters in its own frame,
    // whereas captures would live only in the lambda object. Holding the lock while copying makes
    // all the fields belong to one moment.
    return run_task(rt, [](AppState& s) -> Task<CoreView> {
      auto guard = co_await s.core.lock.lock();
      CoreHandle& h = locked_core_handle(s);
      co_return CoreView{h.mixed, h.metrics, h.xray ? h.xray->pid() : -1, h.proxy_set, h.generation};
    }(*state));
  }

  // Gives the whole history of announced states in order, where status() gives just the current
  // one. Passing states such as "connecting" can be checked only here.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named("tuq://state")) out.push_back((*json_parse(e.payload))["status"]["state"]);
    return out;
  }

  std::vector<Stats> stats() {
    std::vector<Stats> out;
    for (const auto& e : shell->events_named("tuq://stats")) {
      Json j = *json_parse(e.payload);
      out.push_back({j["up"], j["down"], j["upTotal"], j["downTotal"]});
    }
    return out;
  }

  // The body, or "error: ..." when the request failed.
  std::string fetch(std::optional<std::string> via, const std::string& url) {
    // The proxy is an option of the client and not of the request, so each call makes a client of
    // its own.
    HttpOptions options;
    options.proxy = std::move(via);
    options.timeout = std::chrono::seconds(10);
    auto client = HttpClient::create(options);
    HttpRequest request;
    request.url = url;
    HttpResult result = run_task(rt, client->send(std::move(request)));
    if (auto* r = std::get_if<HttpResponse>(&result)) return r->body;
    // Tests rely on this prefix to tell a refused connection from a body.
    return "error: " + std::get<HttpError>(result).message;
  }

  // Bytes the core counted for one outbound tag.
  std::pair<uint64_t, uint64_t> counted(uint16_t metrics, const std::string& tag) {
    // Asks the core directly and so bypasses the engine, which lets a test compare the engine's
    // figures with their source. A failed request yields "error: ..." text, which does not parse
    // as JSON and therefore ends as {0, 0}, like a missing tag.
    std::string body = fetch(std::nullopt, "http://127.0.0.1:" + std::to_string(metrics) + "/debug/vars");
    auto doc = json_parse(body);
    if (!doc) return {0, 0};
    const Json* entry = json_pointer(*doc, "/stats/outbound/" + tag);
    if (!entry) return {0, 0};
    return {entry->value("uplink", uint64_t{0}), entry->value("downlink", uint64_t{0})};
  }

  std::string web_url() const { return "http://127.0.0.1:" + std::to_string(web_port) + "/hello"; }
  std::string direct_url() const { return "http://127.0.0.2:" + std::to_string(direct_port) + "/hello"; }

  size_t count_in_log(const std::string& text) const {
    std::string l = log();
    size_t n = 0;
    // Searching goes on one character after each hit. Tests compare the count with exactly 1 to
    // catch a line that is logged twice.
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }

  // Declared first, because data and cores are built from it and because members are destroyed in
  // reverse order, so the folder outlives everything that uses it.
  TempDir dir;
  fs::path data = dir / "data";
  fs::path cores = dir / "cores";
  // One thread on purpose: ARestartQueuedBehindADisconnectStartsNoCore depends on coroutines
  // starting in the order they were spawned.
  Runtime rt{1};
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<WatchedProxy> proxy;
  AppHandle app;
  httplib::Server web;
  httplib::Server direct_web;
  int web_port = 0;
  int direct_port = 0;
  std::thread web_thread;
  std::thread direct_thread;
};

}  // namespace

// ---- connect and disconnect in the proxy mode ----

TEST_F(Engine, ConnectRoutesThroughTheCoreAndDisconnectPutsTheUserProxyBack) {
  ASSERT_EQ(run_task(rt, cmd_connect(app)), std::nullopt);
  // The exact list is compared, so a missing state event fails the test just as an extra one does.
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connecting", "connected"}));
  const CoreView c = core();
  EXPECT_EQ(status().server_id, "aaaaaaaaaaaa");

  const std::string text = read_text(run() / "xray.json");
  auto doc = json_parse(text);
  ASSERT_TRUE(doc);
  // Printing the parsed document again must give the same text, which proves that the file is
  // written in the pretty form.
  EXPECT_EQ(text, json_pretty(*doc));
  EXPECT_EQ((*doc)["inbounds"][0]["port"], c.mixed);
  EXPECT_EQ((*doc)["metrics"]["listen"], "127.0.0.1:" + std::to_string(c.metrics));

  EXPECT_EQ(proxy->record(), ours_at(c.mixed));
  // Besides the user's four values, the backup holds the client's own port under "ours". With a
  // mixed port of 10000 the text ends in "ours":10000}.
  EXPECT_EQ(read_text(backup()), R"({"enable":true,"host":"10.0.0.5","port":3128,"bypass":"intranet","ours":)" +
                                     std::to_string(c.mixed) + "}");

  const std::string mixed = "127.0.0.1:" + std::to_string(c.mixed);
  // One port has to serve both kinds of client: the first request uses it as an HTTP proxy, the
  // next two as SOCKS5. The last goes to the direct site, whose bytes must stay out of the traffic
  // figures.
  EXPECT_EQ(fetch("http://" + mixed, web_url()), std::string(4000, 'h'));
  EXPECT_EQ(socks5_get(c.mixed, "127.0.0.1", static_cast<uint16_t>(web_port), "/hello"), std::string(4000, 'h'));
  EXPECT_EQ(socks5_get(c.mixed, "127.0.0.2", static_cast<uint16_t>(direct_port), "/hello"), std::string(9000, 'd'));

  // The figures are the proxy outbound's only; the direct one's bytes are not in them.
  ASSERT_GT(counted(c.metrics, "direct").second, 9000u);
  // Figures arrive with a periodic tick, so this waits for an event that matches the core's own
  // counters. Two bodies of 4000 bytes went through the proxy outbound, which together with their
  // headers makes more than 8000.
  ASSERT_TRUE(eventually([&] {
    auto [up, down] = counted(c.metrics, "proxy");
    auto s = stats();
    return up > 0 && down > 8000 && !s.empty() && s.back().up_total == up && s.back().down_total == down;
  }));
  // The first tick has no earlier reading to subtract, so the speed equals the total: 500 bytes
  // counted would be reported as up 500 and upTotal 500.
  auto first = stats().front();
  EXPECT_EQ(first.up, first.up_total);
  EXPECT_EQ(first.down, first.down_total);
  EXPECT_EQ(status().down_total, stats().back().down_total);

  ASSERT_EQ(run_task(rt, cmd_disconnect(app)), std::nullopt);
  EXPECT_EQ(proxy->record(), user_proxy);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(process_gone(c.pid));
  Status s = status();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_EQ(s.error, std::nullopt);
  // The server id outlives the disconnect, while the speeds return to zero.
  EXPECT_EQ(s.server_id, "aaaaaaaaaaaa");
  EXPECT_EQ(s.up_speed + s.down_speed, 0u);
  EXPECT_EQ(states().back(), "disconnected");
}

TEST_F(Engine, ConnectWhileConnectedStartsAgainWithAFreshBackup) {
  ASSERT_EQ(run_task(rt, cmd_connect(app)), std::nullopt);
  const CoreView first = core();
  ASSERT_EQ(run_task(rt, cmd_connect(app)), std::nullopt);
  const CoreView second = core();
  // A second connect must end the first core and start another, not keep the running one.
  EXPECT_NE(second.pid, first.pid);
  EXPECT_TRUE(process_gone(first.pid));
  EXPECT_EQ(proxy->record(), ours_at(second.mixed));
  // The user's proxy was put back in between and saved again.
  EXPECT_EQ(proxy_backup_from_text(read_text(backup()))->saved, user_proxy);
}

// The desktop's main loop runs beside the engine, as in the client: a GSettings object made or
// used off its own thread lets the keyfile backend reload its file there mid-write.
TEST_F(Engine, ManyRoundsWhileTheSettingsFileChangesAlwaysPutTheUserProxyBack) {
  // The keyfile backend stores its settings below XDG_CONFIG_HOME, so that variable has to be set
  // for this test.
  const fs::path keyfile = fs::path(std::getenv("XDG_CONFIG_HOME")) / "glib-2.0" / "settings" / "keyfile";
  ASSERT_TRUE(eventually([&] { return !read_text(keyfile).empty(); }));
  // Taken before any connect, while the file still describes the user's proxy; the writer thread
  // replays this text.
  const std::string users_file = read_text(keyfile);

  std::atomic<bool> done = false;
  // Only the driver thread adds to this list, and the test reads it after joining that thread, so
  // it needs no lock.
  std::vector<std::string> faults;
  auto expect_restored = [&](const std::string& when) {
    auto current = proxy->get();
    auto* r = std::get_if<ProxyRecord>(&current);
    if (!r || !(*r == user_proxy) || fs::exists(backup())) faults.push_back(when);
  };
  std::thread driver([&] {
    for (int round = 0; round < 40; ++round) {
      if (auto err = run_task(rt, cmd_connect(app))) faults.push_back("connect " + *err);
      if (auto err = run_task(rt, cmd_disconnect(app))) faults.push_back("disconnect " + *err);
      expect_restored("round " + std::to_string(round));
    }
    // Each burst starts 20 calls without waiting, even numbers connecting and odd ones
    // disconnecting. Their results depend on how they interleave and are ignored; the disconnect
    // after them brings a known end state that can be checked.
    for (int burst = 0; burst < 3; ++burst) {
      std::vector<std::future<CoreResult>> calls;
      for (int n = 0; n < 20; ++n)
        calls.push_back(asio::co_spawn(rt.executor(), n % 2 ? cmd_disconnect(app) : cmd_connect(app),
                                       asio::use_future));
      for (auto& c : calls) c.get();
      run_task(rt, cmd_disconnect(app));
      expect_restored("burst " + std::to_string(burst));
    }
    done = true;
  });
  // Another program rewriting the file (with the user's values) makes the backend reload it.
  std::thread writer([&] {
    for (int n = 0; !done; ++n) {
      // The changing number makes each version of the file different. Writing beside it and
      // renaming means a reader sees either the old file or the new one, never half of one.
      write_text(keyfile.string() + ".new", users_file + "\n# " + std::to_string(n) + "\n");
      fs::rename(keyfile.string() + ".new", keyfile);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The main thread runs the default GLib context without blocking and sleeps for a millisecond
  // when nothing was pending. It has to do this until the driver is finished; joining first would
  // leave the context unserved during the rounds.
  while (!done)
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  driver.join();
  writer.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_EQ(proxy->record(), user_proxy);
}

// ---- the supervisor ----

TEST_F(Engine, ACoreKilledFromOutsideComesBackOnTheSamePortCountingFromZero) {
  ASSERT_EQ(run_task(rt, cmd_connect(app)), std::nullopt);
  const CoreView before = core();
  // Kept to show that a restart by the supervisor continues the same connection and does not reset
  // its start time.
  const uint64_t since = status().since;
  ASSERT_EQ(fetch("http://127.0.0.1:" + std::to_string(before.mixed), web_url()), std::string(4000, 'h'));
  // The total must be above zero before the kill, otherwise the zero expected later would prove
  // nothing.
  ASSERT_TRUE(eventually([&] { return status().down_total > 0; }));

  const pid_t old_pid = read_pid_file(run() / "xray.pid");
  ASSERT_EQ(old_pid, before.pid);
  ::kill(old_pid, SIGKILL);
  // The second condition excludes the gap between the two processes, when the handle has no core
  // and the pid reads -1.
  ASSERT_TRUE(eventually([&] { return core().pid != old_pid && core().pid > 0; }));
  const CoreView after = core();
  EXPECT_EQ(after.mixed, before.mixed);
  EXPECT_EQ(read_pid_file(run() / "xray.pid"), after.pid);
  EXPECT_EQ(count_in_log("core down (xray exited: true, tun dead: false), restarts 0"), 1u);

  // Counting the events first makes the wait require one newer than this point, so an old event
  // cannot satisfy it.
  const size_t seen = stats().size();
  ASSERT_TRUE(eventually([&] { return stats().size() > seen && status().down_total == 0; }));
  EXPECT_EQ(stats().back().up_total, 0u);
  Status s = status();
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(s.since, since);
  EXPECT_EQ(proxy->record(), ours_at(before.mixed));
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(before.mixed), web_url()), std::string(4000, 'h'));
}

TEST_F(Engine, FourDeathsInAMinuteDropTheConnection) {
  // Set before the connect because a process receives its environment when it starts. It stays set
  // for the whole test, so the restarted cores die as well.
  ScopedEnv dies("FAKE_XRAY_DIE_AFTER_MS", "300");
  ASSERT_EQ(run_task(rt, cmd_connect(app)), std::nullopt);
  ASSERT_TRUE(eventually([&] { return status().error == "dropped"; }));
  // The counter in the log is the number of restarts before that death. Deaths logged with 0, 1
  // and 2 are each followed by a restart; the fourth, logged with 3, ends the connection.
  for (int n = 0; n <= 3; ++n) {
    EXPECT_EQ(count_in_log("core down (xray exited: true, tun dead: false), restarts " + std::to_string(n)), 1u)
        << n;
  }
  Status s = status();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_FALSE(s.blocked);
  EXPECT_EQ(proxy->record(), user_proxy);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(core().pid, -1);
}

TEST_F(Engine, WithTheKillSwitchADropKeepsTheProxyOnTheDeadPortUntilTheUserActs) {
  state->persist.with([](Persist& p) { p.settings.kill_switch = true; });
  // Held in an optional so that the variable can be removed in the middle of the test, before the
  // connect that has to succeed.
  std::optional<ScopedEnv> dies(std::in_place, "FAKE_XRAY_DIE_AFTER_MS", "300");
  ASSERT_EQ(run_task(rt, cmd_connect(app)), std::nullopt);
  // Read while connected, as the port is needed after the drop to check where the system proxy
  // still points.
  const uint16_t mixed = core().mixed;
  ASSERT_TRUE(eventually([&] { return status().error == "dropped"; }));
  Status s = status();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_TRUE(s.blocked);
  EXPECT_EQ(proxy->record(), ours_at(mixed));
  EXPECT_TRUE(fs::exists(backup()));
  EXPECT_EQ(core().pid, -1);
  // Nothing listens on the held port, so programs that follow the system proxy get an error
  // instead of going out directly. Finding the prefix at position 0 means that the request failed.
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(mixed), web_url()).rfind("error: ", 0), 0u);

  // A new connect ends the hold and routes again.
  dies.reset();
  ASSERT_EQ(run_task(rt, cmd_connect(app)), std::nullopt);
  s = status();
  EXPECT_EQ(s.state, "connected");
  EXPECT_FALSE(s.blocked);
  EXPECT_EQ(s.error, std::nullopt);
  // At this connect the system proxy was still the client's own dead port. Saving that as the
  // backup would lose the user's settings for good, so the earlier backup has to survive.
  EXPECT_EQ(proxy_backup_from_text(read_text(backup()))->saved, user_proxy);

  ASSERT_EQ(run_task(rt, cmd_disconnect(app)), std::nullopt);
  EXPECT_EQ(proxy->record(), user_proxy);
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(Engine, DisconnectEndsAKillSwitchHold) {
  state->persist.with([](Persist& p) { p.settings.kill_switch = true; });
  {
    ScopedEnv dies("FAKE_XRAY_DIE_AFTER_MS", "300");
    ASSERT_EQ(run_task(rt, cmd_connect(app)), std::nullopt);
    ASSERT_TRUE(eventually([&] { return status().blocked; }));
  }
  // The state already reads "disconnected" here, yet the call must still act: the hold has to end
  // and the user's proxy has to come back.
  ASSERT_EQ(run_task(rt, cmd_disconnect(app)), std::nullopt);
  Status s = status();
  EXPECT_FALSE(s.blocked);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(proxy->record(), user_proxy);
  EXPECT_FALSE(fs::exists(backup()));
}

// The parameter is the value given to FAKE_XRAY_METRICS.
class MetricsUnusable : public Engine, public ::testing::WithParamInterface<const char*> {};

TEST_P(MetricsUnusable, GivesNoFiguresNoEventAndNoLogLine) {
  ScopedEnv metrics("FAKE_XRAY_METRICS", GetParam());
  ASSERT_EQ(run_task(rt, cmd_connect(app)), std::nullopt);
  // Both baselines are taken after the connect, so its own events and log lines do not count.
  // Since the absence of something cannot be polled for, the test then sleeps for a fixed time.
  const size_t events = shell->events().size();
  const std::string log_before = log();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two ticks
  EXPECT_TRUE(stats().empty());
  EXPECT_EQ(shell->events().size(), events);
  EXPECT_EQ(log(), log_before);
  EXPECT_EQ(status().state, "connected");
}

// "off": nothing listens on the metrics port; "bad": the answer is not JSON.
INSTANTIATE_TEST_SUITE_P(Modes, MetricsUnusable, ::testing::Values("off", "bad"));

TEST_F(Engine, ATickWhoseConnectionEndedDuringTheMetricsRequestWritesNothing) {
  // The stand-in serves no metrics; this test answers on its port instead, and holds the first
  // request until the connection is gone.
  ScopedEnv off("FAKE_XRAY_METRICS", "off");
  ASSERT_EQ(run_task(rt, cmd_connect(app)), std::nullopt);
  const CoreView c = core();

  std::promise<void> arrived;
  std::promise<void> release;
  // The handler runs on a server thread and waits on this future; the test thread fulfils the
  // promise once the connection has ended.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> answered{0};
  httplib::Server metrics;
  metrics.Get("/debug/vars", [&](const httplib::Request&, httplib::Response& res) {
    // The count stays 0 until the first reply is ready, so this branch holds the first request.
    // Later requests must not enter it, because setting a promise twice throws.
    if (answered.load() == 0) {
      arrived.set_value();
      released.wait();
    }
    res.set_content(R"({"stats":{"outbound":{"proxy":{"uplink":500,"downlink":700}}}})", "application/json");
    answered.fetch_add(1);
  });
  ASSERT_TRUE(metrics.bind_to_port("127.0.0.1", c.metrics));
  std::thread server = serve_in_thread(metrics);

  arrived.get_future().wait();
  // The disconnect has to finish while the request is still held, since the release comes only
  // afterwards. A tick that kept the core lock during its request would stall the test here.
  run_task(rt, disconnect_core(app));
  release.set_value();
  ASSERT_TRUE(eventually([&] { return answered.load() == 1; }));
  // The tick now finds a new generation; give it the moment it needs to look.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(stats().empty());
  EXPECT_EQ(status().down_total, 0u);
  metrics.stop();
  server.join();
  // Still one answer, so no further tick asked for metrics after the disconnect.
  EXPECT_EQ(answered.load(), 1);
}

// The metrics port answers like a hostile server: a redirect to a listener that serves figures,
// or figures padded past any real metrics document. Neither may become traffic figures.
class MetricsHostile : public Engine, public ::testing::WithParamInterface<const char*> {};

TEST_P(MetricsHostile, GivesNoFigures) {
  ScopedEnv off("FAKE_XRAY_METRICS", "off");
  ASSERT_EQ(run_task(rt, cmd_connect(app)), std::nullopt);
  const std::string figures = R"({"stats":{"outbound":{"proxy":{"uplink":500,"downlink":700}}}})";
  // The document is valid JSON with usable figures behind 5 MiB of padding (5 << 20 is 5,242,880
  // characters), so its size is the only ground for refusing it.
  const std::string padded =
      R"({"pad":")" + std::string(5 << 20, 'x') + R"(","stats":{"outbound":{"proxy":{"uplink":500,"downlink":700}}}})";

  std::atomic<int> answered{0};
  httplib::Server elsewhere;
  // This listener serves figures that would be accepted, so following the redirect would show up
  // as a stats event.
  elsewhere.Get("/debug/vars", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(figures, "application/json");
  });
  const int elsewhere_port = elsewhere.bind_to_any_port("127.0.0.1");
  ASSERT_GT(elsewhere_port, 0);
  std::thread elsewhere_thread = serve_in_thread(elsewhere);

  httplib::Server metrics;
  const std::string mode = GetParam();
  metrics.Get("/debug/vars", [&](const httplib::Request&, httplib::Response& res) {
    if (mode == "redirect")
      res.set_redirect("http://127.0.0.1:" + std::to_string(elsewhere_port) + "/debug/vars", 302);
    else
      res.set_content(padded, "application/json");
    answered.fetch_add(1);
  });
  ASSERT_TRUE(metrics.bind_to_port("127.0.0.1", core().metrics));
  std::thread metrics_thread = serve_in_thread(metrics);

  // A refused answer leaves no event to wait for, so the handler's own counter shows that the
  // engine has been asking.
  ASSERT_TRUE(eventually([&] { return answered.load() >= 3; }));
  EXPECT_TRUE(stats().empty());
  EXPECT_EQ(status().down_total, 0u);
  metrics.stop();
  metrics_thread.join();
  elsewhere.stop();
  elsewhere_thread.join();
}

INSTANTIATE_TEST_SUITE_P(Answers, MetricsHostile, ::testing::Values("redirect", "oversized"));

// ---- errors of connect ----

struct ErrorCase {
  const char* name;
  // Prepares the failure before the connect. Variables go into the vector, which belongs to the
  // test body, so they stay set until the connect has returned.
  void (*arrange)(Engine&, std::vector<std::unique_ptr<ScopedEnv>>&);
  std::string error;
  // For messages that end in text which is not fixed; only the beginning is compared then.
  bool prefix_only = false;
};

class ConnectErrors : public Engine, public ::testing::WithParamInterface<ErrorCase> {};

struct ErrorArrangements {
  static void no_server(Engine& e, std::vector<std::unique_ptr<ScopedEnv>>&) { e.state->servers.set({}); }
  static void core_missing(Engine& e, std::vector<std::unique_ptr<ScopedEnv>>&) { fs::remove(e.cores / "xray"); }
  static void exits(Engine&, std::vector<std::unique_ptr<ScopedEnv>>& env) {
    // The exit code reappears in the expected error, "core_exited:23".
    env.push_back(std::make_unique<ScopedEnv>("FAKE_XRAY_EXIT_CODE", "23"));
  }
  static void never_listens(Engine&, std::vector<std::unique_ptr<ScopedEnv>>& env) {
    // The delay of 60 seconds is longer than the engine waits for the port, so the connect gives
    // up with "core_timeout" while the process is still alive and has to be ended.
    env.push_back(std::make_unique<ScopedEnv>("FAKE_XRAY_LISTEN_DELAY_MS", "60000"));
  }
  static void proxy_refused(Engine& e, std::vector<std::unique_ptr<ScopedEnv>>&) {
    e.proxy->fail_set("the proxy settings are not writable");
  }
  static void backup_unwritable(Engine& e, std::vector<std::unique_ptr<ScopedEnv>>&) {
    // Once the core runs and the backup is about to be written, a folder takes its name: the
    // rename onto it fails (a folder in the temporary file's place would only be put aside).
    e.proxy->on_get([backup = e.backup()] { fs::create_directories(backup / "kept"); });
  }
  static void no_outbounds(Engine& e, std::vector<std::unique_ptr<ScopedEnv>>&) {
    Server s;
    s.id = "cccccccccccc";
    // The configuration parses as JSON and lacks only its outbounds, so the failure comes from
    // building the core's configuration.
    s.config = *json_parse(R"({"remarks":"x","inbounds":[]})");
    e.state->servers.set({s});
  }
};

TEST_P(ConnectErrors, ReachTheCallerAndTheStatusAndLeaveNothingBehind) {
  const auto& c = GetParam();
  std::vector<std::unique_ptr<ScopedEnv>> env;
  c.arrange(*this, env);
  CoreResult result = run_task(rt, cmd_connect(app));
  // A CoreResult holds the error text, and an empty one means success, so this asserts that the
  // connect failed.
  ASSERT_TRUE(result);
  if (c.prefix_only) {
    EXPECT_EQ(result->rfind(c.error, 0), 0u) << *result;
  } else {
    EXPECT_EQ(*result, c.error);
  }
  Status s = status();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_EQ(s.error, *result);
  EXPECT_EQ(count_in_log("connect failed: " + *result), 1u);
  // Only the two ends are compared, because the cases fail at different stages and may announce
  // different numbers of states in between.
  EXPECT_EQ(states().front(), "connecting");
  EXPECT_EQ(states().back(), "disconnected");

  EXPECT_EQ(core().pid, -1);
  EXPECT_FALSE(core().proxy_set);
  // The pid file exists only in cases where a core was started. It may stay behind, but the
  // process it names must be gone.
  if (fs::exists(run() / "xray.pid")) {
    EXPECT_TRUE(process_gone(read_pid_file(run() / "xray.pid")));
  }
  EXPECT_FALSE(fs::is_regular_file(backup()));  // no backup file (one case plants a folder there)
  EXPECT_FALSE(fs::exists(backup().parent_path() / "proxy_backup.tmp"));
  EXPECT_EQ(proxy->record(), user_proxy);
}

// The function at the end names each case after its ErrorCase, so a failure reads as ConnectErrors
// with "core_missing" and not with an index.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectErrors,
    ::testing::Values(ErrorCase{"no_server", &ErrorArrangements::no_server, "no_server"},
                      ErrorCase{"core_missing", &ErrorArrangements::core_missing, "core_missing"},
                      ErrorCase{"core_exited", &ErrorArrangements::exits, "core_exited:23"},
                      ErrorCase{"core_timeout", &ErrorArrangements::never_listens, "core_timeout"},
                      ErrorCase{"sysproxy_set", &ErrorArrangements::proxy_refused,
                                "sysproxy: the proxy settings are not writable"},
                      ErrorCase{"sysproxy_backup", &ErrorArrangements::backup_unwritable,
                                "sysproxy: cannot save the current proxy settings: ", true},
                      ErrorCase{"config", &ErrorArrangements::no_outbounds, "config has no outbounds"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Engine, AFailedCoreStartLogsTheTailOfItsLog) {
  ScopedEnv exits("FAKE_XRAY_EXIT_CODE", "23");
  ASSERT_EQ(run_task(rt, cmd_connect(app)), "core_exited:23");
  // The reason and the core's own last output must stand together in app.log, the output starting
  // on the line after the reason.
  EXPECT_NE(log().find("xray failed: core_exited:23\nfake-xray: exiting with code 23"), std::string::npos) << log();
}

TEST_F(Engine, AFrozenClientChangesNothing) {
  state->frozen = true;
  // The whole status is compared afterwards, so even an error text left by the refused connect
  // would fail the test.
  const Status before = status();
  EXPECT_EQ(run_task(rt, cmd_connect(app)), "frozen");
  EXPECT_EQ(status(), before);
  EXPECT_TRUE(shell->events().empty());
  EXPECT_EQ(count_in_log("connect failed"), 0u);
  EXPECT_FALSE(fs::exists(run() / "xray.json"));
  EXPECT_EQ(proxy->record(), user_proxy);
}

// ---- select_server and restarts ----

TEST_F(Engine, SelectingAServerWhileConnectedRestartsOnTheSamePortWithoutTouchingTheProxy) {
  ASSERT_EQ(run_task(rt, cmd_connect(app)), std::nullopt);
  const CoreView before = core();
  // The number of writes is compared as well as the record: putting the user's proxy back and
  // setting ours again would leave the same record but raise this count.
  const int sets = proxy->sets();
  const std::string saved = read_text(backup());

  ASSERT_EQ(run_task(rt, cmd_select_server(app, "bbbbbbbbbbbb")), std::nullopt);
  const CoreView after = core();
  EXPECT_NE(after.pid, before.pid);
  EXPECT_TRUE(process_gone(before.pid));
  EXPECT_EQ(after.mixed, before.mixed);
  EXPECT_TRUE(after.proxy_set);
  EXPECT_EQ(proxy->sets(), sets);
  EXPECT_EQ(proxy->record(), ours_at(before.mixed));
  EXPECT_EQ(read_text(backup()), saved);

  Status s = status();
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(s.server_id, "bbbbbbbbbbbb");
  EXPECT_EQ(s.up_total + s.down_total, 0u);
  EXPECT_EQ(state->persist.copy().selected, "bbbbbbbbbbbb");
  // The choice has to reach the file on disk and not just the state in memory.
  EXPECT_NE(read_text(data / "state.json").find("\"selected\": \"bbbbbbbbbbbb\""), std::string::npos);
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(after.mixed), web_url()), std::string(4000, 'h'));
}

TEST_F(Engine, SelectingWhileDisconnectedSavesAndStartsNothing) {
  // An unknown id is refused before anything changes, so there is neither an event nor a stored
  // selection.
  EXPECT_EQ(run_task(rt, cmd_select_server(app, "nope")), "no_server");
  EXPECT_TRUE(shell->events().empty());
  EXPECT_EQ(state->persist.copy().selected, std::nullopt);

  EXPECT_EQ(run_task(rt, cmd_select_server(app, "bbbbbbbbbbbb")), std::nullopt);
  EXPECT_EQ(state->persist.copy().selected, "bbbbbbbbbbbb");
  EXPECT_EQ(shell->events_named("tuq://state").size(), 1u);
  EXPECT_EQ(core().pid, -1);
  EXPECT_FALSE(fs::exists(run() / "xray.json"));
}

TEST_F(Engine, ARestartQueuedBehindADisconnectStartsNoCore) {
  ASSERT_EQ(run_task(rt, cmd_connect(app)), std::nullopt);
  const pid_t pid = core().pid;
  // The test takes the core lock itself so that both calls have to queue behind it. A tick may
  // hold the lock for a moment, hence the repeated try_lock.
  std::optional<AsyncMutex::Guard> held;
  ASSERT_TRUE(eventually([&] { return (held = state->core.lock.try_lock()).has_value(); }));
  // One runtime thread: the disconnect queues first, then the restart, which sees "connected".
  auto disconnected = asio::co_spawn(rt.executor(), disconnect_core(app), asio::use_future);
  auto restarted = asio::co_spawn(rt.executor(), restart_core(app), asio::use_future);
  // An empty task on the single runtime thread: once it has returned, the two coroutines spawned
  // before it have run as far as their first wait, so both are in the queue when the lock is
  // released.
  run_task(rt, []() -> Task<> { co_return; }());
  held->unlock();
  disconnected.get();
  EXPECT_EQ(restarted.get(), std::nullopt);

  Status s = status();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(core().pid, -1);
  EXPECT_TRUE(process_gone(pid));
  // A new core would have written its own pid into this file, so finding the old one proves that
  // none was started.
  EXPECT_EQ(read_pid_file(run() / "xray.pid"), pid);
}

TEST_F(Engine, ARestartDuringAConnectDoesNothing) {
  // Set by hand with no connect running, which isolates the check that restart_core makes on the
  // state.
  state->status.with([](Status& s) { s.state = "connecting"; });
  EXPECT_EQ(run_task(rt, restart_core(app)), std::nullopt);
  EXPECT_EQ(core().pid, -1);
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(Engine, ShutdownTwiceIsHarmless) {
  ASSERT_EQ(run_task(rt, cmd_connect(app)), std::nullopt);
  const pid_t pid = core().pid;
  const size_t events = shell->events().size();
  run_task(rt, shutdown_core(app));
  // The second call finds no core and no backup and must change nothing. TearDown adds a third
  // one.
  run_task(rt, shutdown_core(app));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(proxy->record(), user_proxy);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(shell->events().size(), events);
  EXPECT_EQ(status().state, "connected");  // no status change at exit
}

// ---- the client killed while connected ----

namespace {

// Runs the engine child with the arguments and returns what it writes up to the first line
// feed, leaving it running.
std::string start_child(std::optional<ChildProcess>& child, std::vector<std::string> args) {
  // The child writes to one end and this function reads the other. O_CLOEXEC keeps the raw
  // descriptors out of the started program, and the parent closes its own write end after the
  // spawn so that a child that dies early ends the read instead of blocking it.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ChildSpec spec;
  spec.exe = TUQ_ENGINE_CHILD_EXE;
  spec.args = std::move(args);
  spec.stdout_fd = out[1];
  auto started = ChildProcess::spawn(spec);
  ::close(out[1]);
  if (!std::holds_alternative<ChildProcess>(started)) throw std::runtime_error("spawn");
  // The process is handed to the caller's optional, which decides how long it is kept. A failed
  // pipe or spawn throws instead of returning an empty line.
  child.emplace(std::move(std::get<ChildProcess>(started)));
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  return line;
}

}  // namespace

TEST(EngineCrash, AKilledClientLeavesNoCoreAndTheNextStartRestoresTheProxy) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path cores = dir / "cores";
  install_fake_xray(cores);
  const uint16_t mixed = free_run(port_base_for_test(), 4);

  std::optional<ChildProcess> client;
  std::string line = start_child(client, {"connect", data.string(), cores.string(), std::to_string(mixed)});
  ASSERT_EQ(line.rfind("connected ", 0), 0u) << line;
  // The child reports "connected " followed by the core's pid. The prefix is 10 characters long,
  // so the number starts at index 10.
  const pid_t core_pid = static_cast<pid_t>(std::stol(line.substr(10)));
  ASSERT_FALSE(process_gone(core_pid));
  ASSERT_TRUE(fs::exists(proxy_backup_path(data)));

  ::kill(client->pid(), SIGKILL);
  // SIGKILL gives the client no chance to clean up. The core must still end, while the backup file
  // stays as the record from which the next start can restore the proxy.
  ASSERT_TRUE(eventually([&] { return client->exited(); }));
  EXPECT_TRUE(eventually([&] { return process_gone(core_pid); }));
  EXPECT_TRUE(fs::exists(proxy_backup_path(data)));

  std::optional<ChildProcess> next;
  // A second process on the same data folder plays the next start. It prints the proxy record
  // after recovery, which must be the user's, and then removes both the backup and the pid file.
  line = start_child(next, {"recover", data.string(), cores.string()});
  EXPECT_EQ(line, R"({"enable":true,"host":"10.0.0.5","port":3128,"bypass":"intranet"})");
  ASSERT_TRUE(eventually([&] { return next->exited(); }));
  EXPECT_EQ(next->exit_code(), 0);
  EXPECT_FALSE(fs::exists(proxy_backup_path(data)));
  EXPECT_FALSE(fs::exists(data / "run" / "xray.pid"));
}

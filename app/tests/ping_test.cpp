// The latency test end to end on loopback: the stand-in core serves the test configuration and
// sends each server's probes to an HTTPS server of its own that plays the check endpoint, under
// the build's check host name with a leaf of the test CA.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "engine_util.hpp"
#include "ping.hpp"
#include "tuq/build_settings.hpp"
#include "tuq/hosts.hpp"
#include "tuq/process_limits.hpp"
#include "tuq/xcfg.hpp"
#include "update_util.hpp"

using namespace tuq;
using namespace tuq::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A leaf for the check host, signed by the process-wide test CA (already in SSL_CERT_FILE).
class CheckHostCert {
 public:
  static const CheckHostCert& get() {
    static const CheckHostCert cert;
    return cert;
  }
  std::string cert() const { return (dir_ / "check.pem").string(); }
  std::string key() const { return (dir_ / "check.key").string(); }

 private:
  CheckHostCert() {
    const fs::path ca = fs::path(LocalCa::get().cert()).parent_path();
    write_text(dir_ / "leaf.ext",
               "subjectAltName=DNS:" + build_service_hosts().check + "\nbasicConstraints=CA:FALSE\n");
    run_shell(dir_.path(), "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                           "-keyout check.key -out check.csr -subj '/CN=check'");
    run_shell(dir_.path(), "openssl x509 -req -in check.csr -CA '" + (ca / "ca.pem").string() +
                               "' -CAkey '" + (ca / "ca.key").string() +
                               "' -CAcreateserial -out check.pem -days 2 -extfile leaf.ext");
  }
  TempDir dir_;
};

// How one check endpoint answers its n-th request (from 0): a status after a delay.
struct Answer {
  int status = 204;
  std::chrono::milliseconds delay{0};
};

class CheckEndpoint {
 public:
  // With `workers`, a worker for each of that many connections at once, an accept queue for
  // all of them, and a connection kept for a probe's second request.
  explicit CheckEndpoint(std::vector<Answer> answers, size_t workers = 0)
      : server_(CheckHostCert::get().cert().c_str(), CheckHostCert::get().key().c_str()),
        answers_(std::move(answers)) {
    server_.set_keep_alive_max_count(workers ? 2 : 1);
    if (workers) {
      server_.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
      server_.set_socket_options([this](int fd) {
        httplib::default_socket_options(fd);
        listener_ = fd;
      });
    }
    server_.Get("/generate_204", [this](const httplib::Request&, httplib::Response& res) {
      const size_t n = requests_++;
      const Answer a = answers_.empty() ? Answer{} : answers_[std::min(n, answers_.size() - 1)];
      std::this_thread::sleep_for(a.delay);
      res.status = a.status;
      if (a.status == 200) res.set_content("ok", "text/plain");
      // Back to this endpoint, whose next answer is a success: followed, it would count.
      if (a.status == 301) res.set_header("Location", "/generate_204");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (listener_ >= 0) ::listen(listener_, 4096);  // the library's queue of 5 drops connections
    thread_ = serve_in_thread(server_);
  }
  ~CheckEndpoint() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  size_t requests() const { return requests_; }

 private:
  httplib::SSLServer server_;
  std::vector<Answer> answers_;
  std::atomic<size_t> requests_{0};
  int port_ = 0;
  int listener_ = -1;
  std::thread thread_;
};

Server test_server(const std::string& id, Json config) {
  Server s;
  s.id = id;
  s.name = id;
  s.protocol = "VLESS";
  s.config = std::move(config);
  return s;
}

Json placeholder_config() {
  return *json_parse(R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[
    {"address":"0.0.0.0","port":1,"users":[{"id":"00000000-0000-0000-0000-000000000000"}]}]}}]})");
}

Json untagged_config() {
  Json c = test_server_config("untagged");
  c["outbounds"][0].erase("tag");
  return c;
}

// A port with nothing listening: the core's dial is refused.
uint16_t closed_port() { return free_run(test_port_base(25000, 1000), 1); }

class PingTest : public ::testing::Test {
 public:
  PingTest() {
    CheckHostCert::get();
    install_fake_xray(cores);
    state = std::make_shared<AppState>(data, cores, HttpClient::create(), Persist{},
                                       std::vector<Server>{}, std::nullopt);
    app = AppHandle{state, shell, rt.executor()};
  }

  // Routes the probes of server position i (outbound "s<i>.proxy") to `port`.
  void route(size_t position, uint16_t port) {
    if (!redirects_.empty()) redirects_ += ",";
    redirects_ += "s" + std::to_string(position) + ".proxy@" + build_service_hosts().check +
                  ":443=127.0.0.1:" + std::to_string(port);
    redirect_env_.emplace("FAKE_XRAY_REDIRECT", redirects_);
  }

  CoreResult ping() { return run_task(rt, ping_all(app)); }

  // Every "tuq://state" snapshot sent so far.
  std::vector<Json> snapshots() const {
    std::vector<Json> out;
    for (const auto& e : shell->events_named("tuq://state")) out.push_back(*json_parse(e.payload));
    return out;
  }
  static std::vector<bool> pinging_flags(const std::vector<Json>& snaps) {
    std::vector<bool> out;
    for (const auto& s : snaps) out.push_back(s["status"]["pinging"].get<bool>());
    return out;
  }

  PingMap pings() { return state->persist.copy().pings; }
  std::string ping_log() const { return read_text(data / "run" / "ping.log"); }

  TempDir dir;
  fs::path data = dir / "data";
  fs::path cores = dir / "cores";
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<AppState> state;
  std::optional<ScopedEnv> redirect_env_;
  std::string redirects_;
  Runtime rt{4};
  AppHandle app;
};

}  // namespace

TEST(Latency, WholeMillisecondsWithinOneTo60000) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    int32_t ms;
  } cases[] = {
      {0ns, 1},          {999'999ns, 1},        {1ms, 1},       {2ms - 1ns, 1},
      {120'700'000ns, 120}, {60'000ms, 60'000}, {60'001ms, 60'000}, {std::chrono::hours(30), 60'000},
      {-5ms, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(latency_ms(c.elapsed), c.ms) << c.elapsed.count();
}

TEST(Latency, CheckUrlIsHttpsOnTheCheckHost) {
  EXPECT_EQ(check_url("check.example.net"), "https://check.example.net/generate_204");
}

TEST_F(PingTest, EachServerGetsItsOwnResultInPairOrder) {
  // (id, answers of its endpoint, what is stored): the smaller of two successes, a success
  // kept after a failed second attempt, -1 once the first attempt failed.
  struct Case {
    std::string id;
    std::vector<Answer> answers;
    int32_t low;   // stored latency at least
    int32_t high;  // and below (-1: exactly -1)
  };
  const std::vector<Case> cases = {
      {"slow-then-fast", {{204, 400ms}, {204, 0ms}}, 1, 400},
      {"ok-200", {{200, 0ms}}, 1, 7000},
      {"success-then-fail", {{204, 120ms}, {500, 0ms}}, 120, 7000},
      {"moved", {{301, 0ms}, {204, 0ms}}, -1, -1},
      {"missing", {{404, 0ms}}, -1, -1},
      {"fails-first", {{503, 0ms}, {204, 0ms}}, -1, -1},
      {"fast-after-slow", {{204, 0ms}}, 1, 7000},
  };
  std::vector<std::unique_ptr<CheckEndpoint>> endpoints;
  std::vector<Server> servers;
  for (size_t i = 0; i < cases.size(); ++i) {
    endpoints.push_back(std::make_unique<CheckEndpoint>(cases[i].answers));
    route(i, static_cast<uint16_t>(endpoints.back()->port()));
    servers.push_back(test_server(cases[i].id, test_server_config(cases[i].id)));
  }
  // Nothing listens behind this one: the core's dial is refused.
  servers.push_back(test_server("no-answer", test_server_config("no-answer")));
  route(cases.size(), closed_port());
  // No pair for these two; their old entries stay, as does one of a server no longer listed.
  servers.push_back(test_server("placeholder", placeholder_config()));
  servers.push_back(test_server("untagged", untagged_config()));
  state->servers.set(servers);
  state->persist.with([](Persist& p) {
    p.pings = {{"placeholder", 77}, {"untagged", 88}, {"gone", 5}, {"moved", 12}};
  });

  ASSERT_EQ(ping(), std::nullopt) << ping_log();

  PingMap stored = pings();
  for (const auto& c : cases) {
    ASSERT_TRUE(stored.count(c.id)) << c.id;
    if (c.high == -1) {
      EXPECT_EQ(stored[c.id], -1) << c.id;
    } else {
      EXPECT_GE(stored[c.id], c.low) << c.id;
      EXPECT_LT(stored[c.id], c.high) << c.id;
    }
  }
  EXPECT_EQ(stored["no-answer"], -1);
  EXPECT_EQ(stored["placeholder"], 77);
  EXPECT_EQ(stored["untagged"], 88);
  EXPECT_EQ(stored["gone"], 5);
  // A first failure ends the probe: no second request.
  EXPECT_EQ(endpoints[3]->requests(), 1u);  // the redirect was not followed
  EXPECT_EQ(endpoints[5]->requests(), 1u);
  EXPECT_EQ(endpoints[0]->requests(), 2u);

  // One snapshot at the start, the results in between (gathered when they come close
  // together), one at the end. Results are taken in list order, so each snapshot in between
  // shows a first part of the list tested, never a later server before an earlier one.
  auto snaps = snapshots();
  ASSERT_GE(snaps.size(), 3u);
  ASSERT_LE(snaps.size(), cases.size() + 1 + 2);
  std::vector<bool> expected_flags(snaps.size(), true);
  expected_flags.back() = false;
  EXPECT_EQ(pinging_flags(snaps), expected_flags);
  size_t shown_before = 0;
  for (size_t k = 1; k < snaps.size(); ++k) {
    const Json& list = snaps[k]["servers"];
    size_t shown = 0;
    while (shown < cases.size() + 1 && (shown == 3 || list[shown]["ping"].is_number())) ++shown;
    for (size_t i = shown; i < cases.size() + 1; ++i) {
      if (i != 3) EXPECT_TRUE(list[i]["ping"].is_null()) << "snapshot " << k << " server " << i;  // "moved" had an old entry
    }
    EXPECT_GE(shown, shown_before) << "snapshot " << k;
    shown_before = shown;
  }
  EXPECT_EQ(shown_before, cases.size() + 1);  // the final state has them all

  EXPECT_FALSE(fs::exists(data / "run" / "ping.json"));
  EXPECT_TRUE(fs::exists(data / "state.json"));
  EXPECT_FALSE(state->status.copy().pinging);
}

// Records each state event with the time it was sent.
class TimedShell final : public Shell {
 public:
  struct Event {
    std::chrono::steady_clock::time_point at;
    Json snapshot;
  };
  void emit_text(std::string_view name, std::string_view payload) override {
    if (name != "tuq://state") return;
    std::lock_guard lock(mutex_);
    events_.push_back({std::chrono::steady_clock::now(), *json_parse(payload)});
  }
  void refresh_tray() override {}
  void apply_theme(std::string_view) override {}
  void show_window() override {}
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

TEST_F(PingTest, ResultsThatComeTogetherAreGatheredAndTheFinalStateIsExact) {
  constexpr size_t count = 40;
  CheckEndpoint endpoint({{204, 0ms}});
  std::vector<Server> servers;
  for (size_t i = 0; i < count; ++i) {
    route(i, static_cast<uint16_t>(endpoint.port()));
    servers.push_back(test_server("s" + std::to_string(i), test_server_config("s" + std::to_string(i))));
  }
  state->servers.set(servers);
  auto timed = std::make_shared<TimedShell>();
  app.shell = timed;

  ASSERT_EQ(ping(), std::nullopt) << ping_log();

  const auto events = timed->events();
  ASSERT_GE(events.size(), 3u);
  // Between the first and the last, events are at least the interval apart.
  for (size_t k = 2; k + 1 < events.size(); ++k) {
    EXPECT_GE(events[k].at - events[k - 1].at, ping_event_interval - 1ms) << "event " << k;
  }
  EXPECT_LT(events.size(), count);
  // The last one, sent at once when the test ended, holds every result as stored.
  const Json& last = events.back().snapshot;
  EXPECT_FALSE(last["status"]["pinging"].get<bool>());
  const PingMap stored = pings();
  ASSERT_EQ(stored.size(), count);
  ASSERT_EQ(last["servers"].size(), count);
  for (size_t i = 0; i < count; ++i) {
    const Json& row = last["servers"][i];
    ASSERT_TRUE(row["ping"].is_number()) << i;
    EXPECT_EQ(row["ping"].get<int32_t>(), stored.at(row["id"].get<std::string>())) << i;
    EXPECT_GT(row["ping"].get<int32_t>(), 0) << i;
  }
}

// Holds every transfer thread in a body callback of a request of its own until released, as a
// thread busy with other transfers would hold it.
class BusyTransferThreads {
 public:
  BusyTransferThreads() {
    server_.Get("/body", [](const httplib::Request&, httplib::Response& res) { res.set_content("body", "text/plain"); });
    const int port = server_.bind_to_any_port("127.0.0.1");
    thread_ = serve_in_thread(server_);
    const auto released = released_.get_future().share();
    // Clients take the threads in turn, so one request per thread reaches each.
    for (unsigned i = 0; i < HttpClient::transfer_threads(); ++i) {
      auto client = HttpClient::create();
      HttpRequest request;
      request.url = "http://127.0.0.1:" + std::to_string(port) + "/body";
      request.on_chunk = [this, released](std::string_view, std::optional<uint64_t>) {
        ++held_;
        released.wait();
        return true;
      };
      done_.push_back(client->async_send(std::move(request), asio::use_future));
      clients_.push_back(std::move(client));
    }
  }
  ~BusyTransferThreads() {
    release();
    for (auto& d : done_) d.wait();
    server_.stop();
    thread_.join();
  }
  bool all_held() const { return held_ >= HttpClient::transfer_threads(); }
  void release() {
    if (!released_once_.exchange(true)) released_.set_value();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::promise<void> released_;
  std::atomic<bool> released_once_{false};
  std::atomic<unsigned> held_{0};
  std::vector<std::shared_ptr<HttpClient>> clients_;
  std::vector<std::future<HttpResult>> done_;
};

TEST_F(PingTest, AReadingLeavesOutTheWaitForABusyTransferThread) {
  // The first attempt answers after 200 ms and the second fails, so the reading is the first
  // attempt's alone; its request waits about 2 s for a free transfer thread before it leaves.
  CheckEndpoint check({{204, 200ms}, {500, 0ms}});
  route(0, static_cast<uint16_t>(check.port()));
  state->servers.set({test_server("waits", test_server_config("waits"))});
  BusyTransferThreads busy;
  ASSERT_TRUE(eventually([&] { return busy.all_held(); }));

  const auto start = std::chrono::steady_clock::now();
  auto test = asio::co_spawn(rt.executor(), ping_all(app), asio::use_future);
  std::this_thread::sleep_until(start + 2s);  // how long the threads stay busy, not a wait for an event
  EXPECT_EQ(check.requests(), 0u);
  busy.release();
  ASSERT_EQ(test.get(), std::nullopt) << ping_log();

  EXPECT_EQ(check.requests(), 2u);
  EXPECT_GE(pings()["waits"], 200);
  EXPECT_LT(pings()["waits"], 1200);  // the server's 200 ms and the set-up, not the 2 s before
}

// ---- at the limit of open files ----

namespace {

// Runs the engine child with the arguments and returns its first line of output.
std::string child_says(std::vector<std::string> args, const std::string& exe = TUQ_ENGINE_CHILD_EXE) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ChildSpec spec;
  spec.exe = exe;
  spec.args = std::move(args);
  spec.stdout_fd = out[1];
  spec.stderr_fd = 2;
  auto started = ChildProcess::spawn(spec);
  ::close(out[1]);
  if (!std::holds_alternative<ChildProcess>(started)) throw std::runtime_error("spawn");
  ChildProcess child = std::move(std::get<ChildProcess>(started));
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  EXPECT_TRUE(eventually([&] { return child.exited(); }));
  return line;
}

uint64_t hard_file_limit() { return hard_open_file_limit(); }

constexpr size_t many_servers = 1500;

}  // namespace

// A desktop session's soft limit: the client raises its own, the core its own, and every one
// of 1,500 servers that answers gets its reading.
TEST_F(PingTest, AtTheDesktopsSoftLimitEveryServerOfALongListGetsItsReading) {
  ASSERT_GE(hard_file_limit(), 3 * many_servers + 1024) << "the hard limit is too low for this test";
  CheckEndpoint check({{204, 0ms}}, many_servers + 64);
  ScopedEnv redirect("FAKE_XRAY_REDIRECT", build_service_hosts().check + ":443=127.0.0.1:" + std::to_string(check.port()));
  const std::string line = child_says(
      {"ping", "1024:-", (dir / "child-data").string(), cores.string(), std::to_string(many_servers)});
  EXPECT_EQ(line, "failed 0 soft " + std::to_string(hard_file_limit())) << read_text(dir / "child-data/run/ping.log").substr(0, 2000);
}

// Where even the hard limit is too low for the list, probes wait for a descriptor instead of
// failing. The test core is this process's, with its limit: one under 1,024 could not open
// 1,500 inbounds.
TEST_F(PingTest, UnderAHardLimitTooLowForTheListProbesWaitInsteadOfFailing) {
  CheckEndpoint check({{204, 0ms}}, many_servers + 64);
  ScopedEnv redirect("FAKE_XRAY_REDIRECT", build_service_hosts().check + ":443=127.0.0.1:" + std::to_string(check.port()));
  std::vector<Json> configs;
  for (size_t i = 0; i < many_servers; ++i) configs.push_back(test_server_config("s" + std::to_string(i)));
  // Apart from the ports of the other latency tests, which may run at the same time.
  const uint16_t base = run_task(rt, find_free_ports_outside(test_port_base(14000, 4000), static_cast<uint16_t>(many_servers),
                                                             ephemeral_ports()));
  auto built = std::get<PingConfig>(build_ping_config(configs, base));
  ASSERT_EQ(built.ports.size(), many_servers);
  const fs::path config = run_dir(*state) / "ping.json";
  ASSERT_FALSE(write_atomic(config, json_compact(built.config)));
  ChildProcess core = std::move(std::get<ChildProcess>(spawn_xray(*state, config, "ping.log")));
  ASSERT_EQ(run_task(rt, wait_core_port(built.ports.back().second, core, ping_core_timeout)), std::nullopt) << ping_log();

  const std::string line = child_says({"probe", "1024:1024", std::to_string(built.ports.front().second),
                                       std::to_string(many_servers), std::to_string(hard_file_limit())});
  EXPECT_TRUE(line.starts_with("failed 0 at_once ")) << line << "\n" << ping_log().substr(ping_log().size() > 3000 ? ping_log().size() - 3000 : 0);
  run_task(rt, core.kill_and_wait());
}

// (probes, inbounds, client limit, client open, core limit, at once): the client's limit, the
// core's, the list itself, and never none.
TEST(Latency, ProbesAtOnceFitTheDescriptorsOfClientAndCore) {
  struct Case {
    size_t probes, inbounds;
    uint64_t client_limit, client_open, core_limit;
    size_t at_once;
  } cases[] = {
      {1500, 1500, 20000, 50, 20000, 1500},
      {1500, 1500, 1024, 50, 20000, 1024 - 50 - client_fd_reserve},
      {10000, 10000, 20000, 50, 20000, (20000 - 10000 - core_fd_reserve) / core_fds_per_probe},
      {200, 200, 1024, 2000, 20000, 1},
      {200, 200, 20000, 50, 100, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probes_at_once(c.probes, c.inbounds, c.client_limit, c.client_open, c.core_limit), c.at_once)
        << c.probes << " " << c.client_limit << " " << c.core_limit;
  }
}

// The largest list's inbounds reach past 32768, where the kernel gives ports to outgoing
// connections (the probes' among them) before the core has bound its own.
TEST_F(PingTest, TheInboundsStayOutOfThePortsForOutgoingConnections) {
  const PortRange outgoing = ephemeral_ports();
  for (uint16_t count : {uint16_t{200}, uint16_t{10000}}) {
    const uint16_t first = run_task(rt, find_ping_ports(count));
    const uint32_t last = uint32_t{first} + count - 1;
    EXPECT_TRUE(last < outgoing.first || first > outgoing.last) << count << ": " << first << "-" << last;
    EXPECT_GE(first, 1024) << count;
    EXPECT_LE(last, 65535u) << count;
  }
}

// Transfer threads follow the processors the process may use, not the machine's.
TEST(Latency, TransferThreadsFollowTheProcessorsTheProcessMayUse) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  for (size_t n : {size_t{1}, size_t{2}, size_t{4}, size_t{6}}) {
    if (n > cpus.size()) break;
    std::string list;
    for (size_t k = 0; k < n; ++k) list += (k ? "," : "") + std::to_string(cpus[k]);
    EXPECT_EQ(child_says({"-c", list, TUQ_ENGINE_CHILD_EXE, "lanes"}, "/usr/bin/taskset"),
              std::to_string(std::clamp<size_t>(n / 2, 1, 8)))
        << list;
  }
}

TEST_F(PingTest, AReadingOnAKeptConnectionLeavesOutATransferThreadBusyWhenItsAnswerCame) {
  // The second attempt, on the first one's connection, is answered after 600 ms while every
  // transfer thread is held for 2.5 s by other transfers; the first attempt takes 2.5 s. The
  // stored reading is the second attempt's own 600 ms, not the 2.5 s the thread was away.
  CheckEndpoint check({{204, 2500ms}, {204, 600ms}}, 2);
  route(0, static_cast<uint16_t>(check.port()));
  state->servers.set({test_server("kept", test_server_config("kept"))});

  auto test = asio::co_spawn(rt.executor(), ping_all(app), asio::use_future);
  ASSERT_TRUE(eventually([&] { return check.requests() >= 2; }));
  BusyTransferThreads busy;
  ASSERT_TRUE(eventually([&] { return busy.all_held(); }));
  std::this_thread::sleep_for(2500ms);  // how long the threads stay busy, not a wait for an event
  busy.release();
  ASSERT_EQ(test.get(), std::nullopt) << ping_log();

  EXPECT_EQ(check.requests(), 2u);
  EXPECT_GE(pings()["kept"], 600);
  EXPECT_LT(pings()["kept"], 1500);
}

TEST_F(PingTest, AnEmptyListStillRaisesAndClearsTheFlag) {
  ASSERT_EQ(ping(), std::nullopt);
  EXPECT_EQ(pinging_flags(snapshots()), (std::vector<bool>{true, false}));
  EXPECT_TRUE(fs::exists(data / "state.json"));
  EXPECT_FALSE(fs::exists(data / "run" / "ping.json"));
}

TEST_F(PingTest, OnlyUntestableServersMeansNoCore) {
  state->servers.set({test_server("placeholder", placeholder_config())});
  ASSERT_EQ(ping(), std::nullopt);
  EXPECT_EQ(pinging_flags(snapshots()), (std::vector<bool>{true, false}));
  EXPECT_TRUE(pings().empty());
  EXPECT_FALSE(fs::exists(data / "run" / "ping.log"));
}

TEST_F(PingTest, ASecondTestDuringOneReturnsAtOnce) {
  CheckEndpoint slow({{204, 1500ms}});
  route(0, static_cast<uint16_t>(slow.port()));
  state->servers.set({test_server("slow", test_server_config("slow"))});

  auto first = asio::co_spawn(rt.executor(), ping_all(app), asio::use_future);
  ASSERT_TRUE(eventually([&] { return slow.requests() > 0; }));
  const size_t events_before = shell->events_named("tuq://state").size();
  EXPECT_EQ(ping(), std::nullopt);
  EXPECT_TRUE(state->status.copy().pinging);
  EXPECT_EQ(shell->events_named("tuq://state").size(), events_before);

  EXPECT_EQ(first.get(), std::nullopt);
  EXPECT_GE(pings()["slow"], 1500);
  EXPECT_EQ(pinging_flags(snapshots()), (std::vector<bool>{true, true, false}));
}

TEST_F(PingTest, AFailedStartKeepsTheOldResultsAndTheConfiguration) {
  struct Case {
    std::string name;
    bool with_core;
    std::optional<std::string> exit_code;  // FAKE_XRAY_EXIT_CODE for ping.json
    std::string error;
  } cases[] = {
      {"core exits", true, "7", "core_exited:7"},
      {"no core", false, std::nullopt, "core_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell->clear();
    fs::remove_all(cores);
    fs::remove_all(data / "run");
    if (c.with_core) install_fake_xray(cores);
    ScopedEnv knobs("FAKE_XRAY_KNOBS_FOR", "ping.json");
    ScopedEnv exit_code("FAKE_XRAY_EXIT_CODE", c.exit_code);
    state->servers.set({test_server("one", test_server_config("one"))});
    state->persist.with([](Persist& p) { p.pings = {{"one", 42}}; });

    EXPECT_EQ(ping(), c.error);
    EXPECT_EQ(pings(), (PingMap{{"one", 42}}));
    EXPECT_FALSE(state->status.copy().pinging);
    EXPECT_EQ(pinging_flags(snapshots()), (std::vector<bool>{true, false}));
    EXPECT_TRUE(fs::exists(data / "run" / "ping.json"));
    EXPECT_TRUE(fs::exists(data / "state.json"));
  }
}

// With the latency test here because it starts a core on the ping ports too.
TEST_F(PingTest, EverythingUnderTheDataFolderIsTheUsersAloneWhateverTheUmask) {
  CheckEndpoint check({{204, 0ms}});
  route(0, static_cast<uint16_t>(check.port()));
  const fs::path key_dir = fs::path(std::getenv("XDG_CONFIG_HOME")) / build::app_id;
  // Every entry that is not a folder of 0700 or a file of 0600, as "path mode".
  auto wrong = [](const fs::path& root) {
    std::vector<std::string> out;
    auto check = [&](const fs::path& p) {
      auto st = fs::symlink_status(p);
      if (st.type() == fs::file_type::symlink) return;  // a link's own mode means nothing
      auto mode = static_cast<unsigned>(st.permissions()) & 07777;
      unsigned want = st.type() == fs::file_type::directory ? 0700 : 0600;
      char octal[8];
      std::snprintf(octal, sizeof octal, "%o", mode);
      if (mode != want) out.push_back(p.lexically_relative(root.parent_path()).string() + " " + octal);
    };
    check(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) check(e.path());
    return out;
  };
  const std::vector<std::string> none;
  struct Case {
    mode_t umask;
    bool earlier_files;
  } cases[] = {{022, true}, {0, true}, {0, false}};
  for (const auto& c : cases) {
    const std::string name = "umask " + std::to_string(c.umask) + (c.earlier_files ? " over earlier files" : " fresh");
    SCOPED_TRACE(name);
    const mode_t old_mask = ::umask(c.umask);
    const fs::path data_dir = dir / name / "data";
    const fs::path outside = dir / name / "outside";
    fs::create_directories(outside.parent_path());
    write_text(outside, "x");
    fs::permissions(outside, fs::perms(0644));
    fs::create_directories(key_dir);
    fs::permissions(key_dir, fs::perms(0755));  // deliberately wide: start must tighten it
    // What an earlier version left: wide folders and files (0755/0644 on purpose).
    if (c.earlier_files) fs::create_directories(data_dir / "run");
    if (c.earlier_files) {
      for (const char* file : {"state.json", "servers.json", "app.log", "app.old.log", "run/xray.log",
                               "run/xray.prev.log", "run/ping.json", "run/xray.pid"})
        write_text(data_dir / file, "x");
      for (const fs::path& p : {data_dir, data_dir / "run"}) fs::permissions(p, fs::perms(0755));
      for (const auto& e : fs::recursive_directory_iterator(data_dir))
        if (e.is_regular_file()) fs::permissions(e.path(), fs::perms(0644));
      // Deeper down, as a web view leaves them, and a link out of the folder.
      fs::create_directories(data_dir / "webview/mediakeys/v1");
      write_text(data_dir / "webview/mediakeys/v1/planted", "x");
      for (const char* p : {"webview", "webview/mediakeys", "webview/mediakeys/v1"})
        fs::permissions(data_dir / p, fs::perms(0777));
      fs::permissions(data_dir / "webview/mediakeys/v1/planted", fs::perms(0666));
      fs::create_symlink(outside, data_dir / "webview/outside");
    }

    auto started = load_app_state(data_dir, cores, {});
    log_line(data_dir, "start");
    EXPECT_EQ(wrong(data_dir), none) << "after start";
    EXPECT_EQ(wrong(key_dir), none);

    started->servers.set({test_server("aaaaaaaaaaaa", test_server_config("a"))});
    started->persist.with([&](Persist& p) { p.settings.mixed_port = free_run(test_port_base(11000, 4000), 4); });
    auto proxy = std::make_shared<MemoryProxy>();
    install_core(*started, proxy);
    AppHandle handle{started, shell, rt.executor()};
    ASSERT_EQ(run_task(rt, cmd_connect(handle)), std::nullopt);
    EXPECT_TRUE(fs::exists(proxy_backup_path(data_dir)));
    EXPECT_EQ(run_task(rt, ping_all(handle)), std::nullopt);
    save_state(*started);
    save_servers(*started);
    EXPECT_EQ(wrong(data_dir), none) << "connected, after a latency test and a save";
    run_task(rt, shutdown_core(handle));
    EXPECT_EQ(wrong(data_dir), none) << "after shut-down";
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0644)) << "the link was followed";
    ::umask(old_mask);
  }
}

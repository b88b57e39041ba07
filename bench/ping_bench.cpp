// Latency-test speed and the cost of its state events, on loopback with the stand-in core.
//   CoreListen / CoreStart: the test core on a configuration of 200 servers until its first
//     port accepts, polled every millisecond / by the engine's port wait.
//   PingAll/<n>: ping_all over n servers whose check endpoint (a process of its own on every
//     processor, non-blocking, warmed before use) answers each request after 100 ms; one untimed
//     test warms the client first. Against the floor (the core's time to listen with all n
//     inbounds + one server's two attempts measured alone) it prints the readings' p50/p95/max,
//     one server's reading alone, the whole test, the failed count and the goals' ratios:
//     p95_x_alone at most 1.25 (200 to 6,000 servers); whole_x_floor at most 2.5 at 1,000 servers
//     and 4 at 5,000 (8 with the client and core on 4 cores: taskset -c 0-3 ping_bench).
//     A server reported failed (every one answers) fails the run: non-zero exit. client_cpu_ms
//     is the CPU time of this process (the client) over one test, endpoint_cpu_ms the endpoint's;
//     resumed_pct the share of the endpoint's TLS handshakes (all runs) that resumed a session.
//   ResultEvents1000: the store-and-emit step for 1,000 results over a list of 1,000 servers,
//     arriving one per millisecond as in a test of that size, with the events paced as the test
//     paces them and the final state sent at the end: the CPU time of the process for them
//     (the target is 50 ms), the events and the bytes sent.
//   PingAll/1500 is a list past a desktop's soft limit of 1,024 open files (run it under
//   `ulimit -Sn 1024`: the client and the core raise their own); PingAll/10000 the subscription cap.
// PING_BENCH_KEEP=1 keeps the temporary folder (with the test core's ping.log).
// `ping_bench --check-endpoint <folder>` serves the check endpoint alone (see
// window_ping_bench.py).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sched.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench_util.hpp"
#include "ping.hpp"
#include "tuq/hosts.hpp"
#include "tuq/process_limits.hpp"
#include "tuq/xcfg.hpp"

using namespace tuq;
using namespace tuq::bench_util;
namespace fs = std::filesystem;

namespace {

fs::path root;

void sh(const fs::path& dir, const std::string& cmd) {
  std::string full = "cd '" + dir.string() + "' && " + cmd + " </dev/null >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) std::abort();
}

// A CA in SSL_CERT_FILE and a leaf for the check host.
void make_certs() {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::ofstream(root / "leaf.ext") << "subjectAltName=DNS:" << build_service_hosts().check
                                   << "\nbasicConstraints=CA:FALSE\n";
  sh(root, "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Bench CA'");
  sh(root, "openssl req " + ec + " -keyout srv.key -out srv.csr -subj '/CN=check'");
  sh(root, "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
           "-days 2 -extfile leaf.ext");
  setenv("SSL_CERT_FILE", (root / "ca.pem").c_str(), 1);
}

Json server_config(int i) {
  return *json_parse(R"({"remarks":"Bench )" + std::to_string(i) + R"(","outbounds":[
    {"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"203.0.113.7","port":443,
      "users":[{"id":"00000000-0000-0000-0000-000000000000","encryption":"none"}]}]}},
    {"tag":"direct","protocol":"freedom"}]})");
}

std::vector<Server> servers(int count) {
  std::vector<Server> out;
  for (int i = 0; i < count; ++i) {
    Server s;
    s.id = "bench" + std::to_string(100000 + i);
    s.name = "Bench " + std::to_string(i);
    s.protocol = "VLESS";
    s.config = server_config(i);
    out.push_back(std::move(s));
  }
  return out;
}

std::shared_ptr<AppState> make_state(const std::string& name, int count) {
  auto state = std::make_shared<AppState>(root / name, root / "cores", HttpClient::create(), Persist{},
                                          servers(count), std::nullopt);
  return state;
}

// The test core on 200 servers: CoreListen until its first port accepts (polled every
// millisecond), CoreStart as the latency test sees it (the port wait of the engine).
void core_start(benchmark::State& st, bool engine_wait) {
  auto state = make_state(engine_wait ? "core-start" : "core-listen", 200);
  std::vector<Json> configs;
  for (int i = 0; i < 200; ++i) configs.push_back(server_config(i));
  Runtime rt(2);
  const uint16_t base = asio::co_spawn(rt.executor(), find_ping_ports(200), asio::use_future).get();
  auto built = std::get<PingConfig>(build_ping_config(configs, base));
  const fs::path config = run_dir(*state) / "ping.json";
  write_atomic(config, json_compact(built.config));
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    auto core = std::move(std::get<ChildProcess>(spawn_xray(*state, config, "ping.log")));
    if (engine_wait) {
      auto waited = asio::co_spawn(rt.executor(), wait_core_port(base, core, ping_core_timeout),
                                   asio::use_future).get();
      if (waited) st.SkipWithError(waited->c_str());
    } else {
      while (!accepts(base)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    st.SetIterationTime(took);
    asio::co_spawn(rt.executor(), core.kill_and_wait(), asio::use_future).get();
  }
}
void CoreListen(benchmark::State& st) { core_start(st, false); }
void CoreStart(benchmark::State& st) { core_start(st, true); }
BENCHMARK(CoreListen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(CoreStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Sets up the endpoint's TLS with a few real requests.
void warm_endpoint(int port) {
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([port] {
      httplib::SSLClient client("127.0.0.1", port);
      client.enable_server_certificate_verification(false);
      client.Get("/generate_204");
    });
  }
  for (auto& c : clients) c.join();
}

using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// One kept-alive connection of the check endpoint: each request is answered 204 after 100 ms.
struct EndpointCounts {
  std::atomic<int> answered{0};
  std::atomic<int> handshakes{0};
  std::atomic<int> resumed{0};  // of the handshakes
};

asio::awaitable<void> serve_check_connection(TlsStream stream, EndpointCounts& counts) {
  auto tuple = asio::as_tuple(asio::use_awaitable);
  if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple); ec) co_return;
  ++counts.handshakes;
  if (SSL_session_reused(stream.native_handle())) ++counts.resumed;
  asio::steady_timer delay(stream.get_executor());
  std::string in;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(in, 64 << 10), "\r\n\r\n", tuple);
    if (ec) co_return;
    const bool check = in.starts_with("GET /generate_204 ");
    in.erase(0, n);  // a GET has no body
    delay.expires_after(std::chrono::milliseconds(100));
    co_await delay.async_wait(tuple);
    const std::string_view answer = check ? "HTTP/1.1 204 No Content\r\n\r\n"
                                          : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    if (auto [werr, w] = co_await asio::async_write(stream, asio::buffer(answer), tuple); werr) co_return;
    if (check) ++counts.answered;
  }
}

asio::awaitable<void> accept_checks(tcp::acceptor& acceptor, asio::ssl::context& tls, EndpointCounts& counts) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), serve_check_connection(TlsStream(std::move(socket), tls), counts),
                   asio::detached);
  }
}

// The check endpoint, in a process of its own as the real one is remote: its TLS work would
// otherwise share this process's OpenSSL with the probes. Non-blocking on a few threads, as a
// service's frontend is, so that thousands of connections cost it little CPU and no thread
// each: with a thread per connection its thousands of runnable threads took the machine's
// cores from the client's few. It runs on every processor even when the benchmark is confined
// to a few (taskset): those confine the client and the test core, and the endpoint stands for
// a remote one. Prints its port once TLS has been set up; serves until its stdin closes, then
// prints how many requests it answered after the warm-up, how many TLS handshakes it made and
// how many of those resumed a session.
int serve_check_endpoint(const fs::path& dir) {
  cpu_set_t all;
  CPU_ZERO(&all);
  for (long i = 0; i < ::sysconf(_SC_NPROCESSORS_ONLN) && i < CPU_SETSIZE; ++i) CPU_SET(i, &all);
  ::sched_setaffinity(0, sizeof all, &all);

  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file((dir / "srv.pem").string());
  tls.use_private_key_file((dir / "srv.key").string(), asio::ssl::context::pem);
  asio::io_context io;
  EndpointCounts counts;
  // Several listeners on one port (SO_REUSEPORT): thousands of probes connect within a few
  // milliseconds, more than one accept queue (at most net.core.somaxconn) takes in, and each
  // dropped SYN costs a probe seconds of retransmission.
  constexpr int listeners = 4;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  uint16_t port = 0;
  for (int i = 0; i < listeners; ++i) {
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    acceptor->open(at.protocol());
    acceptor->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    boost::system::error_code ec;
    acceptor->bind(at, ec);
    if (!ec) acceptor->listen(65535, ec);
    if (ec) return 1;
    port = acceptor->local_endpoint().port();
    asio::co_spawn(io, accept_checks(*acceptor, tls, counts), asio::detached);
    acceptors.push_back(std::move(acceptor));
  }
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(4u, std::thread::hardware_concurrency() / 2); ++i) {
    threads.emplace_back([&io] { io.run(); });
  }
  warm_endpoint(port);
  counts.answered = counts.handshakes = counts.resumed = 0;
  std::printf("%d\n", port);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  io.stop();
  for (auto& t : threads) t.join();
  std::printf("%d %d %d\n", counts.answered.load(), counts.handshakes.load(), counts.resumed.load());
  return 0;
}

struct EndpointProcess {
  pid_t pid = -1;
  int to_child = -1;
  FILE* from_child = nullptr;
  int port = 0;
};

EndpointProcess start_endpoint() {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  EndpointProcess p;
  p.pid = ::fork();
  if (p.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const std::string dir = root.string();
    ::execl("/proc/self/exe", "ping_bench", "--check-endpoint", dir.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  p.to_child = in[1];
  p.from_child = ::fdopen(out[0], "r");
  if (std::fscanf(p.from_child, "%d", &p.port) != 1) std::abort();
  return p;
}

// What it answered: requests, TLS handshakes and those of them that resumed a session (all -1
// when it did not say).
struct EndpointTotals {
  int requests = -1;
  int handshakes = -1;
  int resumed = -1;
};

EndpointTotals stop_endpoint(EndpointProcess& p) {
  ::close(p.to_child);
  EndpointTotals totals;
  if (std::fscanf(p.from_child, "%d %d %d", &totals.requests, &totals.handshakes, &totals.resumed) != 3) {
    totals = EndpointTotals{};
  }
  std::fclose(p.from_child);
  ::waitpid(p.pid, nullptr, 0);
  return totals;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Nearest rank.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// CPU time of another process, all threads.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The readings of one test: every server answers, so a missing or -1 entry is a failure.
struct Readings {
  std::vector<double> ms;
  int failed = 0;
};

Readings readings(AppState& state) {
  Readings out;
  const PingMap pings = state.persist.copy().pings;
  for (const auto& s : state.servers.copy()) {
    auto it = pings.find(s.id);
    if (it == pings.end() || it->second < 0) {
      ++out.failed;
    } else {
      out.ms.push_back(it->second);
    }
  }
  return out;
}

struct ScopedCore {
  ChildProcess core;
  Runtime& rt;
  ~ScopedCore() { asio::co_spawn(rt.executor(), core.kill_and_wait(), asio::use_future).get(); }
};

// Polls every millisecond until the port accepts; false when the core ended first (a port of
// its run was taken meanwhile, say).
bool wait_accepts(uint16_t port, ChildProcess& core) {
  while (!accepts(port)) {
    if (core.exited()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The test core's configuration for `count` servers, written where ping_all writes it.
PingConfig core_config(AppState& state, Runtime& rt, int count) {
  std::vector<Json> configs;
  for (int i = 0; i < count; ++i) configs.push_back(server_config(i));
  const uint16_t base =
      asio::co_spawn(rt.executor(), find_ping_ports(static_cast<uint16_t>(count)), asio::use_future).get();
  auto built = std::get<PingConfig>(build_ping_config(configs, base));
  write_atomic(run_dir(state) / "ping.json", json_compact(built.config));
  return built;
}

// The core's own time until every inbound of a `count`-server test accepts: the ports are
// opened in order, so the last one accepting means all do. -1 when the core ended first.
double core_listen_ms(Runtime& rt, int count) {
  auto state = make_state("listen-" + std::to_string(count), count);
  const PingConfig built = core_config(*state, rt, count);
  const uint16_t last = built.ports.back().second;
  const auto start = std::chrono::steady_clock::now();
  ScopedCore core{std::move(std::get<ChildProcess>(spawn_xray(*state, run_dir(*state) / "ping.json", "ping.log"))), rt};
  if (!wait_accepts(last, core.core)) return -1;
  return ms_since(start);
}

// One server's probe (two attempts) with nothing else running: its time and its reading
// (-1, -1 when the core did not listen).
std::pair<double, int32_t> probe_alone(Runtime& rt) {
  auto state = make_state("alone", 1);
  const PingConfig built = core_config(*state, rt, 1);
  const uint16_t port = built.ports.front().second;
  ScopedCore core{std::move(std::get<ChildProcess>(spawn_xray(*state, run_dir(*state) / "ping.json", "ping.log"))), rt};
  if (!wait_accepts(port, core.core)) return {-1, -1};
  const auto start = std::chrono::steady_clock::now();
  ProbeResult r = asio::co_spawn(rt.executor(), probe_latency("alone", port), asio::use_future).get();
  return {ms_since(start), r.latency};
}

bool any_failed = false;  // a server that answers was reported failed: the run fails

// ping_all over n servers whose check endpoint answers each request after 100 ms, against its
// floor: the core's own time to listen with all n inbounds plus one server's two attempts
// measured alone. Prints the readings' distribution (p50/p95/max, medians over the
// iterations), the failed count (the largest of any test, the warm-up's included) and the
// goals' ratios.
void PingAll(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  EndpointProcess endpoint = start_endpoint();
  setenv("FAKE_XRAY_REDIRECT",
         (build_service_hosts().check + ":443=127.0.0.1:" + std::to_string(endpoint.port)).c_str(), 1);
  Runtime rt;  // sized as the client's
  auto state = make_state("ping-all-" + std::to_string(n), n);
  AppHandle app{state, std::make_shared<NullShell>(), rt.executor()};
  std::string error;  // of the last test that returned one
  auto run = [&] {
    state->persist.with([](Persist& p) { p.pings.clear(); });
    const auto start = std::chrono::steady_clock::now();
    CoreResult result = asio::co_spawn(rt.executor(), ping_all(app), asio::use_future).get();
    if (result) error = *result;
    return ms_since(start);
  };
  // The warm-up: the client's own first use of TLS and the core's first start. Its failures
  // count too.
  run();
  int failed = readings(*state).failed;

  std::vector<double> listen, alone_ms, alone_reading;
  for (int i = 0; i < 3; ++i) {
    listen.push_back(core_listen_ms(rt, n));
    auto [took, reading] = probe_alone(rt);
    alone_ms.push_back(took);
    alone_reading.push_back(reading);
  }
  const bool core_failed = std::count(listen.begin(), listen.end(), -1.0) + std::count(alone_ms.begin(), alone_ms.end(), -1.0) > 0;
  if (core_failed) error = "a test core that ended before it listened (see ping.log)";
  const double floor = median(listen) + median(alone_ms);
  const double alone = median(alone_reading);

  std::vector<double> whole, p50, p95, max, cpu, endpoint_cpu;
  for (auto _ : st) {
    const double cpu_before = cpu_seconds();
    const double endpoint_before = process_cpu_seconds(endpoint.pid);
    const double took = run();
    cpu.push_back((cpu_seconds() - cpu_before) * 1e3);
    endpoint_cpu.push_back((process_cpu_seconds(endpoint.pid) - endpoint_before) * 1e3);
    st.SetIterationTime(took / 1e3);
    whole.push_back(took);
    const Readings r = readings(*state);
    failed = std::max(failed, r.failed);
    p50.push_back(percentile(r.ms, 50));
    p95.push_back(percentile(r.ms, 95));
    max.push_back(percentile(r.ms, 100));
  }
  unsetenv("FAKE_XRAY_REDIRECT");
  const EndpointTotals totals = stop_endpoint(endpoint);
  st.counters["requests"] = totals.requests;
  st.counters["resumed_pct"] = totals.handshakes > 0 ? 100.0 * totals.resumed / totals.handshakes : -1;
  st.counters["p50_ms"] = median(p50);
  st.counters["p95_ms"] = median(p95);
  st.counters["max_ms"] = median(max);
  st.counters["alone_ms"] = alone;
  st.counters["p95_x_alone"] = median(p95) / alone;
  st.counters["whole_ms"] = median(whole);
  st.counters["floor_ms"] = floor;
  st.counters["whole_x_floor"] = median(whole) / floor;
  st.counters["failed"] = failed;
  st.counters["client_cpu_ms"] = median(cpu);
  st.counters["endpoint_cpu_ms"] = median(endpoint_cpu);
  const int alone_failed = static_cast<int>(std::count(alone_reading.begin(), alone_reading.end(), -1.0));
  if (failed > 0 || alone_failed > 0 || !error.empty()) {
    any_failed = true;
    const std::string why = "servers that answer were reported failed: " + std::to_string(failed) +
                            " in a test, " + std::to_string(alone_failed) + " alone" +
                            (error.empty() ? "" : "; a test ended with " + error);
    st.SkipWithError(why.c_str());
  }
}
BENCHMARK(PingAll)->Arg(6000)->Arg(5000)->Arg(1000)->Arg(200)->Arg(1500)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Counts what would go to the page.
class CountingShell final : public Shell {
 public:
  void emit_text(std::string_view, std::string_view payload) override {
    bytes += payload.size();
    ++events;
  }
  void refresh_tray() override {}
  void apply_theme(std::string_view) override {}
  void show_window() override {}
  std::atomic<uint64_t> bytes = 0;
  std::atomic<uint64_t> events = 0;
};

void ResultEvents1000(benchmark::State& st) {
  auto state = make_state("events", 1000);
  auto shell = std::make_shared<CountingShell>();
  Runtime rt(1);
  AppHandle app{state, shell, rt.executor()};
  const auto list = state->servers.copy();
  // The same run with or without its events: the difference is what the events cost.
  auto run = [&](bool with_events) {
    state->persist.with([](Persist& p) { p.pings.clear(); });
    auto events = StateEventPacer::create(app);
    const double before = cpu_seconds();
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < list.size(); ++i) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      state->persist.with([&](Persist& p) { p.pings[list[i].id] = static_cast<int32_t>(i + 1); });
      if (with_events) events->changed();
    }
    events->finish();
    if (with_events) emit_state(app);
    return cpu_seconds() - before;
  };
  double cpu = 0;
  double bare = 0;
  for (auto _ : st) {
    shell->bytes = 0;
    shell->events = 0;
    cpu += run(true);
    st.PauseTiming();
    bare += run(false);
    st.ResumeTiming();
  }
  st.counters["cpu_ms_per_test"] = cpu * 1e3 / static_cast<double>(st.iterations());
  st.counters["events_cpu_ms_per_test"] = (cpu - bare) * 1e3 / static_cast<double>(st.iterations());
  st.counters["events_per_test"] = static_cast<double>(shell->events);
  st.counters["bytes_per_test"] = static_cast<double>(shell->bytes);
}
BENCHMARK(ResultEvents1000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // As the client and the core do: a connection for every probe at once.
  raise_open_file_limit();
  // A third argument (how many connections to expect) is accepted for older callers: the
  // endpoint needs no worker per connection any more.
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "--check-endpoint") {
    return serve_check_endpoint(argv[2]);
  }
  std::string tmpl = (fs::temp_directory_path() / "tuq-ping-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  root = tmpl;
  fs::create_directories(root / "cores");
  fs::create_symlink(FAKE_XRAY_EXE, root / "cores" / "xray");
  make_certs();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!getenv("PING_BENCH_KEEP")) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  if (any_failed) {
    std::fprintf(stderr, "ping_bench: servers that answer were reported failed\n");
    return 1;
  }
  return 0;
}

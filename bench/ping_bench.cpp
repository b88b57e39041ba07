// Latency-test speed and the cost of its state events, on loopback with the stand-in core.
//   CoreListen / CoreStart: the test core on a configuration of 200 servers until its first
//     port accepts, polled every millisecond / by the engine's port wait (every 120 ms).
//   PingAll200/<n>: ping_all over n servers (200 is the target case) whose check endpoint
//     answers each request after 100 ms, so the slowest probe (two attempts) takes 200 ms;
//     `ratio` is the time over (CoreStart + 200 ms): at most 1.2 for 200 servers and 2 for
//     1,000, which holds only when the probes run side by side.
//   ResultEvents1000: the store-and-emit step for 1,000 results over a list of 1,000 servers,
//     arriving one per millisecond as in a test of that size, with the events paced as the test
//     paces them and the final state sent at the end: the CPU time of the process for them
//     (the target is 50 ms), the events and the bytes sent.
// PING_BENCH_KEEP=1 keeps the temporary folder (with the test core's ping.log).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_util.hpp"
#include "ping.hpp"
#include "tuq/hosts.hpp"
#include "tuq/xcfg.hpp"

using namespace tuq;
using namespace tuq::bench_util;
namespace fs = std::filesystem;

namespace {

fs::path root;
double core_start_ms = 0;  // CoreStart's mean, for the ratios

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
  const uint16_t base = asio::co_spawn(rt.executor(), find_free_ports(44100, 200), asio::use_future).get();
  auto built = std::get<PingConfig>(build_ping_config(configs, base));
  const fs::path config = run_dir(*state) / "ping.json";
  write_atomic(config, json_compact(built.config));
  double total = 0;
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
    total += took;
    asio::co_spawn(rt.executor(), core.kill_and_wait(), asio::use_future).get();
  }
  if (engine_wait) core_start_ms = total * 1e3 / static_cast<double>(st.iterations());
}
void CoreListen(benchmark::State& st) { core_start(st, false); }
void CoreStart(benchmark::State& st) { core_start(st, true); }
BENCHMARK(CoreListen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(CoreStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The check endpoint, in a process of its own as the real one is remote: its TLS work would
// otherwise share this process's OpenSSL with the probes. Prints its port, serves until its
// stdin closes, then prints how many requests it answered.
int serve_check_endpoint(const fs::path& dir) {
  httplib::SSLServer endpoint((dir / "srv.pem").c_str(), (dir / "srv.key").c_str());
  endpoint.new_task_queue = [] { return new httplib::ThreadPool(2048); };
  endpoint.set_tcp_nodelay(true);
  std::atomic<int> answered{0};
  endpoint.Get("/generate_204", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    res.status = 204;
    ++answered;
  });
  // Two hundred probes connect at once: the library's backlog of 5 drops SYNs, and each
  // dropped one costs a 1 s retransmission. Listening again raises it.
  int listener = -1;
  endpoint.set_socket_options([&](int fd) {
    httplib::default_socket_options(fd);
    listener = fd;
  });
  const int port = endpoint.bind_to_any_port("127.0.0.1");
  if (listener < 0 || ::listen(listener, 1024) != 0) return 1;
  std::thread serving([&] { endpoint.listen_after_bind(); });
  // A stop() before the loop runs would be missed and the join below would hang.
  while (!endpoint.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("%d\n", port);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  endpoint.stop();
  serving.join();
  std::printf("%d\n", answered.load());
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

// The number of requests it answered.
int stop_endpoint(EndpointProcess& p) {
  ::close(p.to_child);
  int answered = 0;
  if (std::fscanf(p.from_child, "%d", &answered) != 1) answered = -1;
  std::fclose(p.from_child);
  ::waitpid(p.pid, nullptr, 0);
  return answered;
}

void PingAll200(benchmark::State& st) {
  EndpointProcess endpoint = start_endpoint();
  setenv("FAKE_XRAY_REDIRECT",
         (build_service_hosts().check + ":443=127.0.0.1:" + std::to_string(endpoint.port)).c_str(), 1);

  auto state = make_state("ping-all-" + std::to_string(st.range(0)), static_cast<int>(st.range(0)));
  Runtime rt(4);
  AppHandle app{state, std::make_shared<NullShell>(), rt.executor()};
  double total = 0;
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    CoreResult result = asio::co_spawn(rt.executor(), ping_all(app), asio::use_future).get();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    st.SetIterationTime(took);
    total += took;
    if (result) {
      st.SkipWithError(result->c_str());
      break;
    }
  }
  const double ms = total * 1e3 / static_cast<double>(st.iterations());
  st.counters["ratio"] = ms / (core_start_ms + 200.0);
  int failed = 0;
  for (const auto& [id, ms] : state->persist.copy().pings) failed += ms < 0;
  st.counters["failed_servers"] = failed;
  unsetenv("FAKE_XRAY_REDIRECT");
  st.counters["requests"] = stop_endpoint(endpoint);
}
BENCHMARK(PingAll200)->Arg(1000)->Arg(200)->Arg(50)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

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
  if (argc == 3 && std::string_view(argv[1]) == "--check-endpoint") return serve_check_endpoint(argv[2]);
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
  return 0;
}

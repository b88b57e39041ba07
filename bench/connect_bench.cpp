// Connect speed and supervisor cost with the stand-in core, on loopback, with GNOME's proxy
// settings on the GSettings keyfile backend in a temporary home.
//   StandInListen: spawn of the stand-in until its port accepts (polled every 1 ms): the part
//     of a connect that belongs to the core program, not to the client.
//   ConnectUntilConnected: connect_core in the proxy mode until it returns "connected".
//     `overhead_ms` is the client's own share: the time beyond StandInListen.
//   ConnectWithoutDesktopSettings: the same with the proxy settings kept in memory, which
//     shows what the GSettings write costs.
//   SupervisorCpuPerTick: CPU time of the whole process over ten seconds of an idle
//     connection, divided by the supervisor ticks (stats events) in that time.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_util.hpp"
#include "core.hpp"
#include "tuq/xcfg.hpp"

using namespace tuq;
using namespace tuq::bench_util;
namespace fs = std::filesystem;

namespace {

struct Bench {
  fs::path root;
  fs::path data;
  fs::path cores;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingShell> shell;
  AppHandle app;
};

Bench* bench = nullptr;

template <class T>
T run(Task<T> task) {
  return asio::co_spawn(bench->rt->executor(), std::move(task), asio::use_future).get();
}
void run(Task<> task) { asio::co_spawn(bench->rt->executor(), std::move(task), asio::use_future).get(); }

Json server_config() {
  return *json_parse(R"({"remarks":"Bench","inbounds":[],"outbounds":[
    {"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"203.0.113.7","port":443,
      "users":[{"id":"00000000-0000-0000-0000-000000000000","encryption":"none"}]}]}},
    {"tag":"direct","protocol":"freedom"}]})");
}

void set_up() {
  bench = new Bench;
  std::string tmpl = (fs::temp_directory_path() / "tuq-connect-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  bench->root = tmpl;
  bench->data = bench->root / "data";
  bench->cores = bench->root / "cores";
  fs::create_directories(bench->cores);
  fs::create_symlink(FAKE_XRAY_EXE, bench->cores / "xray");
  setenv("XDG_CONFIG_HOME", (bench->root / "config").c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  bench->state = load_app_state(bench->data, bench->cores, {});
  Server s;
  s.id = "bench0000001";
  s.config = server_config();
  bench->state->servers.set({s});
  bench->state->persist.with([](Persist& p) { p.settings.mixed_port = 42800; });
  install_core(*bench->state, gsettings_proxy_switcher());
  bench->rt = std::make_unique<Runtime>(2);
  bench->shell = std::make_shared<RecordingShell>();
  bench->app = AppHandle{bench->state, bench->shell, bench->rt->executor()};
}

double listen_ms = 0;  // StandInListen's mean, for the client's own share

void StandInListen(benchmark::State& st) {
  const uint16_t port = 42900;
  double total = 0;
  auto normalized = std::get<NormalizedConfig>(normalize_xray_config(server_config(), CorePorts{port, 42910}));
  const fs::path config = bench->data / "run" / "bench.json";
  std::ofstream(config) << json_pretty(normalized.config);
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    auto spawned = spawn_xray(*bench->state, config, "bench.log");
    auto& core = std::get<ChildProcess>(spawned);
    while (!accepts(port)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    st.SetIterationTime(took);
    total += took;
    std::optional<ChildProcess> slot(std::move(core));
    run(kill_core_process(slot));
  }
  listen_ms = total * 1e3 / static_cast<double>(st.iterations());
}
BENCHMARK(StandInListen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void ConnectUntilConnected(benchmark::State& st) {
  double total = 0;
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    CoreResult result = run(connect_core(bench->app));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    st.SetIterationTime(took);
    total += took;
    if (result) {
      st.SkipWithError(result->c_str());
      break;
    }
    run(disconnect_core(bench->app));
  }
  // The client's own share: beyond the core's time to listen (the target is 30 ms).
  st.counters["overhead_ms"] = total * 1e3 / static_cast<double>(st.iterations()) - listen_ms;
}
BENCHMARK(ConnectUntilConnected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

class MemorySettings final : public ProxySwitcher {
 public:
  std::variant<ProxyRecord, std::string> get() override { return record_; }
  std::optional<std::string> set(const ProxyRecord& record) override {
    record_ = record;
    return std::nullopt;
  }

 private:
  ProxyRecord record_;
};

void ConnectWithoutDesktopSettings(benchmark::State& st) {
  install_core(*bench->state, std::make_shared<MemorySettings>());
  ConnectUntilConnected(st);
  install_core(*bench->state, gsettings_proxy_switcher());
}
BENCHMARK(ConnectWithoutDesktopSettings)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void SupervisorCpuPerTick(benchmark::State& st) {
  for (auto _ : st) {
    if (auto result = run(connect_core(bench->app))) {
      st.SkipWithError(result->c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the first tick
    const size_t ticks_before = bench->shell->events_named("tuq://stats").size();
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu = cpu_seconds() - cpu_before;
    const size_t ticks = bench->shell->events_named("tuq://stats").size() - ticks_before;
    run(disconnect_core(bench->app));
    st.SetIterationTime(cpu / static_cast<double>(ticks ? ticks : 1));
    st.counters["ticks"] = static_cast<double>(ticks);
    st.counters["cpu_us_per_tick"] = cpu * 1e6 / static_cast<double>(ticks ? ticks : 1);
  }
}
BENCHMARK(SupervisorCpuPerTick)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

// The pure part of a tick: parse the metrics document and sum the proxy tags.
void TickMetricsParse(benchmark::State& st) {
  std::string body = R"({"cmdline":["xray","run","-c","x.json"],"memstats":{"Alloc":123456,"HeapSys":7890123},
    "stats":{"inbound":{"tuq-in":{"uplink":123456,"downlink":654321}},
    "outbound":{"proxy":{"uplink":123456789,"downlink":987654321},"direct":{"uplink":12,"downlink":34}}}})";
  std::vector<std::string> tags = {"proxy"};
  for (auto _ : st) {
    auto doc = json_parse(body);
    benchmark::DoNotOptimize(read_outbound_traffic(*doc, tags));
  }
}
BENCHMARK(TickMetricsParse);

}  // namespace

int main(int argc, char** argv) {
  set_up();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run(shutdown_core(bench->app));
  bench->rt->shutdown();
  std::error_code ec;
  fs::remove_all(bench->root, ec);
  return 0;
}

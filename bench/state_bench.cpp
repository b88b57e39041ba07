// The stored records at scale.
//   PersistToText/<n>: state.json with n latency results; the time per entry must stay flat.
//   ServersFromText10k: servers.json of 10,000 servers read back at start.
//   ServersToText10k: the same list written out.
// After the runs, the start-up read is measured in a fresh process per list size (2 and
// 10,000 servers): its resident memory once the state is loaded, and its peak while loading.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "bench_links.hpp"
#include "state.hpp"
#include "tuq/sub.hpp"

using namespace tuq;
using namespace tuq::bench_links;
namespace fs = std::filesystem;

namespace {

// Generated share links pass through parse_subscription to give the server list, and its
// 10,000-server text is cached once and shared by both server benchmarks and the memory
// measurement. The executable plays two roles. Started normally, it times the benchmarks, then
// writes a servers.json per list size and runs itself again with --load. That child times nothing:
// it loads the folder, prints one line of numbers and exits, and the parent reads the line through
// a pipe.
std::vector<Server> servers(int count) {
  Rng rng;
  std::string body;
  for (int i = 0; i < count; ++i) {
    body += share_link(rng, i);
    body += '\n';
  }
  auto parsed = parse_subscription(body);
  if (!std::holds_alternative<std::vector<Server>>(parsed)) std::abort();
  return std::get<std::vector<Server>>(std::move(parsed));
}

const std::string& servers_10k_text() {
  static const std::string text = servers_to_text(servers(10000));
  return text;
}

void PersistToText(benchmark::State& st) {
  Persist p;
  // Every key has the same length, since 1000000 + i keeps seven digits up to the largest case,
  // and the values cycle through 0 to 899, so the text per entry hardly varies between sizes.
  for (int64_t i = 0; i < st.range(0); ++i) p.pings["srv-" + std::to_string(1000000 + i)] = static_cast<int32_t>(i % 900);
  size_t bytes = 0;
  for (auto _ : st) {
    std::string text = persist_to_text(p, nullptr);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // The rate is entries times iterations over the elapsed time, and kInvert turns it into seconds
  // per entry. With 1,000 entries at 0.1 ms per iteration that is 1e-7, which the console shows as
  // 100n.
  st.counters["ns_per_entry"] = benchmark::Counter(static_cast<double>(st.range(0)),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(PersistToText)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void ServersFromText10k(benchmark::State& st) {
  const std::string& text = servers_10k_text();
  for (auto _ : st) {
    auto read = servers_from_text(text);
    if (!std::holds_alternative<std::vector<Server>>(read)) st.SkipWithError("servers.json did not read back");
    benchmark::DoNotOptimize(read);
    // Destroying 10,000 servers is not part of reading them, so the result is moved into a block
    // and dies while the clock is stopped. Otherwise it would be freed at the end of the loop
    // body, inside the timing.
    st.PauseTiming();
    { auto dead = std::move(read); }
    st.ResumeTiming();
  }
  st.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(ServersFromText10k)->Unit(benchmark::kMillisecond)->Repetitions(3);

void ServersToText10k(benchmark::State& st) {
  auto list = std::get<std::vector<Server>>(servers_from_text(servers_10k_text()));
  for (auto _ : st) {
    std::string text = servers_to_text(list);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(ServersToText10k)->Unit(benchmark::kMillisecond)->Repetitions(3);

// VmRSS and VmHWM of this process, in KiB.
std::pair<long, long> memory_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

// In a fresh process: loads the data folder as the client does at start and reports.
int load_and_report(const fs::path& data) {
  auto [rss0, hwm0] = memory_kib();
  auto state = load_app_state(data, data / "cores");
  // Counted in place, because a copy of the list could raise the resident memory read next. The
  // state must also outlive that reading.
  const size_t count = state->servers.with([](const std::vector<Server>& l) { return l.size(); });
  auto [rss1, hwm1] = memory_kib();
  std::printf("%zu %ld %ld %ld\n", count, rss0, rss1, hwm1);
  (void)hwm0;
  return 0;
}

void report_start_memory() {
  std::string tmpl = (fs::temp_directory_path() / "tuq-state-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return;
  const fs::path root = tmpl;
  long rss_small = 0;
  // The small list must come first: its RSS is the baseline subtracted from that of the large one.
  for (int count : {2, 10000}) {
    const fs::path data = root / std::to_string(count);
    fs::create_directories(data);
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the child opens it.
    std::ofstream(data / "servers.json", std::ios::binary)
        << (count == 10000 ? servers_10k_text() : servers_to_text(servers(count)));
    // The link is resolved here because inside the command /proc/self would mean whichever process
    // opens it, not this benchmark.
    const std::string cmd = "'" + fs::read_symlink("/proc/self/exe").string() + "' --load '" + data.string() + "'";
    FILE* child = ::popen(cmd.c_str(), "r");
    size_t n = 0;
    long rss0 = 0, rss1 = 0, hwm = 0;
    if (!child || std::fscanf(child, "%zu %ld %ld %ld", &n, &rss0, &rss1, &hwm) != 4) std::abort();
    ::pclose(child);
    if (count == 2) rss_small = rss1;
    std::printf("start-up read of %zu servers: RSS %.1f MiB before, %.1f MiB loaded (peak %.1f MiB)%s\n", n,
                rss0 / 1024.0, rss1 / 1024.0, hwm / 1024.0,
                count == 2 ? "" : ("; +" + std::to_string((rss1 - rss_small) / 1024) + " MiB over 2 servers").c_str());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the cached text is built, which would otherwise count in the child's memory.
  if (argc == 3 && std::string_view(argv[1]) == "--load") return load_and_report(argv[2]);
  (void)servers_10k_text();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report_start_memory();
  return 0;
}

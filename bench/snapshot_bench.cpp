// The snapshot with 1,000 (and 10,000) servers and a full pings map, built after every state
// change (the event path) and as the answer of the `snapshot` command (the command path, up to
// the reply text the page receives).
#include <benchmark/benchmark.h>

#include "main.hpp"
#include "state.hpp"

namespace {

std::shared_ptr<tuq::AppState> big_state(int count) {
  tuq::Persist p;
  p.settings.lang = "ru";
  tuq::Subscription sub;
  sub.url = "https://sub.example.invalid/0123456789abcdef";
  sub.meta.title = "Tuq Pro";
  sub.meta.userinfo = tuq::UserInfo{123456789, 987654321, 107374182400, 1767225600};
  sub.meta.update_interval_h = 12;
  sub.meta.announce = "Добро пожаловать";
  sub.meta.support_url = "https://t.me/support";
  sub.updated_at = 1700000000;
  p.subscription = sub;
  p.hwid = "0123456789abcdef0123456789abcdef";
  p.auth.refresh = "refresh";
  std::vector<tuq::Server> servers;
  for (int i = 0; i < count; ++i) {
    tuq::Server s;
    s.id = "srv-" + std::to_string(i) + "-a1b2c3d4";
    s.name = "Server number " + std::to_string(i) + " Амстердам";
    s.flag = "🇳🇱";
    s.description = "10 Gbit/s, streaming";
    s.group = static_cast<tuq::ServerGroup>(i % 4);
    s.protocol = i % 2 ? "vless" : "hysteria2";
    s.balancer = i % 10 == 0;
    s.config = tuq::Json::parse(
        R"({"outbounds":[{"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":"h.example","port":443,"users":[{"id":"uuid"}]}]}}]})");
    p.pings[s.id] = i % 7 == 0 ? -1 : 40 + i % 300;
    servers.push_back(std::move(s));
  }
  p.selected = servers[static_cast<size_t>(count / 2)].id;
  return std::make_shared<tuq::AppState>("data", "cores", tuq::HttpClient::create(), std::move(p),
                                         std::move(servers), std::nullopt);
}

// What emit_state does: the snapshot built and serialised to the text the page receives.
void BM_SnapshotText(benchmark::State& st) {
  auto state = big_state(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    std::string text = tuq::build_snapshot_text(*state);
    benchmark::DoNotOptimize(text);
  }
  st.counters["bytes"] = static_cast<double>(tuq::build_snapshot_text(*state).size());
}
BENCHMARK(BM_SnapshotText)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The object form, for callers that want a document tree (the text parsed once more).
void BM_SnapshotObject(benchmark::State& st) {
  auto state = big_state(1000);
  for (auto _ : st) {
    auto doc = tuq::build_snapshot(*state);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_SnapshotObject)->Unit(benchmark::kMicrosecond);

// The command as the page calls it: dispatched, answered, and its reply envelope written.
void BM_SnapshotCommand(benchmark::State& st) {
  auto state = big_state(static_cast<int>(st.range(0)));
  tuq::CommandContext context{tuq::AppHandle{state, nullptr, {}}, nullptr, nullptr, [] {}};
  size_t bytes = 0;
  for (auto _ : st) {
    std::string reply;
    tuq::dispatch_command(context, "snapshot", tuq::Json::object(),
                          [&](tuq::CommandResult r) { reply = tuq::reply_envelope(r); });
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotCommand)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

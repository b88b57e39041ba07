// Turning a subscription body into servers, against reading the stored servers.json back.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "bench_links.hpp"
#include "tuq/json.hpp"
#include "tuq/share.hpp"
#include "tuq/sub.hpp"

using namespace tuq;
using namespace tuq::bench_links;

namespace {

// The lambda runs on the first call alone; later calls return the same string. A first call inside
// a timed loop would add the building to the result, so callers take the reference before their
// loop and main warms the bodies up.
const std::string& lines_body() {
  static const std::string body = [] {
    Rng rng;
    std::string out;
    for (int i = 0; i < 10000; ++i) {
      out += share_link(rng, i);
      // Mixes CRLF and LF ends within one body. The draw comes from the generator that share_link
      // is also given, so removing it can change the links that follow.
      out += rng.next(2) ? "\r\n" : "\n";
    }
    return out;
  }();
  return body;
}

// 1,000 full configurations: one-link configurations with descriptions, balancers and more routing.
const std::string& json_body() {
  static const std::string body = [] {
    Rng rng;
    Json array = Json::array();
    for (int i = 0; i < 1000; ++i) {
      Json config = *link_to_xray_config(share_link(rng, i));
      config["meta"] = Json::object({{"serverDescription", "  Сервер №" + std::to_string(i) + ", 10 Гбит/с  "}});
      // Taken after "meta" is added, because an ordered object keeps its members in a vector and a
      // new key may move them. Adding "balancers" to routing below can move this array for the
      // same reason, so the reference must not be used after that.
      Json& rules = config["routing"]["rules"];
      rules.push_back(Json::object({{"type", "field"}, {"domain", Json::array({"geosite:category-ads-all"})}, {"outboundTag", "block"}}));
      if (i % 10 == 0) {
        // Every tenth configuration (i = 0, 10, ... 990, so 100 of them) gets a copy of its first
        // outbound. Index 3 on the next line is that copy only while a converted link has exactly
        // three outbounds.
        config["outbounds"].push_back(config["outbounds"][0]);
        config["outbounds"][3]["tag"] = "proxy2";
        // Xray matches selectors by tag prefix, so "proxy" takes in "proxy2" as well.
        config["routing"]["balancers"] = Json::array({Json::object({{"tag", "best"}, {"selector", Json::array({"proxy"})}})});
      }
      array.push_back(std::move(config));
    }
    return json_compact(array);
  }();
  return body;
}

// For set-up and counters, outside the timed loops: a body that fails to parse ends the run
// instead of giving a meaningless figure. The std::move lets std::get move the vector out of the
// variant rather than copy it.
std::vector<Server> parse_or_die(std::string_view body) {
  auto result = parse_subscription(body);
  if (!std::holds_alternative<std::vector<Server>>(result)) {
    std::fprintf(stderr, "benchmark body did not parse\n");
    std::abort();
  }
  return std::get<std::vector<Server>>(std::move(result));
}

// servers.json: a compact array of the eight keys in their stored order.
const std::string& servers_json() {
  // Derived from lines_body, so the parse and the read-back handle the same servers and their
  // times can be compared.
  static const std::string text = [] {
    Json out = Json::array();
    for (Server& s : parse_or_die(lines_body())) {
      Json o = Json::object();
      o["id"] = s.id;
      o["name"] = s.name;
      o["flag"] = s.flag;
      o["description"] = s.description;
      o["group"] = std::string(server_group_text(s.group));
      o["protocol"] = s.protocol;
      o["balancer"] = s.balancer;
      o["config"] = s.config.tree();
      out.push_back(std::move(o));
    }
    return json_compact(out);
  }();
  return text;
}

// Freeing the result is no part of either job; both sides leave it out of the time.
template <class T>
void discard(benchmark::State& state, T&& value) {
  // The inner block destroys the value before timing resumes; without it the destructor would run
  // at the function's end, on the clock. Pass an rvalue: with an lvalue T becomes a reference and
  // the move does not compile.
  state.PauseTiming();
  { T dead = std::move(value); }
  state.ResumeTiming();
}

void BM_ParseLines10k(benchmark::State& state) {
  const std::string& body = lines_body();
  for (auto _ : state) {
    auto result = parse_subscription(body);
    benchmark::DoNotOptimize(result);
    discard(state, std::move(result));
  }
  // Total bytes over all iterations, from which the library reports a throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["servers"] = static_cast<double>(parse_or_die(body).size());
}
BENCHMARK(BM_ParseLines10k)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_ParseJson1k(benchmark::State& state) {
  const std::string& body = json_body();
  for (auto _ : state) {
    auto result = parse_subscription(body);
    benchmark::DoNotOptimize(result);
    discard(state, std::move(result));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseJson1k)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Times the text to a Json tree only; no Server is built from it.
void BM_ReadBackServersJson10k(benchmark::State& state) {
  const std::string& text = servers_json();
  for (auto _ : state) {
    auto doc = json_parse(text);
    benchmark::DoNotOptimize(doc);
    discard(state, std::move(doc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadBackServersJson10k)->Unit(benchmark::kMillisecond)->Repetitions(5);

// The streaming reader against json_parse on the same text: a realistic array, an element
// with 300,000 empty outbounds, and one with 100,000 keys.
const std::string& many_empty_body() {
  // The outer array has a single element, so the 300,000 objects are nested values and
  // read_array's shortcut for empty top-level elements does not apply to them. The text is about
  // 900 kB.
  static const std::string body = [] {
    std::string out = R"([{"remarks":"x","outbounds":[)";
    for (int i = 0; i < 300000; ++i) out += i ? ",{}" : "{}";
    return out + "]}]";
  }();
  return body;
}

const std::string& many_keys_body() {
  // Gives "k0":0,"k1":1 and so on, every key distinct. A builder that searched the object before
  // each insertion would make about 5 billion key comparisons here.
  static const std::string body = [] {
    std::string out = R"([{"remarks":"x","outbounds":[],)";
    for (int i = 0; i < 100000; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return out + "}]";
  }();
  return body;
}

// The index is the benchmarks' Arg and also the position in main's list of labels; keep the three
// in step.
const std::string& reader_body(int which) {
  switch (which) {
    case 0:
      return json_body();
    case 1:
      return many_empty_body();
    default:
      return many_keys_body();
  }
}

void BM_ReadArrayElements(benchmark::State& state) {
  const std::string& text = reader_body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Fresh in each iteration, so its growth is timed along with the reading, while discard keeps
    // the freeing out.
    std::vector<Json> elements;
    bool ok = json_parse_array_elements(text, [&](Json&& e) { elements.push_back(std::move(e)); });
    benchmark::DoNotOptimize(ok);
    discard(state, std::move(elements));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadArrayElements)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_ReadWholeDocument(benchmark::State& state) {
  const std::string& text = reader_body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = json_parse(text);
    benchmark::DoNotOptimize(doc);
    discard(state, std::move(doc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadWholeDocument)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(3);

// Console output as usual, plus the real time per iteration of each run for the ratio.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Repetitions also yield mean, median and deviation rows, which are not measurements; a
      // failed run has no usable time.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // The adjusted time is in the run's own unit. For 2500 in microseconds: 2500 * 1e3 / 1e6 =
      // 2.5 ms.
      double t = run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                 benchmark::GetTimeUnitMultiplier(run.time_unit);
      // Best of the repetitions: other work on the machine only ever adds time.
      std::string name = run.run_name.function_name;
      // Gives names such as "BM_ReadArrayElements/1", which main looks up. The repetition suffix
      // is left out, so all repetitions share one entry.
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      // emplace leaves an existing entry alone: times of 9.1, 8.7 and 8.9 end as 8.7.
      auto [it, inserted] = ms.emplace(name, t);
      if (!inserted && t < it->second) it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

// Written out instead of BENCHMARK_MAIN because the summary needs the recording reporter.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  // Build the inputs before timing anything.
  (void)servers_json();
  (void)json_body();
  (void)many_empty_body();
  (void)many_keys_body();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto parse = reporter.ms.find("BM_ParseLines10k");
  auto read_back = reporter.ms.find("BM_ReadBackServersJson10k");
  // A command-line filter may leave out either benchmark; the comparison is printed only when both
  // ran. A ratio below 1 means parsing the links was faster than the read-back.
  if (parse != reporter.ms.end() && read_back != reporter.ms.end()) {
    std::printf("\nBest of 5 repetitions.\n10,000-line body: parse_subscription %.2f ms, servers.json read-back %.2f ms (%zu bytes), ratio %.3f\n",
                parse->second, read_back->second, servers_json().size(), parse->second / read_back->second);
  }
  if (auto json = reporter.ms.find("BM_ParseJson1k"); json != reporter.ms.end()) {
    std::printf("1,000-configuration JSON array: parse_subscription %.2f ms (%zu bytes)\n", json->second,
                json_body().size());
  }
  const char* bodies[] = {"1,000-configuration array", "300,000 empty outbounds", "100,000 keys"};
  for (int i = 0; i < 3; ++i) {
    auto stream = reporter.ms.find("BM_ReadArrayElements/" + std::to_string(i));
    auto whole = reporter.ms.find("BM_ReadWholeDocument/" + std::to_string(i));
    if (stream == reporter.ms.end() || whole == reporter.ms.end()) continue;
    std::printf("%s (%zu bytes): json_parse_array_elements %.2f ms, json_parse %.2f ms, ratio %.2f\n", bodies[i],
                reader_body(i).size(), stream->second, whole->second, stream->second / whole->second);
  }
  benchmark::Shutdown();
  return 0;
}

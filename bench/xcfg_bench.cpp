/*
 * Times the preparation of Xray configurations and the reading of traffic counters on generated
 * input. Each benchmark builds its input before the timed loop, so only the calls inside the loop
 * count towards the result. Results go through DoNotOptimize, which stops the compiler from
 * dropping work whose outcome is otherwise unused. Two pairs of benchmarks share the same input
 * and differ by one JSON step, so subtracting their times gives the rough cost of writing or
 * parsing.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tuq/json.hpp"
#include "tuq/xcfg.hpp"

namespace {

// A server configuration shaped like the service's: local inbounds, a proxy outbound with
// reality settings, direct/block/dns outbounds and routing rules.
tuq::Json server_config(int i) {
  // The number goes into the remarks and the server address only: 7 gives "de7.example.com".
  // Everything else is identical in each configuration.
  std::string n = std::to_string(i);
  auto doc = tuq::json_parse(R"({
    "remarks": "🇩🇪 Germany )" + n + R"(",
    "log": {"loglevel": "warning"},
    "dns": {"servers": ["1.1.1.1", "8.8.8.8"]},
    "inbounds": [
      {"tag": "socks", "port": 10808, "listen": "127.0.0.1", "protocol": "socks",
       "settings": {"udp": true}, "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}},
      {"tag": "http", "port": 10809, "listen": "127.0.0.1", "protocol": "http"}
    ],
    "outbounds": [
      {"tag": "proxy", "protocol": "vless",
       "settings": {"vnext": [{"address": "de)" + n + R"(.example.com", "port": 443,
         "users": [{"id": "6f1c1f44-9f0f-4b7e-9d7b-0d3c1e2f3a4b", "encryption": "none",
                    "flow": "xtls-rprx-vision"}]}]},
       "streamSettings": {"network": "tcp", "security": "reality",
         "realitySettings": {"serverName": "www.example.org", "fingerprint": "chrome",
           "publicKey": "SZtK0nTnB5Ew8p2oXg0kq3b0yG2bq0m2nTz5eQj3cHs", "shortId": "6ba85179e30d4fc2"},
         "sockopt": {"dialerProxy": "frag"}}},
      {"tag": "frag", "protocol": "freedom", "settings": {"fragment": {"packets": "tlshello"}}},
      {"tag": "direct", "protocol": "freedom"},
      {"tag": "block", "protocol": "blackhole"},
      {"tag": "dns-out", "protocol": "dns"}
    ],
    "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
      {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
      {"type": "field", "port": "53", "outboundTag": "dns-out"},
      {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}]},
    "meta": {"serverDescription": "fast"}
  })");
  // A text that fails to parse yields a null document, not an error.
  return doc ? *doc : tuq::Json();
}

std::vector<tuq::Json> server_configs(int count) {
  std::vector<tuq::Json> out;
  for (int i = 0; i < count; ++i) out.push_back(server_config(i));
  return out;
}

std::string metrics_text(int tags) {
  // This opening leaves three objects open (the root, "stats" and "outbound"), which the "}}}" at
  // the end closes.
  std::string text = R"({"cmdline":["xray","run"],"memstats":{"Alloc":4201984},"stats":{)"
                     R"("inbound":{"tuq-in":{"uplink":1,"downlink":2}},"outbound":{)";
  for (int i = 0; i < tags; ++i) {
    if (i) text += ',';
    // For i = 2 this writes "s2.proxy" with uplink 1002 and downlink 900002.
    text += "\"s" + std::to_string(i) + ".proxy\":{\"uplink\":" + std::to_string(1000 + i) +
            ",\"downlink\":" + std::to_string(900000 + i) + "}";
  }
  return text + "}}}";
}

// The names must match those written by metrics_text. A missing counter counts as 0, so a mismatch
// would give smaller sums without any error.
std::vector<std::string> metrics_tags(int tags) {
  std::vector<std::string> out;
  for (int i = 0; i < tags; ++i) {
    std::string tag = "s";
    tag += std::to_string(i);
    tag += ".proxy";
    out.push_back(std::move(tag));
  }
  return out;
}

void BM_BuildPingConfig1000(benchmark::State& state) {
  const std::vector<tuq::Json> configs = server_configs(1000);
  for (auto _ : state) {
    // With one port per usable server, 1000 servers reach at most 24100 + 999 = 25099, well below
    // the 65535 limit that makes the call fail.
    auto result = tuq::build_ping_config(configs, 24100);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BuildPingConfig1000)->Unit(benchmark::kMillisecond);

void BM_BuildPingConfig1000AndWrite(benchmark::State& state) {
  const std::vector<tuq::Json> configs = server_configs(1000);
  for (auto _ : state) {
    auto result = tuq::build_ping_config(configs, 24100);
    // std::get throws if the build returned an error text, so a failed build cannot be timed as a
    // success.
    std::string text = tuq::json_compact(std::get<tuq::PingConfig>(result).config);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BuildPingConfig1000AndWrite)->Unit(benchmark::kMillisecond);

void BM_NormalizeOne(benchmark::State& state) {
  const tuq::Json config = server_config(1);
  for (auto _ : state) {
    auto result = tuq::normalize_xray_config(config, tuq::CorePorts{23808, 23818});
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_NormalizeOne)->Unit(benchmark::kMicrosecond);

void BM_ReadOutboundTraffic1000(benchmark::State& state) {
  // Parsed once, outside the loop, so this measures the summing alone.
  const tuq::Json metrics = *tuq::json_parse(metrics_text(1000));
  const std::vector<std::string> tags = metrics_tags(1000);
  for (auto _ : state) {
    // All 1000 tags are present, so the sums should be 1499500 up and 900499500 down.
    auto sums = tuq::read_outbound_traffic(metrics, tags);
    benchmark::DoNotOptimize(sums);
  }
}
BENCHMARK(BM_ReadOutboundTraffic1000)->Unit(benchmark::kMicrosecond);

// What the supervisor does each second: parse the fetched text, then sum.
void BM_ParseAndReadOutboundTraffic1000(benchmark::State& state) {
  const std::string text = metrics_text(1000);
  const std::vector<std::string> tags = metrics_tags(1000);
  for (auto _ : state) {
    // Parsing belongs inside the loop here because each new fetch brings a new text.
    auto doc = tuq::json_parse(text);
    auto sums = tuq::read_outbound_traffic(*doc, tags);
    benchmark::DoNotOptimize(sums);
  }
}
BENCHMARK(BM_ParseAndReadOutboundTraffic1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

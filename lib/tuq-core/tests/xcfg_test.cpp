/*
 * Runs the tuq config functions on fixture files and inline JSON and compares what comes back. The
 * functions that can refuse return either a result or an error text, so the tests check which
 * alternative is held before they take it out. Documents are compared as compact text, which makes
 * key order count as well as values. Many of the cases sit at edges: the last usable port, the top
 * of a 64-bit counter, and JSON of the wrong shape.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tuq/json.hpp"
#include "tuq/xcfg.hpp"

using namespace tuq;

namespace {

// A file that cannot be opened yields empty text rather than an error, so the caller has to
// notice. Binary mode keeps the bytes as they are on disk.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TUQ_FIXTURES) + "/xcfg/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ADD_FAILURE marks the test as failed without leaving it, which a helper that returns a value
// needs, since the ASSERT macros only work in void functions. The null value returned then lets
// the test run on.
Json fixture_json(const std::string& name) {
  auto doc = json_parse(read_fixture(name));
  if (!doc) ADD_FAILURE() << "fixture does not parse: " << name;
  return doc ? *doc : Json();
}

// The text "null" is a valid document here and passes the check. A failed parse also returns null,
// but has marked the test as failed by then.
Json parse(const char* text) {
  auto doc = json_parse(text);
  if (!doc) ADD_FAILURE() << "test JSON does not parse: " << text;
  return doc ? *doc : Json();
}

// The first number is where local inbounds start, as the test with 65534 below shows.
constexpr CorePorts ports{23808, 23818};
constexpr uint64_t u64_max = std::numeric_limits<uint64_t>::max();

}  // namespace

// ---- normalize_xray_config ----

struct NormalizeCase {
  // Stem of the .in.json and .out.json fixture pair, and also the suffix of the test's name, so it
  // may hold only letters, digits and underscores.
  const char* name;
  // Expected proxy tags in document order, with repeats kept.
  std::vector<std::string> tags;
};

class NormalizeFixture : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeFixture, WholeDocumentMatches) {
  const NormalizeCase& c = GetParam();
  const Json input = fixture_json(std::string("normalize_") + c.name + ".in.json");
  // Snapshot taken before the call, so that a change made through shared data would show at the
  // end of the test.
  const std::string before = json_compact(input);
  auto result = normalize_xray_config(input, ports);
  // The streamed std::get runs only when the assertion fails, which is when the variant does hold
  // a string. Run on success, it would throw.
  ASSERT_TRUE(std::holds_alternative<NormalizedConfig>(result)) << std::get<std::string>(result);
  const auto& norm = std::get<NormalizedConfig>(result);
  EXPECT_EQ(json_compact(norm.config),
            json_compact(fixture_json(std::string("normalize_") + c.name + ".out.json")));
  EXPECT_EQ(norm.proxy_tags, c.tags);
  EXPECT_EQ(json_compact(input), before);  // the input is left alone
}

// The lambda puts the case name in the test name, so a failure reads
// WholeDocumentMatches/key_order rather than ending in a bare index.
INSTANTIATE_TEST_SUITE_P(
    Xcfg, NormalizeFixture,
    testing::Values(
        // remarks/log/inbounds/outbounds/meta comes back as outbounds/log/inbounds/stats/...
        NormalizeCase{"key_order", {"proxy", "proxy"}},
        NormalizeCase{"no_inbounds", {"p"}},
        NormalizeCase{"only_tun", {}},
        NormalizeCase{"odd_inbounds", {}},
        NormalizeCase{"mixed_elements", {"wg", "wg"}}),
    [](const testing::TestParamInfo<NormalizeCase>& info) { return std::string(info.param.name); });

// The expected order is what you get when each removed key is replaced by the last one. Dropping
// "remarks" moves "meta" to the front, dropping "meta" then moves "outbounds" there, and the three
// new keys go to the end.
TEST(Xcfg, NormalizeTopLevelKeyOrderFollowsRemovals) {
  const Json input = parse(
      R"({"remarks":"r","log":{},"inbounds":[],"outbounds":[],"meta":{}})");
  auto result = normalize_xray_config(input, ports);
  ASSERT_TRUE(std::holds_alternative<NormalizedConfig>(result));
  std::vector<std::string> keys;
  for (const auto& item : std::get<NormalizedConfig>(result).config.items()) {
    keys.push_back(item.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"outbounds", "log", "inbounds", "stats", "policy",
                                            "metrics"}));
}

// An empty outbounds array is accepted elsewhere in these tests. What is refused is a missing,
// null or non-array value, and a root that is not an object, even an array wrapping a good
// configuration.
TEST(Xcfg, NormalizeRefusesWhatIsNoConfiguration) {
  struct Case {
    const char* json;
    std::string_view error;
  } cases[] = {
      {R"([{"outbounds":[]}])", xcfg_not_object},
      {R"("text")", xcfg_not_object},
      {"null", xcfg_not_object},
      {"42", xcfg_not_object},
      {R"({})", xcfg_no_outbounds},
      {R"({"outbounds":{}})", xcfg_no_outbounds},
      {R"({"outbounds":null,"inbounds":[]})", xcfg_no_outbounds},
  };
  // The table compares against the constants and would still pass if their wording changed, so the
  // exact texts are pinned here.
  EXPECT_EQ(xcfg_not_object, "config is not an object");
  EXPECT_EQ(xcfg_no_outbounds, "config has no outbounds");
  for (const Case& c : cases) {
    auto result = normalize_xray_config(parse(c.json), ports);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.json;
    EXPECT_EQ(std::get<std::string>(result), c.error) << c.json;
  }
}

// Starting at 65534, two local inbounds take 65534 and 65535. A third would need 65536, which is 0
// in 16 bits, so the whole call must fail instead.
TEST(Xcfg, NormalizeFailsRatherThanWrapPortsPast65535) {
  const char* two_local =
      R"({"inbounds":[{"protocol":"socks"},{"protocol":"http"}],"outbounds":[]})";
  const char* three_local =
      R"({"inbounds":[{"protocol":"socks"},{"protocol":"http"},{"protocol":"mixed"}],"outbounds":[]})";

  auto fits = normalize_xray_config(parse(two_local), CorePorts{65534, 100});
  ASSERT_TRUE(std::holds_alternative<NormalizedConfig>(fits));
  const Json& inbounds = std::get<NormalizedConfig>(fits).config["inbounds"];
  EXPECT_EQ(inbounds[0]["port"], 65534);
  EXPECT_EQ(inbounds[1]["port"], 65535);

  auto past = normalize_xray_config(parse(three_local), CorePorts{65534, 100});
  ASSERT_TRUE(std::holds_alternative<std::string>(past));
  EXPECT_EQ(std::get<std::string>(past), xcfg_local_ports_exhausted);

  // The added inbound takes exactly `mixed`, which always fits.
  auto added = normalize_xray_config(parse(R"({"outbounds":[]})"), CorePorts{65535, 65535});
  ASSERT_TRUE(std::holds_alternative<NormalizedConfig>(added));
  EXPECT_EQ(json_compact(std::get<NormalizedConfig>(added).config["inbounds"][0]["port"]), "65535");
  EXPECT_EQ(json_compact(std::get<NormalizedConfig>(added).config["metrics"]),
            R"({"tag":"tuq-metrics","listen":"127.0.0.1:65535"})");
}

// ---- proxy_outbound_tags, is_tun_inbound ----

TEST(Xcfg, ProxyOutboundTags) {
  // The first row shows the rules: repeated tags stay, protocol names are matched with case so
  // "Freedom" counts as a proxy, and entries without a string protocol and a string tag are passed
  // over.
  struct Case {
    const char* json;
    std::vector<std::string> tags;
  } cases[] = {
      {R"({"outbounds":[{"protocol":"vless","tag":"a"},{"protocol":"freedom","tag":"d"},
          {"protocol":"trojan","tag":"a"},{"protocol":"blackhole","tag":"b"},
          {"protocol":"dns","tag":"n"},{"protocol":"loopback","tag":"l"},{"protocol":"block","tag":"k"},
          {"protocol":"ss"},{"protocol":"vmess","tag":1},{"tag":"np"},"x",
          {"protocol":"Freedom","tag":"F"}]})",
       {"a", "a", "F"}},
      {R"({"outbounds":{}})", {}},
      {R"({})", {}},
      {R"([{"protocol":"vless","tag":"a"}])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(proxy_outbound_tags(parse(c.json)), c.tags) << c.json;
}

// Only an object whose "protocol" is exactly the string "tun" counts. Case, a trailing space or an
// enclosing array makes it false, and other keys do not matter.
TEST(Xcfg, IsTunInbound) {
  struct Case {
    const char* json;
    bool tun;
  } cases[] = {
      {R"({"protocol":"tun"})", true},
      {R"({"tag":"x","protocol":"tun","port":0})", true},
      {R"({"protocol":"TUN"})", false},
      {R"({"protocol":"tun "})", false},
      {R"({"protocol":["tun"]})", false},
      {R"({"type":"tun"})", false},
      {R"("tun")", false},
      {R"([{"protocol":"tun"}])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_tun_inbound(parse(c.json)), c.tun) << c.json;
}

// ---- build_ping_config ----

TEST(Xcfg, PingConfigOverMixedServers) {
  // The first number of each expected pair is the server's index in this list, so a measurement
  // can be traced back to its server even though others were skipped.
  const Json list = fixture_json("ping_servers.in.json");
  ASSERT_TRUE(list.is_array());
  std::vector<Json> configs(list.begin(), list.end());
  auto result = build_ping_config(configs, 24100);
  ASSERT_TRUE(std::holds_alternative<PingConfig>(result));
  const auto& ping = std::get<PingConfig>(result);
  EXPECT_EQ(json_compact(ping.config), json_compact(fixture_json("ping_servers.out.json")));
  // Ports are dense while the "in"/"s" numbers follow the list positions.
  using Pairs = std::vector<std::pair<size_t, uint16_t>>;
  EXPECT_EQ(ping.ports, (Pairs{{0, 24100}, {6, 24101}, {7, 24102}}));
}

// Having nothing to ping is a success, not an error. The result is a complete configuration that
// sends all TCP and UDP to a blackhole, with no ports.
TEST(Xcfg, PingConfigWithoutUsableServers) {
  const char* expected =
      R"({"log":{"loglevel":"error"},"inbounds":[],)"
      R"("outbounds":[{"tag":"tuq-ping-block","protocol":"blackhole"}],)"
      R"("routing":{"domainStrategy":"AsIs","rules":[)"
      R"({"type":"field","network":"tcp,udp","outboundTag":"tuq-ping-block"}]}})";
  std::vector<Json> none;
  std::vector<Json> unusable{parse("[]"), parse(R"({"outbounds":[{"protocol":"freedom","tag":"d"}]})")};
  for (const auto* configs : {&none, &unusable}) {
    auto result = build_ping_config(*configs, 24100);
    ASSERT_TRUE(std::holds_alternative<PingConfig>(result));
    EXPECT_EQ(json_compact(std::get<PingConfig>(result).config), expected);
    EXPECT_TRUE(std::get<PingConfig>(result).ports.empty());
  }
}

TEST(Xcfg, PingConfigFailsRatherThanWrapPortsPast65535) {
  const Json server = parse(R"({"outbounds":[{"protocol":"vless","tag":"p"}]})");
  const Json skipped = parse(R"({"outbounds":[]})");
  using Pairs = std::vector<std::pair<size_t, uint16_t>>;

  std::vector<Json> two{server, skipped, server, skipped};  // the skipped ones need no port
  auto fits = build_ping_config(two, 65534);
  ASSERT_TRUE(std::holds_alternative<PingConfig>(fits));
  EXPECT_EQ(std::get<PingConfig>(fits).ports, (Pairs{{0, 65534}, {2, 65535}}));

  // The third server would need port 65536, so no partial list comes back.
  std::vector<Json> three{server, server, server};
  auto past = build_ping_config(three, 65534);
  ASSERT_TRUE(std::holds_alternative<std::string>(past));
  EXPECT_EQ(std::get<std::string>(past), xcfg_ping_ports_exhausted);
}

// ---- read_outbound_traffic ----

TEST(Xcfg, ReadOutboundTraffic) {
  // The fixture's counters can be read off the sums: "direct" adds 3 and 4 to "proxy", and
  // "backup" adds 50 and 500. For "max" and "proxy" the uplink is already at the top and stays
  // there, while the downlink is 1 + 20000 = 20001.
  const Json metrics = fixture_json("metrics.json");
  struct Case {
    std::vector<std::string> tags;
    OutboundTraffic sums;
  } cases[] = {
      {{"proxy"}, {1000, 20000}},
      {{"proxy", "direct", "proxy"}, {1003, 20004}},  // a repeated tag counts once
      {{"backup", "proxy"}, {1050, 20500}},
      {{"PROXY"}, {0, 0}},
      {{"tuq-in"}, {0, 0}},  // inbound counters are not ours
      {{"missing"}, {0, 0}},
      {{}, {0, 0}},
      {{"neg", "frac", "text", "flat"}, {0, 9}},
      {{"huge"}, {0, u64_max}},  // 2^64 is no 64-bit whole number
      {{"max", "proxy"}, {u64_max, 20001}},
      {{"huge", "max"}, {u64_max, u64_max}},  // sums stop at the top instead of wrapping
  };
  for (const Case& c : cases) {
    OutboundTraffic got = read_outbound_traffic(metrics, c.tags);
    EXPECT_EQ(got.uplink, c.sums.uplink) << testing::PrintToString(c.tags);
    EXPECT_EQ(got.downlink, c.sums.downlink) << testing::PrintToString(c.tags);
  }
}

TEST(Xcfg, ReadOutboundTrafficWithoutCounters) {
  const std::vector<std::string> tags{"proxy"};
  // Each document breaks the path stats, outbound, tag at a different level. A wrong shape has to
  // read as zero traffic, not as an error.
  for (const char* doc : {"{}", R"({"stats":{}})", R"({"stats":{"outbound":[{"proxy":{"uplink":1}}]}})",
                          R"({"stats":[]})", R"({"stats":{"outbound":"proxy"}})", "null", "[]",
                          R"("stats")"}) {
    EXPECT_EQ(read_outbound_traffic(parse(doc), tags), (OutboundTraffic{0, 0})) << doc;
  }
}

TEST(Xcfg, ReadOutboundTrafficCountsIntegersBuiltInCode) {
  Json metrics;
  // Integers written in code are stored as signed, while the parser stores non-negative ones as
  // unsigned. The reader must accept 5 in either form and count -7 as 0.
  metrics["stats"]["outbound"]["p"] = Json{{"uplink", 5}, {"downlink", -7}};
  EXPECT_EQ(read_outbound_traffic(metrics, std::vector<std::string>{"p"}), (OutboundTraffic{5, 0}));
}

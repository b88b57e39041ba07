// fake-xray's routing: which outbound a connection takes under the configuration's rules.
#include "xray_config.hpp"

#include <gtest/gtest.h>

#include "tuq/json.hpp"

using namespace tuq;
using namespace tuq::fakexray;

namespace {

const std::string assets = std::string(TUQ_TOOLS_FIXTURES) + "/assets";

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one. A refused configuration marks the test as failed and yields a default
// Config.
Config load(const char* text) {
  auto doc = json_parse(text);
  EXPECT_TRUE(doc);
  auto cfg = load_config(*doc, assets);
  EXPECT_EQ(cfg.index(), 0u) << (cfg.index() == 1 ? std::get<1>(cfg) : "");
  return cfg.index() == 0 ? std::get<0>(cfg) : Config{};
}

// Order matters here, as the first matching rule wins. The udp rule stands before the domain and
// address rules, so it must be skipped for the TCP-style cases below or they would all end in
// "block". The last two rules overlap on port 8005 and differ by inbound, which lets "loop" hand a
// connection from "a" over to "b". Ports and inbound tags appear in more than one JSON form on
// purpose of coverage: list or plain text, range text or number.
constexpr const char* rules_config = R"({
  "inbounds": [
    {"tag": "a", "listen": "127.0.0.1", "port": 1080, "protocol": "mixed"},
    {"tag": "b", "listen": "127.0.0.1", "port": 1081, "protocol": "http"}
  ],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless"},
    {"tag": "direct", "protocol": "freedom"},
    {"tag": "block", "protocol": "blackhole"},
    {"tag": "loop", "protocol": "loopback", "settings": {"inboundTag": "b"}},
    {"tag": "bal-1", "protocol": "trojan"},
    {"tag": "bal-2", "protocol": "trojan"}
  ],
  "routing": {
    "balancers": [{"tag": "bal", "selector": ["bal-"]}],
    "rules": [
      {"type": "field", "protocol": ["bittorrent"], "outboundTag": "block"},
      {"type": "field", "ip": ["geoip:cn"], "outboundTag": "block"},
      {"type": "field", "network": "udp", "outboundTag": "block"},
      {"type": "field",
       "domain": ["full:exact.test", "domain:sub.test", "keyword", "regexp:^re[0-9]+\\.test$",
                  "geosite:category-ads"],
       "outboundTag": "block"},
      {"type": "field", "ip": ["geoip:private", "203.0.113.0/24", "2001:db8::/32"],
       "outboundTag": "direct"},
      {"type": "field", "inboundTag": ["a"], "port": "8000-8010,9999", "outboundTag": "loop"},
      {"type": "field", "inboundTag": "b", "port": 8005, "balancerTag": "bal"}
    ]
  }
})";

// The outbound is the tag expected after loopbacks are followed. A false matched means the final
// pass found no rule and fell back to the first outbound, even if an earlier pass matched the loop
// rule.
struct RouteCase {
  const char* inbound;
  const char* host;
  uint16_t port;
  const char* outbound;
  bool matched;
};

TEST(FakeXrayRouting, RulesInOrderThenTheFirstOutbound) {
  Config cfg = load(rules_config);
  // Near misses sit beside the hits: "full:" refuses x.exact.test, "domain:" takes a.sub.test but
  // not asub.test, and the regexp needs a digit, so re.test falls through. Port 8005 on "a" is
  // within 8000-8010, goes to "loop", re-enters as "b" and reaches the balancer, which gives
  // bal-1. Port 9999 loops as well, but no rule for "b" takes it, so it ends at "proxy".
  const RouteCase cases[] = {
      {"a", "exact.test", 80, "block", true},
      {"a", "EXACT.test", 80, "block", true},
      {"a", "x.exact.test", 80, "proxy", false},
      {"a", "sub.test", 80, "block", true},
      {"a", "a.sub.test", 80, "block", true},
      {"a", "asub.test", 80, "proxy", false},
      {"a", "my-keyword-host.example", 443, "block", true},
      {"a", "re12.test", 80, "block", true},
      {"a", "re.test", 80, "proxy", false},
      {"a", "10.1.2.3", 80, "direct", true},
      {"a", "127.0.0.1", 80, "direct", true},
      {"a", "203.0.113.9", 80, "direct", true},
      {"a", "2001:db8::1", 80, "direct", true},
      {"a", "::1", 80, "direct", true},
      {"a", "8.8.8.8", 80, "proxy", false},
      {"a", "2606:4700::1111", 80, "proxy", false},
      {"a", "example.com", 8005, "bal-1", true},   // loop, then as "b"
      {"a", "example.com", 9999, "proxy", false},  // loop, then nothing matches as "b"
      {"b", "example.com", 8005, "bal-1", true},
      {"b", "example.com", 8006, "proxy", false},
  };
  for (const auto& c : cases) {
    RouteResult r = route(cfg, c.inbound, {c.host, c.port});
    // The result carries an index into cfg.outbounds, not a tag.
    EXPECT_EQ(cfg.outbounds[r.outbound].tag, c.outbound)
        << c.inbound << " " << c.host << ":" << c.port;
    EXPECT_EQ(r.matched, c.matched) << c.host;
  }
}

TEST(FakeXrayRouting, IpRulesSeeADomainOnlyThroughItsResolvedAddress) {
  Config cfg = load(rules_config);
  EXPECT_EQ(cfg.outbounds[route(cfg, "a", {"intranet.test", 80}).outbound].tag, "proxy");
  EXPECT_EQ(
      cfg.outbounds[route(cfg, "a", {"intranet.test", 80}, parse_ip("10.0.0.1")).outbound].tag,
      "direct");
  EXPECT_TRUE(has_ip_rules(cfg));
}

// The first outbound is s0.proxy, so without the last rule an unknown inbound would fall through
// to it. That rule names no inbound and must stay last, or it would also take the traffic of in0
// and in4.
TEST(FakeXrayRouting, LatencyTestShapeSendsUnknownInboundsToTheCatchAll) {
  Config cfg = load(R"({
    "log": {"loglevel": "error"},
    "inbounds": [{"tag": "in0", "listen": "127.0.0.1", "port": 24100, "protocol": "http", "settings": {}},
                 {"tag": "in4", "listen": "127.0.0.1", "port": 24101, "protocol": "http", "settings": {}}],
    "outbounds": [{"tag": "s0.proxy", "protocol": "vless"},
                  {"tag": "s4.proxy", "protocol": "vless",
                   "streamSettings": {"sockopt": {"dialerProxy": "s4.frag"}}},
                  {"tag": "s4.frag", "protocol": "freedom"},
                  {"tag": "tuq-ping-block", "protocol": "blackhole"}],
    "routing": {"domainStrategy": "AsIs", "rules": [
      {"type": "field", "inboundTag": ["in0"], "outboundTag": "s0.proxy"},
      {"type": "field", "inboundTag": ["in4"], "outboundTag": "s4.proxy"},
      {"type": "field", "network": "tcp,udp", "outboundTag": "tuq-ping-block"}]}
  })");
  auto tag = [&](const char* in) {
    return cfg.outbounds[route(cfg, in, {"check.test", 443}).outbound].tag;
  };
  EXPECT_EQ(tag("in0"), "s0.proxy");
  // The result is the outbound the rule names; its dialerProxy, s4.frag, does not replace it.
  EXPECT_EQ(tag("in4"), "s4.proxy");
  EXPECT_EQ(tag("other"), "tuq-ping-block");
  EXPECT_EQ(cfg.outbounds[3].kind, OutboundKind::Blackhole);
  EXPECT_EQ(cfg.inbounds[1].kind, InboundKind::Http);
  // The document has no metrics or stats section, and both must then stay off.
  EXPECT_FALSE(cfg.metrics_port.has_value());
  EXPECT_FALSE(cfg.stats.enabled);
}

// The only outbound loops back to the inbound it came from, and with no rules every pass picks it
// again. Without a limit on hops, route would not return.
TEST(FakeXrayRouting, LoopbackChainsEndAfterEightHops) {
  Config cfg = load(R"({
    "inbounds": [{"tag": "a", "listen": "127.0.0.1", "port": 1080, "protocol": "mixed"}],
    "outbounds": [{"tag": "again", "protocol": "loopback", "settings": {"inboundTag": "a"}}]
  })");
  // When the limit is reached the result is still the loopback outbound, so callers of route can
  // receive that kind and not just a final one.
  EXPECT_EQ(cfg.outbounds[route(cfg, "a", {"x.test", 1}).outbound].kind, OutboundKind::Loopback);
}

}  // namespace

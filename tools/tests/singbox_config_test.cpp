// The checks fake-sing-box makes on the TUN helper's configuration.
#include "singbox_config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tuq/json.hpp"
#include "tuq/tun.hpp"

using namespace tuq;
using namespace tuq::fakesingbox;

namespace {

// The all-traffic configuration as the helper writes it, with two bypassed programs, one
// direct host name and IPv6 on.
constexpr const char* helper_config = R"({
  "log": {"level": "info", "timestamp": true, "output": "/tmp/zedada-tun-1/sing-box.log"},
  "dns": {
    "servers": [{"type": "tcp", "tag": "remote", "server": "1.1.1.1", "detour": "proxy"},
                {"type": "local", "tag": "local"}],
    "rules": [{"domain": ["vpn.example.com"], "server": "local"}],
    "final": "remote",
    "strategy": "ipv4_only"
  },
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "ZedADA-1a2b",
                "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "mtu": 1500,
                "auto_route": true, "strict_route": true, "stack": "mixed"}],
  "outbounds": [{"type": "socks", "tag": "proxy", "server": "127.0.0.1", "server_port": 23808,
                 "version": "5"},
                {"type": "direct", "tag": "direct"}],
  "route": {
    "auto_detect_interface": true,
    "default_domain_resolver": "local",
    "rules": [{"action": "sniff"},
              {"protocol": "dns", "action": "hijack-dns"},
              {"process_name": ["xray", "firefox"], "outbound": "direct"},
              {"ip_is_private": true, "outbound": "direct"}],
    "final": "proxy"
  }
})";

// Every call parses the text again and returns a separate document, so a test can edit its copy
// without affecting the next one. The dereference needs the text above to stay valid JSON.
Json base() { return *json_parse(helper_config); }

// check_config returns a variant: index 0 holds the parsed SingBoxConfig, index 1 the error text.
// The document accepted here is also the starting point of the refusal cases below, so those mean
// something only while this test passes.
TEST(FakeSingBoxConfig, AcceptsTheHelpersConfiguration) {
  auto r = check_config(base());
  // This has to be an ASSERT, because std::get<0> below would throw on a variant holding the
  // error. The streamed std::get<1> is evaluated only when the comparison fails.
  ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
  const SingBoxConfig& cfg = std::get<0>(r);
  EXPECT_EQ(cfg.log_output, "/tmp/zedada-tun-1/sing-box.log");
  EXPECT_TRUE(cfg.timestamp);
  // The size is asserted first because the next lines index element 0.
  ASSERT_EQ(cfg.tuns.size(), 1u);
  EXPECT_EQ(cfg.tuns[0].interface_name, "ZedADA-1a2b");
  // One IPv4 and one IPv6 prefix, as the document was written with IPv6 on.
  EXPECT_EQ(cfg.tuns[0].address.size(), 2u);
}

// Feeds the real output of build_tun_config to the checker, so a field the builder starts to emit
// and the checker does not know fails here, even when the hand-written document above is
// unchanged.
TEST(FakeSingBoxConfig, AcceptsWhatBuildTunConfigMakes) {
  for (bool minimal : {true, false}) {
    // Declared inside the loop so that each pass starts from default options. The minimal pass
    // sets only the interface name and port, the other one also fills the lists, the log path and
    // both flags.
    TunOptions o;
    o.interface_name = "ZedADA-00f3";
    o.socks_port = 23808;
    if (!minimal) {
      o.bypass_processes = {"xray", "telegram-desktop"};
      o.direct_domains = {"vpn.example.com", "edge.example.net"};
      o.log_path = "/tmp/zedada-tun-77/sing-box.log";
      o.strict_route = true;
      o.ipv6 = true;
    }
    auto r = check_config(build_tun_config(o));
    // EXPECT lets the full shape run even if the minimal one fails.
    EXPECT_EQ(r.index(), 0u) << (r.index() == 1 ? std::get<1>(r) : "");
  }
}

// One edit to the accepted document and the exact error it must give. The edit is a function
// because some cases write a value and others remove one.
struct BadCase {
  const char* name;
  std::function<void(Json&)> change;
  const char* error;
};

// Numeric parts of the pointer index arrays, and a missing object key is created. The
// unknown-field cases rely on this: "/inbounds/0/mtu_size" adds a member to the first inbound. A
// mistyped pointer can therefore add a field instead of failing.
void set(Json& doc, const char* pointer, Json value) {
  doc[Json::json_pointer(pointer)] = std::move(value);
}

// Removal goes through the parent: "/outbounds/0/server" looks up "/outbounds/0" and erases its
// key "server". The last part must name an object member, not an array position.
void erase(Json& doc, const char* pointer) {
  Json::json_pointer p(pointer);
  doc[p.parent_pointer()].erase(p.back());
}

TEST(FakeSingBoxConfig, RefusesWhatSingBoxWouldRefuse) {
  // Some rows also pin the order of checks. Renaming outbound 1 to "proxy" leaves the route rules
  // pointing at a missing "direct", yet the duplicate tag must be what gets reported. Others
  // separate type from value: version 5 as a number is a type error, while "6" as text is an
  // unknown value.
  const BadCase cases[] = {
      {"unknown root field", [](Json& d) { set(d, "/extra", 1); },
       R"(config: json: unknown field "extra")"},
      {"unknown nested field", [](Json& d) { set(d, "/inbounds/0/mtu_size", 1); },
       R"(inbounds[0]: json: unknown field "mtu_size")"},
      {"port as text", [](Json& d) { set(d, "/outbounds/0/server_port", "23808"); },
       "outbounds[0].server_port: json: cannot unmarshal string into uint16"},
      {"port too large", [](Json& d) { set(d, "/outbounds/0/server_port", 70000); },
       "outbounds[0].server_port: json: cannot unmarshal number into uint16"},
      {"socks version as number", [](Json& d) { set(d, "/outbounds/0/version", 5); },
       "outbounds[0].version: json: cannot unmarshal number into string"},
      {"socks version unknown", [](Json& d) { set(d, "/outbounds/0/version", "6"); },
       R"(outbounds[0].version: unknown value "6")"},
      {"socks without server", [](Json& d) { erase(d, "/outbounds/0/server"); },
       "outbounds[0]: missing server address"},
      {"duplicate tag", [](Json& d) { set(d, "/outbounds/1/tag", "proxy"); },
       "outbounds[1].tag: duplicate outbound/endpoint tag: proxy"},
      {"bad tun address", [](Json& d) { set(d, "/inbounds/0/address/0", "300.0.0.1/30"); },
       R"(inbounds[0].address[0]: invalid prefix "300.0.0.1/30")"},
      {"tun address without prefix", [](Json& d) { set(d, "/inbounds/0/address/1", "fdfe::1"); },
       R"(inbounds[0].address[1]: invalid prefix "fdfe::1")"},
      {"unknown stack", [](Json& d) { set(d, "/inbounds/0/stack", "fast"); },
       R"(inbounds[0].stack: unknown value "fast")"},
      {"other inbound", [](Json& d) { set(d, "/inbounds/0/type", "mixed"); },
       "inbounds[0].type: fake-sing-box runs only tun inbounds"},
      {"log level", [](Json& d) { set(d, "/log/level", "loud"); },
       R"(log.level: unknown value "loud")"},
      {"dns detour", [](Json& d) { set(d, "/dns/servers/0/detour", "nowhere"); },
       "dns.servers[0].detour: outbound not found: nowhere"},
      {"dns server without address", [](Json& d) { erase(d, "/dns/servers/0/server"); },
       "dns.servers[0]: missing server"},
      {"dns rule server", [](Json& d) { set(d, "/dns/rules/0/server", "nowhere"); },
       "dns.rules[0].server: DNS server not found: nowhere"},
      {"dns final", [](Json& d) { set(d, "/dns/final", "x"); },
       "dns.final: DNS server not found: x"},
      {"dns strategy", [](Json& d) { set(d, "/dns/strategy", "ipv4"); },
       R"(dns.strategy: unknown value "ipv4")"},
      {"route final", [](Json& d) { set(d, "/route/final", "x"); },
       "route.final: outbound not found: x"},
      {"route resolver", [](Json& d) { set(d, "/route/default_domain_resolver", "x"); },
       "route.default_domain_resolver: DNS server not found: x"},
      {"rule without outbound", [](Json& d) { erase(d, "/route/rules/2/outbound"); },
       "route.rules[2]: missing outbound"},
      {"outbound on a sniff rule", [](Json& d) { set(d, "/route/rules/0/outbound", "direct"); },
       R"(route.rules[0].outbound: not allowed with action "sniff")"},
      {"process names not texts",
       [](Json& d) { set(d, "/route/rules/2/process_name", Json::array({1})); },
       "route.rules[2].process_name: json: cannot unmarshal array into string or []string"},
      {"unknown action", [](Json& d) { set(d, "/route/rules/1/action", "hijack"); },
       R"(route.rules[1].action: unknown value "hijack")"},
  };
  for (const auto& c : cases) {
    // A fresh document per case, so edits do not pile up and the error belongs to this case alone.
    Json doc = base();
    c.change(doc);
    auto r = check_config(doc);
    // Stops the whole test at the first bad document that is accepted, since std::get<1> on the
    // next line would throw.
    ASSERT_EQ(r.index(), 1u) << c.name;
    EXPECT_EQ(std::get<1>(r), c.error) << c.name;
  }
  // A root that is not an object must come back as an error too; its wording is left open.
  EXPECT_EQ(check_config(Json::array()).index(), 1u);
}

}  // namespace

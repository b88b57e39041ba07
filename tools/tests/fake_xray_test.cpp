// fake-xray started as the client starts Xray, on configurations in the shapes the client
// writes: a server configuration normalised for the local core, and the latency-test one.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "tuq/json.hpp"

using namespace tuq;
using namespace tuq::tooltest;

namespace {

std::string subst(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values)
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  return text;
}

// A one-link server configuration after normalisation: remarks and meta gone (so outbounds
// moved to the front), the socks inbound made the mixed port, stats, policy and metrics added.
constexpr const char* normalized_config = R"({
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "203.0.113.10", "port": 443,
                             "users": [{"id": "6f1c7d0e-0000-4000-8000-000000000001",
                                        "encryption": "none", "flow": ""}]}]},
     "streamSettings": {"network": "tcp", "security": "reality",
                        "realitySettings": {"serverName": "example.com", "publicKey": "k",
                                            "fingerprint": "chrome"}}},
    {"tag": "direct", "protocol": "freedom"},
    {"tag": "block", "protocol": "blackhole"}
  ],
  "log": {"loglevel": "warning"},
  "dns": {"servers": ["1.1.1.1", "1.0.0.1"], "queryStrategy": "UseIP"},
  "inbounds": [
    {"tag": "socks", "port": @MIXED@, "listen": "127.0.0.1", "protocol": "mixed",
     "settings": {"auth": "noauth", "udp": true},
     "sniffing": {"enabled": true, "routeOnly": false, "destOverride": ["http", "tls", "quic"]}},
    {"tag": "http", "port": @HTTP@, "listen": "127.0.0.1", "protocol": "http", "settings": {}}
  ],
  "routing": {
    "domainStrategy": "AsIs",
    "rules": [
      {"type": "field", "domain": ["full:blocked.test"], "outboundTag": "block"},
      {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
      {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}
    ]
  },
  "stats": {},
  "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
  "metrics": {"tag": "tuq-metrics", "listen": "127.0.0.1:@METRICS@"}
})";

// The latency-test configuration for servers 0, 2 and 3 of a list (1 was a placeholder);
// in3 lost its rule here to show that the catch-all, not the first outbound, takes the rest.
constexpr const char* ping_config = R"({
  "log": {"loglevel": "error"},
  "inbounds": [
    {"tag": "in0", "listen": "127.0.0.1", "port": @P0@, "protocol": "http", "settings": {}},
    {"tag": "in2", "listen": "127.0.0.1", "port": @P2@, "protocol": "http", "settings": {}},
    {"tag": "in3", "listen": "127.0.0.1", "port": @P3@, "protocol": "http", "settings": {}}
  ],
  "outbounds": [
    {"tag": "s0.proxy", "protocol": "trojan",
     "settings": {"servers": [{"address": "203.0.113.1", "port": 443, "password": "p"}]}},
    {"tag": "s0.direct", "protocol": "freedom"},
    {"tag": "s2.proxy", "protocol": "shadowsocks",
     "settings": {"servers": [{"address": "203.0.113.2", "port": 8388,
                               "method": "aes-128-gcm", "password": "p"}]}},
    {"tag": "s3.proxy", "protocol": "vless", "settings": {}},
    {"tag": "tuq-ping-block", "protocol": "blackhole"}
  ],
  "routing": {
    "domainStrategy": "AsIs",
    "rules": [
      {"type": "field", "inboundTag": ["in0"], "outboundTag": "s0.proxy"},
      {"type": "field", "inboundTag": ["in2"], "outboundTag": "s2.proxy"},
      {"type": "field", "network": "tcp,udp", "outboundTag": "tuq-ping-block"}
    ]
  }
})";

class FakeXray : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp / "cores");
    write_file(tmp / "cores" / "geoip.dat", "");
    write_file(tmp / "cores" / "geosite.dat", "");
    web.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello from the test server", "text/plain");
    });
    web_port = static_cast<uint16_t>(web.bind_to_any_port("127.0.0.1"));
    web_thread = std::thread([this] { web.listen_after_bind(); });
    // A stop() before the loop runs would be missed and the join in TearDown would hang.
    for (int n = 0; n < 12000 && !web.is_running(); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ports = {{"@MIXED@", std::to_string(mixed)},
             {"@HTTP@", std::to_string(http)},
             {"@METRICS@", std::to_string(metrics)}};
  }
  void TearDown() override {
    web.stop();
    web_thread.join();
  }

  // Writes the configuration as `name` in the run folder and starts the core on it.
  Child start(const std::string& config, EnvChanges env = {},
              const std::string& name = "xray.json") {
    write_file(tmp / name, subst(config, ports));
    env.emplace("XRAY_LOCATION_ASSET", (tmp / "cores").string());
    return Child::start({FAKE_XRAY_PATH, "run", "-c", (tmp / name).string()}, env,
                        tmp / "xray.log");
  }

  std::string log() { return read_file(tmp / "xray.log"); }

  Json metrics_doc() {
    auto r = curl_get("http://127.0.0.1:" + std::to_string(metrics) + "/debug/vars", "");
    auto doc = json_parse(r.body);
    return doc ? *doc : Json();
  }
  std::string outbound_stats() {
    Json doc = metrics_doc();
    const Json* s = json_pointer(doc, "/stats/outbound");
    return s ? json_compact(*s) : "";
  }

  std::string hello_url(const std::string& host = "localhost") {
    return "http://" + host + ":" + std::to_string(web_port) + "/hello";
  }

  TempDir tmp;
  httplib::Server web;
  uint16_t web_port = 0;
  std::thread web_thread;
  uint16_t mixed = free_port(), http = free_port(), metrics = free_port();
  std::map<std::string, std::string> ports;
};

TEST_F(FakeXray, ProxiesHttpAndSocksClientsAndCountsUnderTheRoutedTag) {
  Child core = start(normalized_config);
  ASSERT_TRUE(wait_port(mixed, core)) << log();
  const std::string on_mixed = "127.0.0.1:" + std::to_string(mixed);
  struct Case {
    const char* name;
    std::string proxy;
    bool tunnel;
    std::string host;
    const char* tag;
  } cases[] = {
      {"plain GET on mixed", "http://" + on_mixed, false, "localhost", "proxy"},
      {"CONNECT on mixed", "http://" + on_mixed, true, "localhost", "proxy"},
      {"SOCKS5 with a name", "socks5h://" + on_mixed, false, "localhost", "proxy"},
      {"SOCKS5 with a private IP", "socks5://" + on_mixed, false, "127.0.0.1", "direct"},
      {"plain GET on http", "http://127.0.0.1:" + std::to_string(http), false, "localhost",
       "proxy"},
      {"CONNECT on http to a private IP", "http://127.0.0.1:" + std::to_string(http), true,
       "127.0.0.1", "direct"},
  };
  for (const auto& c : cases) {
    Json before = metrics_doc();
    auto r = curl_get(hello_url(c.host), c.proxy, c.tunnel);
    EXPECT_EQ(r.curl_code, 0) << c.name;
    EXPECT_EQ(r.body, "hello from the test server") << c.name;
    Json after = metrics_doc();
    for (const char* tag : {"proxy", "direct", "block"}) {
      auto delta = [&](const char* dir) {
        std::string ptr = std::string("/stats/outbound/") + tag + "/" + dir;
        const Json* a = json_pointer(after, ptr);
        const Json* b = json_pointer(before, ptr);
        return a && b ? a->get<uint64_t>() - b->get<uint64_t>() : 0;
      };
      bool routed = std::string(tag) == c.tag;
      EXPECT_EQ(delta("uplink") > 0, routed) << c.name << " " << tag;
      EXPECT_EQ(delta("downlink") > 0, routed) << c.name << " " << tag;
    }
  }
}

TEST_F(FakeXray, MetricsCountEveryByteOfATunnel) {
  EchoServer echo;
  Child core = start(normalized_config);
  ASSERT_TRUE(wait_port(mixed, core)) << log();
  EXPECT_EQ(outbound_stats(),
            R"({"block":{"downlink":0,"uplink":0},"direct":{"downlink":0,"uplink":0},)"
            R"("proxy":{"downlink":0,"uplink":0}})");

  SocksConn s = socks5_connect(mixed, "localhost", echo.port());
  ASSERT_EQ(s.reply, 0);
  const std::string payload(1000, 'x');
  EXPECT_EQ(send_and_read(s.fd, payload, payload.size()), payload);
  EXPECT_EQ(send_and_read(s.fd, "abc", 3), "abc");
  ::close(s.fd);
  const std::string expected =
      R"({"block":{"downlink":0,"uplink":0},"direct":{"downlink":0,"uplink":0},)"
      R"("proxy":{"downlink":1003,"uplink":1003}})";
  EXPECT_TRUE(eventually([&] { return outbound_stats() == expected; })) << outbound_stats();

  Json doc = metrics_doc();
  EXPECT_EQ(json_compact(doc["cmdline"]),
            json_compact(Json::array({FAKE_XRAY_PATH, "run", "-c", (tmp / "xray.json").string()})));
  EXPECT_EQ(json_compact(doc["stats"]["inbound"]), "{}");
  EXPECT_EQ(json_compact(doc["stats"]["user"]), "{}");
}

TEST_F(FakeXray, BlackholeClosesTheConnection) {
  EchoServer echo;
  Child core = start(normalized_config);
  ASSERT_TRUE(wait_port(mixed, core)) << log();

  auto r = curl_get("http://blocked.test/", "http://127.0.0.1:" + std::to_string(mixed));
  EXPECT_EQ(r.curl_code, CURLE_GOT_NOTHING);

  // Like Xray, the SOCKS inbound says yes before the blackhole drops the connection.
  SocksConn s = socks5_connect(mixed, "blocked.test", 80);
  ASSERT_EQ(s.reply, 0);
  EXPECT_EQ(send_and_read(s.fd, "data", 4), "");
  ::close(s.fd);
  EXPECT_EQ(outbound_stats(),
            R"({"block":{"downlink":0,"uplink":0},"direct":{"downlink":0,"uplink":0},)"
            R"("proxy":{"downlink":0,"uplink":0}})");
  EXPECT_NE(log().find("accepted tcp:blocked.test:80 [socks -> block]"), std::string::npos);
}

TEST_F(FakeXray, LatencyTestConfigRoutesEachInboundToItsServer) {
  uint16_t p0 = free_port(), p2 = free_port(), p3 = free_port();
  ports = {
      {"@P0@", std::to_string(p0)}, {"@P2@", std::to_string(p2)}, {"@P3@", std::to_string(p3)}};
  Child core = start(ping_config, {}, "ping.json");
  ASSERT_TRUE(wait_port(p0, core)) << log();
  for (uint16_t p : {p0, p2}) {
    auto r = curl_get(hello_url(), "http://127.0.0.1:" + std::to_string(p), true);
    EXPECT_EQ(r.body, "hello from the test server") << p;
  }
  auto blocked = curl_get(hello_url(), "http://127.0.0.1:" + std::to_string(p3), true);
  EXPECT_NE(blocked.curl_code, 0);
  EXPECT_EQ(blocked.body, "");
  std::string text = log();
  EXPECT_NE(text.find("[in0 -> s0.proxy]"), std::string::npos) << text;
  EXPECT_NE(text.find("[in2 -> s2.proxy]"), std::string::npos) << text;
  EXPECT_NE(text.find("[in3 -> tuq-ping-block]"), std::string::npos) << text;
  EXPECT_EQ(text.find("started"), std::string::npos) << "loglevel error hides the warning";
}

TEST_F(FakeXray, WithoutRulesTheFirstOutboundCarriesEverything) {
  Child core = start(R"({"inbounds": [{"tag": "a", "listen": "127.0.0.1", "port": @MIXED@,
                          "protocol": "socks", "settings": {"auth": "noauth"}}],
                         "outbounds": [{"tag": "first", "protocol": "hysteria",
                                        "settings": {"address": "203.0.113.5", "port": 443}},
                                       {"tag": "drop", "protocol": "blackhole"}]})");
  ASSERT_TRUE(wait_port(mixed, core)) << log();
  auto r = curl_get(hello_url(), "socks5h://127.0.0.1:" + std::to_string(mixed));
  EXPECT_EQ(r.body, "hello from the test server");
  EXPECT_NE(log().find("[a -> first]"), std::string::npos);
}

TEST_F(FakeXray, ProxyAccountsAreChecked) {
  Child core = start(R"({"inbounds": [
      {"tag": "s", "listen": "127.0.0.1", "port": @MIXED@, "protocol": "mixed",
       "settings": {"auth": "password", "accounts": [{"user": "u", "pass": "p"}]}},
      {"tag": "h", "listen": "127.0.0.1", "port": @HTTP@, "protocol": "http",
       "settings": {"accounts": [{"user": "u", "pass": "p"}]}}],
    "outbounds": [{"tag": "out", "protocol": "freedom"}]})");
  ASSERT_TRUE(wait_port(mixed, core)) << log();
  ASSERT_TRUE(wait_port(http, core)) << log();
  const std::string m = std::to_string(mixed), h = std::to_string(http);
  struct Case {
    std::string proxy;
    bool tunnel;
    bool ok;
  } cases[] = {
      {"socks5h://u:p@127.0.0.1:" + m, false, true},
      {"socks5h://u:wrong@127.0.0.1:" + m, false, false},
      {"socks5h://127.0.0.1:" + m, false, false},
      {"http://u:p@127.0.0.1:" + h, false, true},
      {"http://u:p@127.0.0.1:" + h, true, true},
      {"http://u:wrong@127.0.0.1:" + h, false, false},
      {"http://127.0.0.1:" + h, false, false},
  };
  for (const auto& c : cases) {
    auto r = curl_get(hello_url(), c.proxy, c.tunnel);
    EXPECT_EQ(r.body == "hello from the test server", c.ok) << c.proxy << " " << c.tunnel;
    if (!c.ok && c.proxy.starts_with("http") && !c.tunnel) {
      EXPECT_EQ(r.status, 407) << c.proxy;
    }
  }
}

TEST_F(FakeXray, ForwardInboundGoesToItsFixedDestination) {
  EchoServer echo;
  ports["@ECHO@"] = std::to_string(echo.port());
  Child core = start(R"({"inbounds": [{"tag": "fwd", "listen": "127.0.0.1", "port": @MIXED@,
                          "protocol": "dokodemo-door",
                          "settings": {"address": "127.0.0.1", "port": @ECHO@}}],
                         "outbounds": [{"tag": "out", "protocol": "freedom"}]})");
  ASSERT_TRUE(wait_port(mixed, core)) << log();
  // No handshake: the bytes go straight through.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(mixed);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(send_and_read(fd, "ping", 4), "ping") << log();
  ::close(fd);
}

TEST_F(FakeXray, RedirectKnobSendsANamedDestinationToALocalServer) {
  Child core = start(
      normalized_config,
      {{"FAKE_XRAY_REDIRECT", "Check.Example.Invalid:443=127.0.0.1:" + std::to_string(web_port) +
                                  ",[2001:db8::1]:80=localhost:" + std::to_string(web_port)}});
  ASSERT_TRUE(wait_port(mixed, core)) << log();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(mixed);
  EXPECT_EQ(curl_get("http://check.example.invalid:443/hello", proxy, true).body,
            "hello from the test server");
  EXPECT_EQ(curl_get("http://[2001:db8::1]/hello", proxy).body, "hello from the test server");
  EXPECT_NE(log().find("accepted tcp:check.example.invalid:443 [socks -> proxy]"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("accepted tcp:[2001:db8::1]:80 [socks -> proxy]"), std::string::npos)
      << log();

  Child bad = start(normalized_config, {{"FAKE_XRAY_REDIRECT", "nowhere"}});
  EXPECT_EQ(bad.wait_exit(), 2);
}

TEST_F(FakeXray, MalformedClientsGetAnAnswerOrAClosedConnection) {
  Child core = start(normalized_config);
  ASSERT_TRUE(wait_port(mixed, core)) << log();
  auto exchange = [&](uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return std::string("?");
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
  };
  const std::string no_auth("\x05\x01\x00", 3), ok_auth("\x05\x00", 2);
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;  // first line, or the raw SOCKS bytes
  } cases[] = {
      {"empty", "", ""},
      {"socks greeting cut short", "\x05", ""},
      {"socks without the no-auth method", std::string("\x05\x01\x02", 3),
       std::string("\x05\xFF", 2)},
      {"socks request cut short", no_auth + std::string("\x05\x01\x00\x03\x09loc", 8), ok_auth},
      {"socks address type 9", no_auth + std::string("\x05\x01\x00\x09\x00\x00", 6),
       ok_auth + std::string("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10)},
      {"socks bind", no_auth + std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10),
       ok_auth + std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10)},
      {"socks4", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), ""},
      {"header never ends", "GET http://localhost/ HTTP/1.1\r\nX: " + std::string(70000, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"one word", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"not HTTP/1", "GET http://localhost/ SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"origin form", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"https absolute", "GET https://localhost/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"user in authority", "GET http://u@localhost/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"CONNECT without port", "CONNECT localhost HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"CONNECT to port 0", "CONNECT localhost:0 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"CONNECT to a bad bracket", "CONNECT [::1 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"CONNECT to nobody",
       "CONNECT 127.0.0.1:" + std::to_string(free_port()) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(mixed, c.bytes), c.answer) << c.name;
  EXPECT_EQ(exchange(http, std::string("\x05\x01\x00", 3)), "");  // no SOCKS on "http"
  EXPECT_EQ(curl_get(hello_url(), "http://127.0.0.1:" + std::to_string(mixed)).body,
            "hello from the test server");
  EXPECT_TRUE(core.running());
}

struct BadConfig {
  const char* name;
  std::string text;
  const char* message;
};

TEST_F(FakeXray, RefusesConfigurationsItCannotUse) {
  const std::string in =
      R"({"tag": "in", "listen": "127.0.0.1", "port": @MIXED@, "protocol": "mixed"})";
  const std::string out = R"({"tag": "proxy", "protocol": "vless"})";
  auto cfg = [&](const std::string& inbounds, const std::string& outbounds,
                 const std::string& extra = "") {
    return "{\"inbounds\": [" + inbounds + "], \"outbounds\": [" + outbounds + "]" + extra + "}";
  };
  const BadConfig cases[] = {
      {"not JSON", "{\"inbounds\": [", "invalid JSON"},
      {"not an object", "[]", "config is not a JSON object"},
      {"no outbounds", cfg(in, ""), "no outbound"},
      {"unknown outbound protocol", cfg(in, R"({"tag": "x", "protocol": "vlessx"})"),
       "unknown config id: vlessx"},
      {"duplicate tag", cfg(in, out + "," + out), "existing tag found: proxy"},
      {"rule to an unknown outbound",
       cfg(in, out,
           R"(, "routing": {"rules": [{"inboundTag": ["in"], "outboundTag": "nowhere"}]})"),
       "routing rule names unknown outbound: nowhere"},
      {"rule without conditions",
       cfg(in, out, R"(, "routing": {"rules": [{"type": "field", "outboundTag": "proxy"}]})"),
       "this rule has no effective fields"},
      {"bad regexp",
       cfg(in, out,
           R"(, "routing": {"rules": [{"domain": ["regexp:("], "outboundTag": "proxy"}]})"),
       "invalid regexp"},
      {"bad ip",
       cfg(in, out, R"(, "routing": {"rules": [{"ip": ["10.0.0.0/33"], "outboundTag": "proxy"}]})"),
       "invalid IP in routing rule: 10.0.0.0/33"},
      {"listen on every address",
       cfg(R"({"tag": "in", "listen": "0.0.0.0", "port": 1080, "protocol": "socks"})", out),
       "listens on 127.0.0.1 only"},
      {"no listen", cfg(R"({"tag": "in", "port": 1080, "protocol": "socks"})", out),
       "listens on 127.0.0.1 only"},
      {"inbound it cannot serve",
       cfg(R"({"tag": "in", "listen": "127.0.0.1", "port": 1080, "protocol": "vmess"})", out),
       "cannot serve inbound protocol vmess"},
      {"bad port",
       cfg(R"({"tag": "in", "listen": "127.0.0.1", "port": "x", "protocol": "http"})", out),
       "invalid port"},
      {"metrics elsewhere", cfg(in, out, R"(, "metrics": {"listen": "0.0.0.0:9000"})"),
       "metrics: fake-xray listens on 127.0.0.1 only"},
      {"stats not an object", cfg(in, out, R"(, "stats": true)"), "stats is not an object"},
      {"policy flag not a bool",
       cfg(in, out, R"(, "policy": {"system": {"statsOutboundUplink": 1}})"),
       "policy statsOutboundUplink is not a boolean"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(tmp / "xray.log");
    Child core = start(c.text);
    EXPECT_EQ(core.wait_exit(), 23) << c.name;
    std::string text = log();
    EXPECT_NE(text.find("Failed to start: main: failed to load config files: ["), std::string::npos)
        << c.name << ": " << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
  }
}

TEST_F(FakeXray, DataFilesMustBeInTheAssetFolder) {
  std::filesystem::remove(tmp / "cores" / "geoip.dat");
  Child core = start(normalized_config);
  EXPECT_EQ(core.wait_exit(), 23);
  EXPECT_NE(log().find((tmp / "cores" / "geoip.dat").string()), std::string::npos) << log();
}

TEST_F(FakeXray, ArgumentsAndMissingFile) {
  Child no_file = Child::start({FAKE_XRAY_PATH, "run", "-c", (tmp / "absent.json").string()}, {},
                               tmp / "xray.log");
  EXPECT_EQ(no_file.wait_exit(), 23);
  Child bad_flag = Child::start({FAKE_XRAY_PATH, "run", "-x", "y"}, {}, tmp / "xray.log");
  EXPECT_EQ(bad_flag.wait_exit(), 2);
  Child no_run = Child::start({FAKE_XRAY_PATH, "-c", "y"}, {}, tmp / "xray.log");
  EXPECT_EQ(no_run.wait_exit(), 2);
}

TEST_F(FakeXray, BusyPortEndsTheStartWith255) {
  httplib::Server squatter;
  int busy = squatter.bind_to_any_port("127.0.0.1");
  ports["@MIXED@"] = std::to_string(busy);
  Child core = start(normalized_config);
  EXPECT_EQ(core.wait_exit(), 255);
  EXPECT_NE(log().find("ddress already in use"), std::string::npos) << log();
}

TEST_F(FakeXray, EndsWithZeroOnSigterm) {
  Child core = start(normalized_config);
  ASSERT_TRUE(wait_port(mixed, core)) << log();
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait_exit(), 0);
}

TEST_F(FakeXray, MetricsDocumentFollowsTheStatsSwitches) {
  struct Case {
    const char* extra;
    const char* stats;  // compact "/stats", or "" for none
  } cases[] = {
      {"", ""},
      {R"(, "stats": {})", R"({"inbound":{},"outbound":{},"user":{}})"},
      {R"(, "stats": {}, "policy": {"system": {"statsOutboundDownlink": true,
                                               "statsInboundUplink": true}})",
       R"({"inbound":{"in":{"downlink":0,"uplink":0}},"outbound":{"o":{"downlink":0,"uplink":0}},"user":{}})"},
  };
  for (const auto& c : cases) {
    Child core = start(std::string(R"({"inbounds": [{"tag": "in", "listen": "127.0.0.1",
        "port": @MIXED@, "protocol": "mixed"}], "outbounds": [{"tag": "o", "protocol": "freedom"}],
        "metrics": {"tag": "m", "listen": "127.0.0.1:@METRICS@"})") +
                       c.extra + "}");
    ASSERT_TRUE(wait_port(metrics, core)) << log();
    Json doc = metrics_doc();
    const Json* stats = json_pointer(doc, "/stats");
    EXPECT_EQ(stats ? json_compact(*stats) : "", c.stats) << c.extra;
    EXPECT_TRUE(doc.contains("cmdline"));
    auto other = curl_get("http://127.0.0.1:" + std::to_string(metrics) + "/other", "");
    EXPECT_EQ(other.status, 404);
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait_exit(), 0);
  }
}

// --- knobs ----------------------------------------------------------------------------------

TEST_F(FakeXray, ExitCodeKnobEndsAtOnce) {
  Child core = start("not even JSON", {{"FAKE_XRAY_EXIT_CODE", "23"}});
  EXPECT_EQ(core.wait_exit(), 23);
  EXPECT_NE(log().find("FAKE_XRAY_EXIT_CODE"), std::string::npos);
  EXPECT_FALSE(port_open(mixed));

  Child negative = start(normalized_config, {{"FAKE_XRAY_EXIT_CODE", "-1"}});
  EXPECT_EQ(negative.wait_exit(), 255);
}

TEST_F(FakeXray, KnobsCanBeAimedAtOneConfigurationFile) {
  Child core = start(normalized_config,
                     {{"FAKE_XRAY_EXIT_CODE", "5"}, {"FAKE_XRAY_KNOBS_FOR", "ping.json"}});
  EXPECT_TRUE(wait_port(mixed, core)) << log();
  Child ping =
      start(normalized_config, {{"FAKE_XRAY_EXIT_CODE", "5"}, {"FAKE_XRAY_KNOBS_FOR", "ping.json"}},
            "ping.json");
  EXPECT_EQ(ping.wait_exit(), 5);
}

TEST_F(FakeXray, ListenDelayKnobOpensThePortsLate) {
  auto t0 = std::chrono::steady_clock::now();
  Child core = start(normalized_config, {{"FAKE_XRAY_LISTEN_DELAY_MS", "600"}});
  ASSERT_TRUE(wait_port(mixed, core)) << log();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
  EXPECT_TRUE(core.running());
}

TEST_F(FakeXray, DieAfterKnobEndsTheCoreByItself) {
  auto t0 = std::chrono::steady_clock::now();
  Child core =
      start(normalized_config, {{"FAKE_XRAY_DIE_AFTER_MS", "300"}, {"FAKE_XRAY_DIE_CODE", "7"}});
  ASSERT_TRUE(wait_port(mixed, core)) << log();
  EXPECT_EQ(core.wait_exit(), 7);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_FALSE(port_open(mixed));

  Child default_code = start(normalized_config, {{"FAKE_XRAY_DIE_AFTER_MS", "0"}});
  EXPECT_EQ(default_code.wait_exit(), 1);
}

TEST_F(FakeXray, MetricsKnobBreaksOnlyTheMetricsListener) {
  {
    Child core = start(normalized_config, {{"FAKE_XRAY_METRICS", "off"}});
    ASSERT_TRUE(wait_port(mixed, core)) << log();
    EXPECT_FALSE(port_open(metrics));
  }
  {
    Child core = start(normalized_config, {{"FAKE_XRAY_METRICS", "bad"}});
    ASSERT_TRUE(wait_port(metrics, core)) << log();
    auto r = curl_get("http://127.0.0.1:" + std::to_string(metrics) + "/debug/vars", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(json_parse(r.body).has_value());
  }
  {
    Child core = start(normalized_config, {{"FAKE_XRAY_METRICS", "hang"}});
    ASSERT_TRUE(wait_port(metrics, core)) << log();
    auto r =
        curl_get("http://127.0.0.1:" + std::to_string(metrics) + "/debug/vars", "", false, 300);
    EXPECT_EQ(r.curl_code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(curl_get(hello_url(), "http://127.0.0.1:" + std::to_string(mixed)).body,
              "hello from the test server");
  }
}

TEST_F(FakeXray, RecordKnobWritesOneLinePerStart) {
  const std::string record = (tmp / "starts.jsonl").string();
  Child a = start(normalized_config, {{"FAKE_XRAY_RECORD", record}});
  ASSERT_TRUE(wait_port(mixed, a));
  Child b = start("{}", {{"FAKE_XRAY_RECORD", record}}, "ping.json");
  EXPECT_EQ(b.wait_exit(), 23);
  std::string text = read_file(record);
  auto first = json_parse(text.substr(0, text.find('\n')));
  ASSERT_TRUE(first) << text;
  EXPECT_EQ((*first)["pid"], a.pid());
  EXPECT_EQ(json_compact((*first)["argv"]),
            json_compact(Json::array({FAKE_XRAY_PATH, "run", "-c", (tmp / "xray.json").string()})));
  EXPECT_EQ((*first)["config"], (tmp / "xray.json").string());
  EXPECT_EQ((*first)["asset"], (tmp / "cores").string());
  EXPECT_EQ((*first)["stdin_null"], true);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find("ping.json"), std::string::npos);
}

}  // namespace

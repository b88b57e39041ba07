#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tuq/json.hpp"
#include "tuq/tun.hpp"

using namespace tuq;

namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TUQ_FIXTURES) + "/tun/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// ---- build_tun_config: the text config.json receives (two-blank indentation) ----

struct TunCase {
  const char* fixture;
  TunOptions options;
};

class TunConfigText : public testing::TestWithParam<TunCase> {};

TEST_P(TunConfigText, ByteExact) {
  const TunCase& c = GetParam();
  std::string expected = read_fixture(c.fixture);
  ASSERT_FALSE(expected.empty()) << c.fixture;
  EXPECT_EQ(json_pretty(build_tun_config(c.options), 2), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tun, TunConfigText,
    testing::Values(
        // No log path, no lists, strict off, IPv6 off.
        TunCase{"minimal.json", {"tuq0", {}, {}, std::nullopt, 23808, false, false}},
        // Everything on; lists copied unchanged, duplicates and case variants included.
        TunCase{"full.json",
                {"tuq-tun",
                 {"xray", "Telegram", "firefox-esr", "Telegram"},
                 {"de.example.com", "De.Example.com", "nl.example.net"},
                 "/tmp/zedada-tun-4242/sing-box.log",
                 65535,
                 true,
                 true}},
        // Bypass list without domains; an empty log path is still given.
        TunCase{"bypass_only.json", {"", {"xray"}, {}, std::string(), 0, true, false}},
        // Domains without bypass list; IPv6 adds an address but keeps ipv4_only DNS.
        TunCase{"domains_ipv6.json",
                {"tuq0", {}, {"сервер.example"}, std::nullopt, 10808, false, true}}),
    [](const testing::TestParamInfo<TunCase>& info) {
      std::string name = info.param.fixture;
      return name.substr(0, name.find('.'));
    });

TEST(Tun, PortIsANumberAndVersionAText) {
  Json doc = build_tun_config({"t", {}, {}, std::nullopt, 1080, false, false});
  EXPECT_TRUE(doc["outbounds"][0]["server_port"].is_number_unsigned());
  EXPECT_EQ(doc["outbounds"][0]["server_port"], 1080);
  EXPECT_EQ(doc["outbounds"][0]["version"], "5");
}

// ---- process_name_from_path ----

TEST(Tun, ProcessNameFromPath) {
  const std::string name127 = repeat("a", 123) + ".exe";
  const std::string name128 = repeat("a", 124) + ".exe";
  const std::string cyrillic64 = repeat("я", 64);  // 128 bytes
  const std::string cyrillic63 = repeat("я", 63);  // 126 bytes
  struct Case {
    std::string path;
    std::optional<std::string> name;
  } cases[] = {
      {R"(C:\Program Files\Mozilla Firefox\firefox.exe)", "firefox.exe"},
      {"/usr/lib/firefox-esr/firefox-esr", "firefox-esr"},
      {R"(C:\Apps/tools\Telegram.exe)", "Telegram.exe"},
      {R"(C:/Apps\tools/Telegram.exe)", "Telegram.exe"},
      {"telegram-desktop", "telegram-desktop"},
      {"  \t/opt/App/Run Me.sh \u00a0\n", "Run Me.sh"},
      {"/opt/dir/  spaced  ", "spaced"},
      {"/opt/dir/", std::nullopt},
      {R"(C:\dir\)", std::nullopt},
      {"/opt/dir/   ", std::nullopt},
      {"", std::nullopt},
      {" \u3000\t\n", std::nullopt},
      {"/", std::nullopt},
      {"/bin/" + name127, name127},
      {"/bin/" + name128, std::nullopt},
      {cyrillic63, cyrillic63},
      {"/bin/" + cyrillic64, std::nullopt},
      {R"(/bin/say"hi")", std::nullopt},
      {"/bin/two\nlines", std::nullopt},
      {"/bin/car\rriage\tand tab", "car\rriage\tand tab"},
      {"/bin/MiXeD.Case", "MiXeD.Case"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process_name_from_path(c.path), c.name) << testing::PrintToString(c.path);
  }
}

// ---- server_domains and the IP address texts ----

TEST(Tun, ServerDomainsKeepsHostNamesOnceInOrder) {
  std::vector<std::pair<std::string, uint16_t>> endpoints{
      {"de.example.com", 443}, {"203.0.113.7", 443},   {"2001:db8::1", 443},
      {"de.example.com", 8443}, {"De.Example.com", 443}, {"nl.example.net", 2053},
      {"::ffff:192.0.2.1", 80},
  };
  EXPECT_EQ(server_domains(endpoints),
            (std::vector<std::string>{"de.example.com", "De.Example.com", "nl.example.net"}));
  EXPECT_TRUE(server_domains({}).empty());
}

TEST(Tun, IpAddressTexts) {
  enum Kind { Host, V4, V6 };
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {"0.0.0.0", V4},
      {"127.0.0.1", V4},
      {"255.255.255.255", V4},
      {"192.168.10.200", V4},
      {"256.1.1.1", Host},
      {"1.2.3", Host},
      {"1.2.3.4.5", Host},
      {"1.2.3.4.", Host},
      {".1.2.3.4", Host},
      {"1..2.3", Host},
      {"01.2.3.4", Host},
      {"1.2.3.00", Host},
      {"1.2.3.0x1", Host},
      {"1.2.3.-1", Host},
      {"+1.2.3.4", Host},
      {"1.2.3.4 ", Host},
      {"1000.2.3.4", Host},
      {"0127.0.0.1", Host},
      {"::", V6},
      {"::1", V6},
      {"1::", V6},
      {"2001:db8::1", V6},
      {"2001:DB8:0:0:8:800:200C:417A", V6},
      {"2001:db8:0:0:8:800:200c:417a", V6},
      {"fe80::", V6},
      {"1:2:3:4:5:6:7:8", V6},
      {"1:2:3:4:5:6:7::", V6},
      {"::2:3:4:5:6:7:8", V6},
      {"0001:0002:0003:0004:0005:0006:0007:0008", V6},
      {"::ffff:192.0.2.1", V6},
      {"::192.0.2.1", V6},
      {"1:2:3:4:5:6:1.2.3.4", V6},
      {"1:2:3:4:5::1.2.3.4", V6},
      {"1:2:3:4:5:6:7:8:9", Host},
      {"1:2:3:4:5:6:7", Host},
      {"1:2:3:4:5:6:7:8::", Host},
      {"::1:2:3:4:5:6:7:8", Host},
      {"1:2:3:4:5:6::1.2.3.4", Host},
      {"1:2:3:4:5:6:7:1.2.3.4", Host},
      {"1:2:3:4:5:1.2.3.4", Host},
      {"::ffff:192.0.2.01", Host},
      {"::ffff:256.0.2.1", Host},
      {"1.2.3.4::", Host},
      {"::1.2.3.4:1", Host},
      {":::", Host},
      {"1:::2", Host},
      {"1::2::3", Host},
      {":1::2", Host},
      {"1::2:", Host},
      {":", Host},
      {"12345::", Host},
      {"g::1", Host},
      {"[::1]", Host},
      {"fe80::1%eth0", Host},
      {"2001:db8::1/64", Host},
      {"", Host},
      {"example.com", Host},
      {"cafe", Host},
      {"dead:beef", Host},
      {"1.2.3.4.example", Host},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_ipv4_text(c.text), c.kind == V4) << c.text;
    EXPECT_EQ(is_ipv6_text(c.text), c.kind == V6) << c.text;
    std::vector<std::pair<std::string, uint16_t>> one{{c.text, 443}};
    EXPECT_EQ(server_domains(one).size(), c.kind == Host ? 1u : 0u) << c.text;
  }
}

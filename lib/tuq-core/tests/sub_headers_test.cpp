#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tuq/build_settings.hpp"
#include "tuq/platform.hpp"
#include "tuq/sub.hpp"

using namespace tuq;

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}

TEST(SubHeaders, UserAgentNamesThisSystem) {
  const std::string v = build::app_version;
  EXPECT_EQ(user_agent(), "Happ/" + v + "/Linux ZedADA/" + v);
  EXPECT_EQ(os_name(), "Linux");
  EXPECT_EQ(os_id(), "linux");
}

TEST(SubHeaders, SevenHeadersInOrder) {
  const std::string v = build::app_version;
  std::vector<std::pair<std::string, std::string>> expected{
      {"User-Agent", "Happ/" + v + "/Linux ZedADA/" + v},
      {"x-hwid", "0123456789abcdef0123456789abcdef"},
      {"x-device-os", "Linux"},
      {"x-ver-os", "6.1.0"},
      {"x-device-model", "ThinkPad X1"},
      {"x-app-version", v},
      {"Accept", "application/json, text/plain, */*"},
  };
  EXPECT_EQ(subscription_headers("0123456789abcdef0123456789abcdef", "6.1.0", "ThinkPad X1"), expected);
}

TEST(SubHeaders, DecodeHeaderText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  plain title \t", "plain title"},
      {"", ""},
      {" \xE3\x80\x80 ", ""},
      {"base64:0J/RgNC40LLQtdGCLCDQvNC40YA=", "Привет, мир"},   // standard alphabet, padded
      {"base64:0J_RgNC40LLQtdGCLCDQvNC40YA", "Привет, мир"},    // URL-safe, unpadded
      {"base64:0J_RgNC40LLQtdGCLCDQvNC40YA==", "Привет, мир"},  // URL-safe, padded
      {"base64:Pz8/", "???"},
      {"base64:Pz8_", "???"},
      {"base64:Pz4+", "?>>"},
      {"base64:Pz4-", "?>>"},
      {"  base64:  YT8=  ", "a?"},
      {"base64:YT8===", "a?"},
      {"base64:IHBhZGRlZCA=", " padded "},  // not trimmed after decoding
      {"base64:", ""},
      {"Base64:YT8=", "Base64:YT8="},
      {"BASE64:YT8=", "BASE64:YT8="},
      {" base64:/w== ", "base64:/w=="},        // decodes to 0xFF, which is no UTF-8
      {"base64:Pz8/Pz8_", "base64:Pz8/Pz8_"},  // the alphabets are not mixed
      {"base64:YT9", "base64:YT9"},            // leftover bits
      {"base64:!!!", "base64:!!!"},
      {"xbase64:YT8=", "xbase64:YT8="},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_header_text(c.in), c.out) << c.in;
}

TEST(SubHeaders, UserInfo) {
  struct Case {
    std::string in;
    std::optional<UserInfo> out;
  } cases[] = {
      {"upload=100; download=250.9; total=0; expire=900", UserInfo{100, 250, 0, 900}},
      {"Upload=5", UserInfo{5, 0, 0, 0}},
      {" TOTAL = 7 ;", UserInfo{0, 0, 7, 0}},
      {"total=\xC2\xA0" "12\xE3\x80\x80", UserInfo{0, 0, 12, 0}},
      {"upload=1;upload=2", UserInfo{2, 0, 0, 0}},
      {"upload=4; download=5; extra; x=1; total=6", UserInfo{4, 5, 6, 0}},
      {"expire=-5", UserInfo{}},
      {"expire=1e30", UserInfo{0, 0, 0, kMax}},
      {"total=1.5e3;upload=1E2;download=2e+1;expire=9e-1", UserInfo{100, 20, 1500, 0}},
      {"total=.5;upload=5.;download=+7;expire=0007.99", UserInfo{5, 7, 0, 7}},
      {"total=inf;upload=Infinity;download=+INF;expire=-inf", UserInfo{kMax, kMax, kMax, 0}},
      {"total=nan;upload=NaN;download=-nan;expire=+nan", UserInfo{}},
      {"total=-0.5;upload=-0", UserInfo{}},
      // 2^64 - 1 is no double: it rounds up to 2^64, which saturates.
      {"total=18446744073709551615", UserInfo{0, 0, kMax, 0}},
      {"total=18446744073709549568", UserInfo{0, 0, 18446744073709549568ull, 0}},
      {"total=1e400;upload=1e-400", UserInfo{0, 0, kMax, 0}},
      {"total=1" + std::string(400, '0') + ";upload=0." + std::string(400, '0') + "1",
       UserInfo{0, 0, kMax, 0}},
      {"total=1e99999999999999999999999;upload=1e-99999999999999999999999", UserInfo{0, 0, kMax, 0}},
      {"total=abc;upload=;download=0x10;expire=1,5", UserInfo{}},
      {"total=1 2;upload=+;download=.;expire=e5", UserInfo{}},
      {"total=1e;upload=1e+;download=--1;expire=infinit", UserInfo{}},
      {"upload=1=2", UserInfo{}},
      {"upload;download=3", UserInfo{0, 3, 0, 0}},
      {"foo=1; bar=2", std::nullopt},
      {"no equals here", std::nullopt},
      {"", std::nullopt},
      {";;;", std::nullopt},
      {"=5", std::nullopt},
      {"up load=1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_userinfo_header(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(got->upload, c.out->upload) << c.in;
      EXPECT_EQ(got->download, c.out->download) << c.in;
      EXPECT_EQ(got->total, c.out->total) << c.in;
      EXPECT_EQ(got->expire, c.out->expire) << c.in;
    }
  }
}

TEST(SubHeaders, HttpsUrlOrNone) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {" https://example.com/a?b#c ", "https://example.com/a?b#c"},
      {"https://example.com", "https://example.com"},  // as written, not serialised
      {"https://EXAMPLE.com/%7e", "https://EXAMPLE.com/%7e"},
      {"\xC2\xA0https://t.me/support\xE3\x80\x80", "https://t.me/support"},
      {"http://example.com", std::nullopt},
      {"HTTPS://example.com", std::nullopt},
      {"Https://example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://example.com:99999/", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"tg://resolve?domain=x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(https_url_or_none(c.in), c.out) << c.in;
}

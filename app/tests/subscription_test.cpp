// The pure parts of the subscription module: response headers, the test-URL hook, config
// equality, refresh arithmetic and log origins.
#include <gtest/gtest.h>

#include "state.hpp"
#include "subscription.hpp"
#include "test_util.hpp"
#include "tuq/base64.hpp"

using namespace tuq;
using tuq::test::ScopedEnv;

namespace {

std::string b64(std::string_view text) { return b64_encode(text, B64Alphabet::Standard, true); }

// The round trip through subscription_to_value lets the table name fields by their stored keys,
// such as update_interval_h. A change in that serializer can therefore fail these cases as well as
// a change in the parser.
Json meta_value(const SubMeta& meta) {
  Subscription s;
  s.meta = meta;
  return subscription_to_value(s)["meta"];
}

// The what text is also the source of the test name, so it has to stay unique after its
// punctuation is replaced. An empty changes object means the result equals a default SubMeta,
// which also covers a value that was set and then cleared.
struct HeaderCase {
  const char* what;
  HttpHeaders headers;
  Json changes;  // fields that differ from the default SubMeta
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.what; }

// For repeated names, a usable later value replaces the earlier one. A blank value is skipped, so
// title A survives a following run of spaces, while a non-blank value that can't be used clears
// the field, so interval 5 followed by 0 ends absent. A value with forbidden bytes leaves the
// earlier title in place, since header_pairs drops it before the parser sees it.
class SubHeaders : public ::testing::TestWithParam<HeaderCase> {};

// The listed changes are laid over the serialized defaults, so a field that the headers should not
// have touched fails the case too. Absent fields must be serialized as well, or the key check
// stops the case; that check also catches a mistyped key in the table.
TEST_P(SubHeaders, FillTheMetadata) {
  const HeaderCase& c = GetParam();
  Json expected = meta_value(SubMeta{});
  for (auto& [key, value] : c.changes.items()) {
    ASSERT_TRUE(expected.contains(key)) << key;
    expected[key] = value;
  }
  EXPECT_EQ(json_compact(meta_value(parse_sub_headers(header_pairs(c.headers)))), json_compact(expected));
}

const Json userinfo_1234 = Json::parse(R"({"upload":1,"download":2,"total":3,"expire":4})");

// Interval text is a decimal from 1 to 4294967295, the largest uint32_t, with one leading plus and
// leading zeros allowed; 4294967296, 0 and 1.5 leave the field absent. The value 500 is stored as
// it came, since the cap of a week belongs to refresh_interval. Links need a lower-case https
// scheme with something after it. sub-expire takes 1 or TRUE, while the device limit takes True
// but not 1. An info text of 0 means no text even in base64, so decoding comes before that check.
INSTANTIATE_TEST_SUITE_P(
    Table, SubHeaders,
    ::testing::Values(
        HeaderCase{"no headers", {}, Json::object()},
        HeaderCase{"unknown names", {{"x-other", "1"}, {"content-type", "text/plain"}}, Json::object()},
        HeaderCase{"title plain, trimmed", {{"profile-title", "  My plan \t"}}, {{"title", "My plan"}}},
        HeaderCase{"title base64", {{"profile-title", "base64:" + b64("Мой план")}}, Json{{"title", "Мой план"}}},
        HeaderCase{"names in any case", {{"Profile-Title", "A"}, {"SUB-EXPIRE", "1"}},
                   {{"title", "A"}, {"expire_notice", true}}},
        HeaderCase{"empty value skipped", {{"profile-title", "A"}, {"profile-title", "   "}}, {{"title", "A"}}},
        HeaderCase{"later value wins", {{"profile-title", "A"}, {"profile-title", "B"}}, {{"title", "B"}}},
        HeaderCase{"userinfo", {{"subscription-userinfo", "upload=1; download=2; total=3; expire=4"}},
                   {{"userinfo", userinfo_1234}}},
        HeaderCase{"userinfo without a known key", {{"subscription-userinfo", "foo=1"}}, Json::object()},
        HeaderCase{"userinfo replaced by an unknown one",
                   {{"subscription-userinfo", "upload=1"}, {"subscription-userinfo", "foo=1"}}, Json::object()},
        HeaderCase{"interval 24", {{"profile-update-interval", "24"}}, {{"update_interval_h", 24}}},
        HeaderCase{"interval +24", {{"profile-update-interval", "+24"}}, {{"update_interval_h", 24}}},
        HeaderCase{"interval 500", {{"profile-update-interval", "500"}}, {{"update_interval_h", 500}}},
        HeaderCase{"interval leading zeros", {{"profile-update-interval", "007"}}, {{"update_interval_h", 7}}},
        HeaderCase{"interval max", {{"profile-update-interval", "4294967295"}},
                   {{"update_interval_h", 4294967295u}}},
        HeaderCase{"interval 0", {{"profile-update-interval", "0"}}, Json::object()},
        HeaderCase{"interval +0", {{"profile-update-interval", "+0"}}, Json::object()},
        HeaderCase{"interval -1", {{"profile-update-interval", "-1"}}, Json::object()},
        HeaderCase{"interval 1.5", {{"profile-update-interval", "1.5"}}, Json::object()},
        HeaderCase{"interval too large", {{"profile-update-interval", "4294967296"}}, Json::object()},
        HeaderCase{"interval lone +", {{"profile-update-interval", "+"}}, Json::object()},
        HeaderCase{"interval ++1", {{"profile-update-interval", "++1"}}, Json::object()},
        HeaderCase{"interval 0 clears an earlier one",
                   {{"profile-update-interval", "5"}, {"profile-update-interval", "0"}}, Json::object()},
        HeaderCase{"announce base64", {{"announce", "base64:" + b64("Привет")}}, {{"announce", "Привет"}}},
        HeaderCase{"links https", {{"support-url", " https://help.example/s "},
                                   {"profile-web-page-url", "https://web.example/"},
                                   {"fallback-url", "https://sub.example.invalid/abcdef"},
                                   {"sub-info-button-link", "https://pay.example/x"},
                                   {"sub-expire-button-link", "https://renew.example/y"}},
                   {{"support_url", "https://help.example/s"},
                    {"web_page_url", "https://web.example/"},
                    {"fallback_url", "https://sub.example.invalid/abcdef"},
                    {"info_button_link", "https://pay.example/x"},
                    {"expire_button_link", "https://renew.example/y"}}},
        HeaderCase{"links not https", {{"support-url", "http://help.example/s"},
                                       {"profile-web-page-url", "HTTPS://web.example/"},
                                       {"fallback-url", "https://"}},
                   Json::object()},
        HeaderCase{"https then http ends absent",
                   {{"support-url", "https://help.example/s"}, {"support-url", "http://help.example/s"}},
                   Json::object()},
        HeaderCase{"https then empty keeps the first",
                   {{"support-url", "https://help.example/s"}, {"support-url", ""}},
                   {{"support_url", "https://help.example/s"}}},
        HeaderCase{"ping type and colour as written", {{"ping-type", " tcp "}, {"sub-info-color", "#FF0000"}},
                   {{"ping_type", "tcp"}, {"info_color", "#FF0000"}}},
        HeaderCase{"info texts", {{"sub-info-text", "base64:" + b64("Renew")}, {"sub-info-button-text", "Pay"}},
                   {{"info_text", "Renew"}, {"info_button_text", "Pay"}}},
        HeaderCase{"info text 0", {{"sub-info-text", "0"}}, Json::object()},
        HeaderCase{"info text 0 clears an earlier one", {{"sub-info-text", "Renew"}, {"sub-info-text", "0"}},
                   Json::object()},
        HeaderCase{"info text 0 in base64", {{"sub-info-text", "base64:" + b64("0")}}, Json::object()},
        HeaderCase{"expire 1", {{"sub-expire", "1"}}, {{"expire_notice", true}}},
        HeaderCase{"expire TRUE", {{"sub-expire", "TRUE"}}, {{"expire_notice", true}}},
        HeaderCase{"expire yes", {{"sub-expire", "yes"}}, Json::object()},
        HeaderCase{"expire true then false", {{"sub-expire", "true"}, {"sub-expire", "false"}}, Json::object()},
        HeaderCase{"device limit True", {{"x-hwid-max-devices-reached", "True"}}, {{"device_limit_reached", true}}},
        HeaderCase{"device limit 1 is false", {{"x-hwid-max-devices-reached", "1"}}, Json::object()},
        HeaderCase{"0x7F drops the header", {{"profile-title", "A\x7f"}}, Json::object()},
        HeaderCase{"0x80 and above drop the header", {{"profile-title", "caf\xc3\xa9"}}, Json::object()},
        HeaderCase{"a dropped header leaves the earlier value",
                   {{"profile-title", "A"}, {"profile-title", "B\x80"}}, {{"title", "A"}}},
        HeaderCase{"tab is plain text", {{"profile-title", "A\tB"}}, {{"title", "A\tB"}}},
        HeaderCase{"repeated names go together in arrival order",
                   {{"sub-info-text", "First"}, {"ping-type", "icmp"}, {"Sub-Info-Text", "0"}},
                   {{"ping_type", "icmp"}}}),
    [](const auto& info) {
      // GoogleTest accepts letters, digits and underscores in a parameter name and needs the names
      // to be unique. Replacing a character instead of dropping it keeps near twins apart:
      // interval 24 becomes interval_24 and interval +24 becomes interval__24.
      std::string name;
      for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Groups are ordered by the first sighting of a name and keep arrival order inside: a, b and c
// come from places one, three and seven, yet stand together before x-one. A control byte or 0xFF
// costs the whole pair, while a tab passes. The empty value stays in the list, so skipping blanks
// is left to parse_sub_headers.
TEST(HeaderPairs, PlainValuesOnlyNamesLowerRepeatsTogether) {
  HttpHeaders in = {{"Profile-Title", "a"}, {"X-One", "1"},        {"profile-title", "b"},
                    {"Bad", "\x7f"},        {"Also-Bad", "\xff"},  {"Tab", "a\tb"},
                    {"PROFILE-TITLE", "c"}, {"Control", "a\x01"},  {"Empty", ""}};
  HeaderPairs expected = {{"profile-title", "a"}, {"profile-title", "b"}, {"profile-title", "c"},
                          {"x-one", "1"},         {"tab", "a\tb"},        {"empty", ""}};
  EXPECT_EQ(header_pairs(in), expected);
}

// Without a value, env means that TUQ_QA_API is unset and expected means that the URL is refused.
struct QaCase {
  std::optional<std::string> env;
  std::string input;
  std::optional<std::string> expected;
};

void PrintTo(const QaCase& c, std::ostream* os) { *os << c.env.value_or("unset") << " " << c.input; }

class QaSubscriptionUrl : public ::testing::TestWithParam<QaCase> {};

TEST_P(QaSubscriptionUrl, AcceptsOnlyTheLocalBackEndsSubscriptions) {
  const QaCase& c = GetParam();
  ScopedEnv env("TUQ_QA_API", c.env);
  EXPECT_EQ(qa_subscription_url(c.input), c.expected) << c.input;
}

const std::string qa8090 = "http://127.0.0.1:8090/api/v1";

// An accepted URL uses plain http, a loopback host in either spelling, the port named in the
// variable and a path under /__qa/sub/. Surrounding blanks are cut and a query is kept. Port 80901
// is there because its text starts with 8090, so a bare prefix comparison would let it through.
// The variable is checked too: an https base or one ending in /api/v2 yields no URL even for an
// otherwise good input.
INSTANTIATE_TEST_SUITE_P(
    Table, QaSubscriptionUrl,
    ::testing::Values(
        QaCase{qa8090, "  http://localhost:8090/__qa/sub/abc \n", "http://localhost:8090/__qa/sub/abc"},
        QaCase{qa8090, "http://127.0.0.1:8090/__qa/sub/x?y=1", "http://127.0.0.1:8090/__qa/sub/x?y=1"},
        QaCase{"http://localhost:8090/api/v1", "http://127.0.0.1:8090/__qa/sub/x", "http://127.0.0.1:8090/__qa/sub/x"},
        QaCase{qa8090, "http://127.0.0.1:8091/__qa/sub/x", std::nullopt},
        QaCase{qa8090, "http://127.0.0.1:80901/__qa/sub/x", std::nullopt},
        QaCase{qa8090, "https://127.0.0.1:8090/__qa/sub/x", std::nullopt},
        QaCase{qa8090, "http://127.0.0.1:8090/__qa/other/x", std::nullopt},
        QaCase{qa8090, "http://example.com:8090/__qa/sub/x", std::nullopt},
        QaCase{"http://127.0.0.1:8090/api/v2", "http://127.0.0.1:8090/__qa/sub/x", std::nullopt},
        QaCase{"https://127.0.0.1:8090/api/v1", "http://127.0.0.1:8090/__qa/sub/x", std::nullopt},
        QaCase{std::nullopt, "http://127.0.0.1:8090/__qa/sub/x", std::nullopt}));

struct EqualCase {
  const char* a;
  const char* b;
  bool equal;
};

void PrintTo(const EqualCase& c, std::ostream* os) { *os << c.a << " vs " << c.b; }

class JsonValueEqual : public ::testing::TestWithParam<EqualCase> {};

// Both directions are tried because a comparison that walks the keys of its left side alone would
// accept {"a":1} against {"a":1,"b":1} and refuse the swapped pair.
TEST_P(JsonValueEqual, KeyOrderFreeNumberKindStrict) {
  const EqualCase& c = GetParam();
  Json a = Json::parse(c.a);
  Json b = Json::parse(c.b);
  EXPECT_EQ(json_value_equal(a, b), c.equal) << c.a << " vs " << c.b;
  EXPECT_EQ(json_value_equal(b, a), c.equal) << c.b << " vs " << c.a;
}

// Object keys may change places, array elements may not. The last two rows differ in one number
// buried in objects and an array, 1 against 1.0, so the strictness about number kind has to reach
// the innermost level.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonValueEqual,
    ::testing::Values(EqualCase{"1", "1", true}, EqualCase{"1", "1.0", false}, EqualCase{"-1", "-1", true},
                      EqualCase{"-1", "-1.0", false}, EqualCase{"1.5", "1.5", true}, EqualCase{"1", "2", false},
                      EqualCase{R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
                      EqualCase{R"({"a":1})", R"({"a":1,"b":1})", false},
                      EqualCase{R"({"a":1})", R"({"b":1})", false}, EqualCase{"[1,2]", "[2,1]", false},
                      EqualCase{"[1]", "[1,1]", false}, EqualCase{R"("a")", R"("a")", true},
                      EqualCase{R"("a")", R"("A")", false}, EqualCase{"null", "false", false},
                      EqualCase{"true", "true", true}, EqualCase{"{}", "[]", false},
                      EqualCase{R"({"o":{"x":{"y":[{"p":1,"q":2}]}}})", R"({"o":{"x":{"y":[{"q":2,"p":1}]}}})", true},
                      EqualCase{R"({"o":{"x":{"y":[{"p":1,"q":2}]}}})", R"({"o":{"x":{"y":[{"q":2,"p":1.0}]}}})", false}));

// An integer built in C++ can sit in signed or unsigned storage, a difference that JSON text can't
// express. The strict rule separates integers from floating-point numbers, so both forms of 5 are
// equal but 5.0 is not.
TEST(JsonValueEqual, SignedAndUnsignedStorageOfOneIntegerAreEqual) {
  EXPECT_TRUE(json_value_equal(Json(int64_t{5}), Json(uint64_t{5})));
  EXPECT_FALSE(json_value_equal(Json(int64_t{5}), Json(5.0)));
}

struct DueCase {
  std::optional<uint32_t> interval_h;
  uint64_t updated_at;
  uint64_t now;
  bool due;
};

void PrintTo(const DueCase& c, std::ostream* os) {
  *os << (c.interval_h ? std::to_string(*c.interval_h) + " h" : "absent") << ", " << static_cast<int64_t>(c.now) - static_cast<int64_t>(c.updated_at) << " s";
}

class RefreshDue : public ::testing::TestWithParam<DueCase> {};

TEST_P(RefreshDue, IntervalArithmetic) {
  const DueCase& c = GetParam();
  Subscription s;
  // The interval goes in without limits, so refresh_due has to apply them: with 500 hours a
  // subscription is due once 168 have passed.
  s.meta.update_interval_h = c.interval_h;
  s.updated_at = c.updated_at;
  EXPECT_EQ(refresh_due(s, c.now), c.due);
}

constexpr uint64_t t0 = 1'700'000'000;
constexpr uint64_t hour = 3600;

// The first eight rows come in pairs, one second short and exactly on time: with no interval,
// 43199 seconds are not enough and 43200 are, so the boundary itself counts as due. When now lies
// before updated_at, a plain unsigned subtraction would wrap to a huge age and report the
// subscription as due, so that row expects false.
INSTANTIATE_TEST_SUITE_P(
    Table, RefreshDue,
    ::testing::Values(DueCase{std::nullopt, t0, t0 + 12 * hour - 1, false},
                      DueCase{std::nullopt, t0, t0 + 12 * hour, true},
                      DueCase{0, t0, t0 + hour - 1, false}, DueCase{0, t0, t0 + hour, true},
                      DueCase{24, t0, t0 + 24 * hour - 1, false}, DueCase{24, t0, t0 + 24 * hour, true},
                      DueCase{500, t0, t0 + 168 * hour - 1, false}, DueCase{500, t0, t0 + 168 * hour, true},
                      DueCase{4294967295u, t0, t0 + 168 * hour, true},
                      DueCase{1, t0, t0 - 10 * hour, false},  // clock behind the fetch
                      DueCase{1, 0, 0, false},                // clock before 1970 reads 0
                      DueCase{1, 0, 2 * hour, true}));

// A present value is clamped to 1 to 168 hours, so 0 gives 1 and 169 gives 168, while an absent
// one gives 12. A header value of 0 doesn't reach the lower limit: parse_sub_headers has already
// made it absent, so it ends up with 12 hours.
TEST(RefreshInterval, AbsentTwelveHoursZeroOneHourCappedAtAWeek) {
  EXPECT_EQ(refresh_interval(std::nullopt), std::chrono::hours(12));
  EXPECT_EQ(refresh_interval(0), std::chrono::hours(1));
  EXPECT_EQ(refresh_interval(1), std::chrono::hours(1));
  EXPECT_EQ(refresh_interval(168), std::chrono::hours(168));
  EXPECT_EQ(refresh_interval(169), std::chrono::hours(168));
}

// Credentials, path and query can carry access tokens, so none of them reach the result. A port
// stays unless it is the scheme's default: 443 vanishes for https while 8443 remains. Text that
// can't be parsed gives a fixed phrase that repeats nothing of the input.
TEST(UrlOrigin, SchemeHostAndPortOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Sub.Example.com/TOKEN123/json?x=1#f", "https://sub.example.com"},
      {"http://127.0.0.1:8090/__qa/sub/a", "http://127.0.0.1:8090"},
      {"https://h.example:443/x", "https://h.example"},
      {"https://user:pw@h.example:8443/p", "https://h.example:8443"},
      {"not a url /secret", "(bad url)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_origin(in), out) << in;
}

}  // namespace

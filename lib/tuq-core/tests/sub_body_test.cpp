/*
 * Checks how a subscription body becomes a list of servers or an error. parse_subscription takes
 * JSON, lines of share links or base64 of such lines, and returns either the servers or a
 * SubError; servers_of and error_of unwrap the two outcomes for the tests. Later tests call the
 * steps for a single configuration directly: id, flag and name, description, group, label and
 * endpoints. Ids depend on order, because server_from_config reads and extends a list of the ids
 * already taken. The last tests bound the number of servers and the time for huge entries.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "one_pass.hpp"
#include "tuq/base64.hpp"
#include "tuq/share.hpp"
#include "tuq/sub.hpp"
#include "tuq/text.hpp"

using namespace tuq;

namespace {

// Binary mode keeps line ends as they are stored, which matters to the tests on CRLF and on the
// text's length. A file that can't be opened gives no text, and the checks that use it then fail.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TUQ_FIXTURES) + "/sub/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Json::parse throws on bad text, so a mistyped literal shows up as a failed test rather than as a
// null value.
Json J(std::string_view text) { return Json::parse(text); }

// The stored form of a server list: eight keys in order, group as text.
std::string stored(const std::vector<Server>& servers) {
  // The keys are added in a fixed order because the results are compared as compact text, where a
  // different order would count as a difference.
  Json out = Json::array();
  for (const Server& s : servers) {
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
}

// After an error the list is empty, so callers check its size before they index it.
std::vector<Server> servers_of(std::string_view body) {
  auto result = parse_subscription(body);
  if (auto* err = std::get_if<SubError>(&result)) {
    ADD_FAILURE() << "parse failed: " << subscription_error_code(*err);
    return {};
  }
  return std::get<std::vector<Server>>(std::move(result));
}

// nullopt means that the body was parsed into servers, so callers assert that there is an error
// before they read its kind.
std::optional<SubError> error_of(std::string_view body) {
  auto result = parse_subscription(body);
  if (auto* err = std::get_if<SubError>(&result)) return *err;
  return std::nullopt;
}

// Puts a carriage return before every line feed. The input must have plain line feeds, or "\r\n"
// would become "\r\r\n".
std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Breaks the text as mail does: 200 symbols become lines of 76, 76 and 48, and the last one also
// ends in CRLF.
std::string wrap76(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += 76) {
    out.append(text.substr(i, 76));
    out += "\r\n";
  }
  return out;
}

// Swaps the two symbols in which the alphabets differ; padding and the other symbols stay.
std::string url_safe(std::string text) {
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// The %s is replaced by server_json, not by a printf function.
const char* kServer = R"({"remarks":"%s","outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443}]}}]})";

std::string server_json(std::string_view remarks) {
  std::string out = kServer;
  // The remarks go in as they are, so a quote or backslash must already be escaped for JSON.
  out.replace(out.find("%s"), 2, remarks);
  return out;
}

// The argument is a whole member with its trailing comma, or nothing when the configuration is to
// have no remarks. Both proxy outbounds point at a dummy address with port 1, and the freedom
// outbound shows that a direct one doesn't spoil the match.
std::string placeholder_json(std::string_view remarks_member) {
  return std::string("{") + std::string(remarks_member) +
         R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"0.0.0.0","port":1}]}},)"
         R"({"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":1}]}},{"protocol":"freedom"}]})";
}

}  // namespace

// ---- body shapes ----

TEST(SubBody, JsonArrayKeepsConfigurationsWholeAndInOrder) {
  // Non-objects, objects without an outbounds array and a placeholder are left out; the rest keep
  // their documents byte for byte, ids get "x" on repeats, names fall back, groups and labels.
  std::string expected = read_fixture("mixed.expected.json");
  // The expected text is trimmed because a file may end in a line feed that the compact form
  // lacks.
  EXPECT_EQ(stored(servers_of(read_fixture("mixed.json"))), std::string(trim(expected)));
}

TEST(SubBody, JsonObjectIsTheOnlyEntry) {
  // The blanks around the object are dropped, and a single object is read like an array with one
  // entry.
  auto servers = servers_of("\n  " + server_json("🇩🇪 Germany") + "\t\n");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].id, "3b7f64b10597");
  EXPECT_EQ(json_compact(servers[0].config), json_compact(J(server_json("🇩🇪 Germany"))));
}

TEST(SubBody, ByteOrderMarksAfterTrimmingAreRemoved) {
  const std::string doc = server_json("A");
  // The bodies have one mark, three marks after blanks, and a mark between an ideographic space
  // and an array. All give the id of the bare document.
  for (std::string body : {"\xEF\xBB\xBF" + doc, "  \xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF" + doc + "\n",
                           "\xE3\x80\x80\xEF\xBB\xBF[" + doc + "]"}) {
    auto servers = servers_of(body);
    ASSERT_EQ(servers.size(), 1u) << body;
    EXPECT_EQ(servers[0].id, "559aead08264");
  }
  // Nothing is trimmed after the marks: the blank makes it no JSON, and it is no base64 either.
  auto err = error_of("\xEF\xBB\xBF " + doc);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, SubError::Kind::Format);
}

struct LineServer {
  std::string name, flag, protocol;
  ServerGroup group;
};

TEST(SubBody, ShareLinkLinesSkipUnusableLines) {
  const std::string text = read_fixture("links.txt");
  auto servers = servers_of(text);
  const std::vector<LineServer> expected = {
      {"Амстердам", "🇳🇱", "vless · grpc · reality", ServerGroup::Countries},
      {"Germany", "🇩🇪", "trojan · ws · tls", ServerGroup::Countries},
      {"Finland LTE", "", "shadowsocks", ServerGroup::Mobile},
      {"Auto", "", "hysteria2", ServerGroup::Games},
      {"Germany", "🇩🇪", "trojan · tls", ServerGroup::Countries},
  };
  // A wrong count must end the test here, as the loop below indexes by the expected list.
  ASSERT_EQ(servers.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(servers[i].name, expected[i].name) << i;
    EXPECT_EQ(servers[i].flag, expected[i].flag) << i;
    EXPECT_EQ(servers[i].protocol, expected[i].protocol) << i;
    EXPECT_EQ(servers[i].group, expected[i].group) << i;
  }
  EXPECT_EQ(servers[1].id, "3b7f64b10597");
  // The last line has the same remarks as the second server, so its id is already taken and gets
  // an x.
  EXPECT_EQ(servers[4].id, "3b7f64b10597x");
  // Each config is the one-link configuration of its line.
  auto lines = split_lines(text);
  // The second server comes from the fifth line, so the three lines between yielded nothing and
  // were passed over without an error.
  ASSERT_GE(lines.size(), 5u);
  auto nl = link_to_xray_config(lines[0]);
  auto de = link_to_xray_config(lines[4]);
  ASSERT_TRUE(nl && de);
  EXPECT_EQ(servers[0].config, *nl);
  EXPECT_EQ(servers[1].config, *de);
}

TEST(SubBody, CrlfLinesGiveTheSameServers) {
  const std::string text = read_fixture("links.txt");
  // Comparing the stored form covers ids, groups and whole configurations, so a carriage return
  // left at the end of a name would show.
  EXPECT_EQ(stored(servers_of(with_crlf(text))), stored(servers_of(text)));
}

TEST(SubBody, Base64InBothAlphabetsWithLineBreaksAndPadding) {
  const std::string text = read_fixture("links.txt");
  const std::string plain = stored(servers_of(text));
  std::string standard = b64_encode(text, B64Alphabet::Standard, true);
  // The body must exercise the alphabet difference and the padding.
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  // One byte over a multiple of three encodes to two symbols and "==", so the fixture's length
  // decides whether padding is tested at all.
  ASSERT_EQ(text.size() % 3, 1u) << "pick a fixture that ends in \"==\"";
  ASSERT_TRUE(standard.ends_with("=="));
  // The line breaks fall inside the base64 text, so they must go before decoding.
  EXPECT_EQ(stored(servers_of(wrap76(standard))), plain);
  EXPECT_EQ(stored(servers_of(wrap76(url_safe(standard)))), plain);
  // White space anywhere, Unicode blanks included.
  std::string spaced = standard.substr(0, 10) + " \t\xC2\xA0\xE2\x80\x83" + standard.substr(10);
  // The blanks were put in after the tenth symbol, in the middle of a group of four, so groups
  // can't be decoded before the blanks are gone.
  EXPECT_EQ(stored(servers_of(spaced)), plain);
}

TEST(SubBody, Base64IsStrictAndItsTextIsOnlyLines) {
  // The first row holds a document that would give a server if sent bare; encoded in base64 it is
  // refused.
  const std::string doc = server_json("A");
  struct Case {
    std::string body;
    const char* why;
  };
  const Case cases[] = {
      {b64_encode(doc, B64Alphabet::Standard, false), "decoded JSON is not looked at as JSON"},
      {"QR", "last symbol with leftover bits set"},
      {"QUJDR", "a single symbol over"},
      {"QUJD*A", "symbol outside both alphabets"},
      {"QU+_", "alphabets mixed"},
      {b64_encode("\xFF\xFE" "abc", B64Alphabet::Standard, false), "not UTF-8"},
      {"====", "nothing after the padding"},
      {b64_encode("hello\nworld\n", B64Alphabet::Standard, true), "lines without links"},
  };
  for (const Case& c : cases) {
    auto err = error_of(c.body);
    ASSERT_TRUE(err) << c.why;
    // Padding alone counts as a bad format here, not as an empty body.
    EXPECT_EQ(err->kind, SubError::Kind::Format) << c.why;
  }
}

// ---- errors ----

TEST(SubBody, Errors) {
  // The rows draw the lines between the kinds: a body of blanks and byte order marks is Empty, one
  // that yields neither a configuration nor a placeholder is Format, and one with nothing but
  // placeholders is Notice.
  struct Case {
    std::string body;
    SubError::Kind kind;
  };
  // A body that starts as JSON and fails isn't tried again as links: the row with "[general]"
  // holds a valid-looking link on its second line and is still refused. Unusable entries in a
  // well-formed array also end as Format.
  const Case cases[] = {
      {"", SubError::Kind::Empty},
      {" \t\r\n\xE3\x80\x80\xC2\x85", SubError::Kind::Empty},
      {"\xEF\xBB\xBF\xEF\xBB\xBF", SubError::Kind::Empty},
      {"\n\xEF\xBB\xBF \n", SubError::Kind::Empty},
      {"[general]\nvless://id@a.example:443#A\n", SubError::Kind::Format},  // "[" commits to JSON
      {"\"text\"", SubError::Kind::Format},
      {"42", SubError::Kind::Format},
      {"{\"outbounds\":[]} trailing", SubError::Kind::Format},
      {"{\"outbounds\":[]}{}", SubError::Kind::Format},
      {"[{\"remarks\":\"no outbounds\"},1,\"x\",null]", SubError::Kind::Format},
      {"{\"outbounds\":{}}", SubError::Kind::Format},
      {"[]", SubError::Kind::Format},
      {"[1,2,3", SubError::Kind::Format},
      {"{\"remarks\":\"\xFF\",\"outbounds\":[]}", SubError::Kind::Format},
      {std::string(200, '[') + std::string(200, ']'), SubError::Kind::Format},
      {"just words, no links", SubError::Kind::Format},
      {"vmess://abc\nnot a link\n", SubError::Kind::Format},
      {placeholder_json(""), SubError::Kind::Notice},
  };
  for (const Case& c : cases) {
    auto err = error_of(c.body);
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err->kind, c.kind) << c.body;
  }
}

TEST(SubBody, ErrorCodes) {
  EXPECT_EQ(subscription_error_code({SubError::Kind::Empty, {}}), "empty");
  // The code depends on the kind; the notices themselves don't appear in it.
  EXPECT_EQ(subscription_error_code({SubError::Kind::Notice, {"x"}}), "notice");
  EXPECT_EQ(subscription_error_code({SubError::Kind::Format, {}}), "format");
}

// ---- notices ----

TEST(SubBody, PlaceholdersOnlyGiveTheirTrimmedRemarksAsNotices) {
  // Two of the five placeholders add no notice: the one whose remarks are a number and the one
  // without remarks. The \n stands in a raw string, so it is a JSON escape that becomes a line
  // feed and is then trimmed.
  std::string body = "[" + placeholder_json(R"("remarks":"  Renew your plan\n",)") + "," +
                     placeholder_json(R"("remarks":7,)") + "," + placeholder_json(R"("remarks":"",)") + "," +
                     placeholder_json("") + "," + placeholder_json(R"("remarks":"⚠️ Expires today",)") + "]";
  auto err = error_of(body);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, SubError::Kind::Notice);
  EXPECT_EQ(err->notices, (std::vector<std::string>{"Renew your plan", "", "⚠️ Expires today"}));

  // The kind is Notice even when no placeholder has usable remarks, so code that shows notices
  // must be ready for an empty list.
  auto none = error_of("[" + placeholder_json(R"("remarks":null,)") + "]");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, SubError::Kind::Notice);
  EXPECT_TRUE(none->notices.empty());
}

TEST(SubBody, PlaceholderLinesGiveNotices) {
  // The name after "#" is percent-decoded first and trimmed afterwards: "%20Buy%20more%20" becomes
  // " Buy more " and then "Buy more".
  auto err = error_of("vless://id@127.0.0.1:1#%E2%84%B9%20Renew\ntrojan://pw@0.0.0.0:1#%20Buy%20more%20\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, SubError::Kind::Notice);
  EXPECT_EQ(err->notices, (std::vector<std::string>{"ℹ Renew", "Buy more"}));
}

TEST(SubBody, PlaceholdersBesideServersAreDropped) {
  // One real server is enough for success, and the placeholder's remarks are then not reported
  // anywhere in the result.
  auto servers = servers_of("[" + placeholder_json(R"("remarks":"Renew",)") + "," + server_json("Real") + "]");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].name, "Real");
}

TEST(SubBody, PlaceholderNoticesHelper) {
  // The real server and the value that is no object are passed over without an error, and the
  // notices keep the order of the input.
  std::vector<Json> configs = {J(placeholder_json(R"("remarks":" a ",)")), J(server_json("b")),
                               J(placeholder_json(R"("remarks":"c",)")), J("[1]")};
  EXPECT_EQ(placeholder_notices(configs), (std::vector<std::string>{"a", "c"}));
}

TEST(SubBody, PlaceholderTest) {
  struct Case {
    const char* outbounds;
    bool placeholder;
  };
  const Case cases[] = {
      {R"([{"protocol":"vless","settings":{"vnext":[{"address":"0.0.0.0","port":1}]}},
           {"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":1}]}}])", true},
      {R"([{"protocol":"vless","settings":{"vnext":[{"address":"0.0.0.0","port":1}]}},
           {"protocol":"trojan","settings":{"servers":[{"address":"real.example","port":443}]}}])", false},
      {R"([])", false},
      {R"([{"protocol":"freedom","settings":{"address":"127.0.0.1","port":1}}])", false},
      {R"([{"protocol":"vless","settings":{"vnext":[{"address":"localhost","port":1}]}}])", false},
      {R"([{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":2}]}}])", false},
      {R"([{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":"1"}]}}])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_placeholder_config(J(std::string(R"({"outbounds":)") + c.outbounds + "}")), c.placeholder)
        << c.outbounds;
  }
}

// ---- ids ----

TEST(SubBody, RepeatedRemarksGetTrailingX) {
  // "A" and "  A " share an id base, so the remarks are trimmed before the id is made.
  auto servers = servers_of("[" + server_json("A") + "," + server_json("  A ") + "," + server_json("B") + "," +
                            server_json("A") + R"(,{"outbounds":[]},{"remarks":[],"outbounds":[]}])");
  ASSERT_EQ(servers.size(), 6u);
  EXPECT_EQ(servers[0].id, "559aead08264");
  EXPECT_EQ(servers[1].id, "559aead08264x");
  // The third A finds both the base and the base with one x taken, so it gets two. The B between
  // them has no effect on the count.
  EXPECT_EQ(servers[3].id, "559aead08264xx");
  EXPECT_EQ(servers[4].id, "e3b0c44298fc");
  // Remarks that aren't text count as missing, so the last two entries share a base.
  EXPECT_EQ(servers[5].id, "e3b0c44298fcx");
  // Each body starts with no ids taken.
  EXPECT_EQ(servers_of(server_json("A"))[0].id, "559aead08264");
}

TEST(SubBody, ServerFromConfigExtendsTheTakenIds) {
  // The variant with one x stands before the plain id to show that the order of the list doesn't
  // matter: x is added until the id is free.
  std::vector<std::string> ids = {"559aead08264x", "other", "559aead08264"};
  Server s = server_from_config(J(server_json("A")), false, ids);
  EXPECT_EQ(s.id, "559aead08264xx");
  // The new id is appended to the caller's list. The same list must be passed for all servers of
  // one set, or repeats would go unnoticed.
  EXPECT_EQ(ids.back(), "559aead08264xx");
  EXPECT_EQ(ids.size(), 4u);
  // The flag is part of what the id is made from: "Germany" alone differs from the id that "🇩🇪
  // Germany" has in the tests above.
  EXPECT_EQ(server_from_config(J(server_json("Germany")), false, ids).id, "80db4ccdca10");
}

// ---- flag and name ----

TEST(SubBody, SplitFlagPrefix) {
  // The flag is the leading run of symbols from the accepted ranges, with joiners and variation
  // selectors. It ends at the first blank or at the first other character, so "🇩🇪Berlin" is split
  // without a blank between. If the first character is already outside, as with the digit of a
  // keycap, there is no flag and the whole trimmed text is the name.
  struct Case {
    const char* text;
    const char* flag;
    const char* name;
  };
  const Case cases[] = {
      {"🇩🇪 Germany", "🇩🇪", "Germany"},
      {"Germany 🇩🇪", "", "Germany 🇩🇪"},
      {"🇩🇪", "🇩🇪", ""},
      {"", "", ""},
      {" \t\xE3\x80\x80 ", "", ""},
      {"\xC2\xA0 🇺🇸 \xE2\x80\x83 United States \n", "🇺🇸", "United States"},
      {"🇩🇪Berlin", "🇩🇪", "Berlin"},
      {"🇩🇪 🇫🇷 Duo", "🇩🇪", "🇫🇷 Duo"},          // the walk stops at the first blank
      {"🇩🇪🇫🇷 Duo", "🇩🇪🇫🇷", "Duo"},
      {"🏳️‍🌈 Pride", "🏳️‍🌈", "Pride"},          // U+1F3F3 U+FE0F U+200D U+1F308
      {"👨🏽‍💻 Dev", "👨🏽‍💻", "Dev"},            // skin tone U+1F3FD inside a ZWJ sequence
      {"🏴‍☠️ Pirate", "🏴‍☠️", "Pirate"},        // U+2620 U+FE0F at the end
      {"⚡️ Fast", "⚡️", "Fast"},                // U+26A1 U+FE0F
      {"✈ Travel", "✈", "Travel"},              // U+2708
      {"🥷 Ninja", "🥷", "Ninja"},              // U+1F977
      {"🫠 Melt", "🫠", "Melt"},                // U+1FAE0, the end of the range
      {"#️⃣ Hash", "", "#️⃣ Hash"},              // keycaps start with an ASCII character
      {"1️⃣ One", "", "1️⃣ One"},
      {"⭐ Star", "", "⭐ Star"},                // U+2B50 is outside the ranges
      {"©️ Copy", "", "©️ Copy"},
      {"🀄 Tiles", "", "🀄 Tiles"},             // U+1F004 is below U+1F300
      {"🈁 Here", "", "🈁 Here"},               // U+1F201
      {"\xE2\x80\x8D\xEF\xB8\x8F x", "\xE2\x80\x8D\xEF\xB8\x8F", "x"},  // lone joiner and selector
      {"🇦", "🇦", ""},                          // a single regional indicator
      {"🎮", "🎮", ""},
  };
  for (const Case& c : cases) {
    auto [flag, name] = split_flag_prefix(c.text);
    EXPECT_EQ(flag, c.flag) << c.text;
    EXPECT_EQ(name, c.name) << c.text;
  }
}

TEST(SubBody, NameFallsBackToTheFirstEndpointThenServer) {
  std::vector<std::string> ids;
  // The remarks hold a flag and nothing else, so the name must come from elsewhere. The freedom
  // outbound stands first but is no proxy, so its address is passed over in favour of de1.example.
  const Json with_endpoint = J(R"({"remarks":" 🇩🇪 ","outbounds":[{"protocol":"freedom","settings":{"address":"f.example","port":1}},
      {"protocol":"vless","settings":{"vnext":[{"address":"de1.example","port":443}]}},
      {"protocol":"trojan","settings":{"servers":[{"address":"de2.example","port":443}]}}]})");
  Server s = server_from_config(with_endpoint, true, ids);
  EXPECT_EQ(s.flag, "🇩🇪");
  EXPECT_EQ(s.name, "de1.example");
  // Both configurations use the same list of ids, so the second id carries an extra x. The first
  // 12 characters are the shared base.
  EXPECT_EQ(s.id.substr(0, 12), server_from_config(J(R"({"remarks":"🇩🇪","outbounds":[]})"), true, ids).id.substr(0, 12));

  // Without a proxy endpoint there is no address to fall back on, and the name becomes the fixed
  // word.
  EXPECT_EQ(server_from_config(J(R"({"remarks":"🇩🇪","outbounds":[{"protocol":"blackhole"}]})"), true, ids).name, "Server");
  EXPECT_EQ(server_from_config(J(R"({"remarks":{"a":1},"outbounds":[]})"), true, ids).name, "Server");
  Server no_remarks = server_from_config(J(R"({"outbounds":[]})"), true, ids);
  EXPECT_EQ(no_remarks.name, "Server");
  EXPECT_EQ(no_remarks.flag, "");
}

TEST(SubBody, Description) {
  struct Case {
    const char* meta;
    const char* description;
  };
  const Case cases[] = {
      {R"("meta":{"serverDescription":"\u3000 Fast \n"},)", "Fast"},
      {R"("meta":{"serverDescription":""},)", ""},
      {R"("meta":{"serverDescription":12},)", ""},
      {R"("meta":{"other":"x"},)", ""},
      {R"("meta":["serverDescription"],)", ""},
      {R"("meta":"x",)", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    // The description is taken from text inside an object called meta, and is trimmed. A number,
    // an array or plain text in the wrong place counts as no description and not as an error.
    Json config = J(std::string("{") + c.meta + R"("outbounds":[]})");
    Server s = server_from_config(config, false, ids);
    EXPECT_EQ(s.description, c.description) << c.meta;
    // Reading the description leaves meta in the configuration, which is kept unchanged.
    EXPECT_EQ(s.config, config);
  }
}

// ---- groups ----

TEST(SubBody, Groups) {
  // The %a is filled in below with an address that contains "mobile", which matters to rows where
  // the name falls back to the address.
  const char* vless = R"([{"protocol":"vless","settings":{"vnext":[{"address":"%a","port":443}]}}])";
  const char* hysteria = R"([{"protocol":"hysteria","settings":{"address":"h.example","port":443}}])";
  // Rules are tried in the order mobile, games, auto, and countries takes the rest. Auto needs a
  // name that begins with the word, and also either the first place in the body or balancers:
  // "Auto 2" is in countries without balancers and in auto with them, and "Best auto" doesn't
  // qualify even in first place.
  struct Case {
    std::string remarks;
    bool is_first;
    bool balancers;
    const char* outbounds;
    ServerGroup group;
  };
  const Case cases[] = {
      {"🇫🇲 Game", false, false, vless, ServerGroup::Mobile},  // the FM flag wins over everything
      {"🇫🇲🇫🇲 x", false, false, vless, ServerGroup::Countries},  // not exactly the FM flag
      {"МОБ. ИНТЕРНЕТ Москва", false, false, vless, ServerGroup::Mobile},
      {"Mobile EU", false, false, vless, ServerGroup::Mobile},
      {"Multeam", false, false, vless, ServerGroup::Mobile},  // "lte" inside a word
      {"🎮 LTE", false, false, vless, ServerGroup::Mobile},  // the name rule comes before the controller
      {"🎮 Arena", false, false, vless, ServerGroup::Games},
      {"🇩🇪🎮 Arena", false, false, vless, ServerGroup::Games},
      {"ДЛЯ ИГР", false, false, vless, ServerGroup::Games},
      {"GameZone", false, false, vless, ServerGroup::Games},
      {"Germany", false, false, hysteria, ServerGroup::Games},
      {"Auto", true, false, hysteria, ServerGroup::Games},
      {"Auto", true, false, vless, ServerGroup::Auto},
      {"AUTO best", true, false, vless, ServerGroup::Auto},
      {"Auto 2", false, false, vless, ServerGroup::Countries},
      {"Auto 2", false, true, vless, ServerGroup::Auto},
      {"Автовыбор", true, false, vless, ServerGroup::Auto},
      {"🇩🇪 Auto", true, false, vless, ServerGroup::Auto},  // the name, not the remarks, is tested
      {"Best auto", true, false, vless, ServerGroup::Countries},
      {"Germany", true, true, vless, ServerGroup::Countries},
      {"", false, false, vless, ServerGroup::Mobile},  // fallback name "mobile.example"
      {"", true, false, "[]", ServerGroup::Countries},  // fallback "Server"
  };
  for (const Case& c : cases) {
    std::string outbounds = c.outbounds;
    // The hysteria and empty lists have no %a and stay as they are.
    if (auto at = outbounds.find("%a"); at != std::string::npos) outbounds.replace(at, 2, "mobile.example");
    Json config = Json::object();
    // Setting the value through the library takes care of escaping, so the table can hold plain
    // text.
    config["remarks"] = c.remarks;
    config["outbounds"] = J(outbounds);
    if (c.balancers) config["routing"] = J(R"({"balancers":[{"tag":"b"}]})");
    std::vector<std::string> ids;
    Server s = server_from_config(config, c.is_first, ids);
    EXPECT_EQ(s.group, c.group) << c.remarks;
    // The balancer mark follows the configuration and not the group: "Germany" with balancers has
    // the mark but is still listed under countries.
    EXPECT_EQ(s.balancer, c.balancers) << c.remarks;
  }
}

TEST(SubBody, GroupTexts) {
  const std::pair<ServerGroup, const char*> names[] = {
      {ServerGroup::Auto, "auto"}, {ServerGroup::Countries, "countries"},
      {ServerGroup::Games, "games"}, {ServerGroup::Mobile, "mobile"}};
  for (auto [group, text] : names) {
    // Both directions are tested so that a stored group can be read back as the same one.
    EXPECT_EQ(server_group_text(group), text);
    EXPECT_EQ(server_group_from_text(text), group);
  }
  // Reading is exact: a capital letter or a trailing blank is refused, not corrected.
  for (const char* bad : {"Auto", "", "mobile ", "country"}) EXPECT_FALSE(server_group_from_text(bad)) << bad;
}

// ---- labels, balancers, outbounds ----

TEST(SubBody, OutboundLabel) {
  // The label comes from the first proxy outbound: its protocol, then network and security, joined
  // by a dot. Network values tcp and raw and the security value none are left out, as are values
  // that aren't text. The comparison is case-sensitive, so "TCP" is shown and "Freedom" counts as
  // a proxy. Hysteria has a fixed label without further parts.
  struct Case {
    const char* config;
    const char* label;
  };
  const Case cases[] = {
      {R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"grpc","security":"reality"}}]})", "vless · grpc · reality"},
      {R"({"outbounds":[{"protocol":"trojan","streamSettings":{"network":"tcp","security":"tls"}}]})", "trojan · tls"},
      {R"({"outbounds":[{"protocol":"shadowsocks","settings":{}}]})", "shadowsocks"},
      {R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"raw","security":"none"}}]})", "vless"},
      {R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"xhttp","security":""}}]})", "vless · xhttp"},
      {R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":5,"security":["tls"]}}]})", "vless"},
      {R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"TCP"}}]})", "vless · TCP"},
      {R"({"outbounds":[{"protocol":"vless","streamSettings":{"security":"tls"}}]})", "vless · tls"},
      {R"({"outbounds":[{"protocol":"hysteria","streamSettings":{"network":"hysteria","security":"tls"}}]})", "hysteria2"},
      {R"({"outbounds":[{"protocol":"freedom"},{"protocol":"block"},{"protocol":"vmess","streamSettings":{"network":"ws"}}]})", "vmess · ws"},
      {R"({"outbounds":[{"protocol":"Freedom"}]})", "Freedom"},
      {R"({"outbounds":[{"protocol":"freedom"},{"protocol":"dns"},{"protocol":"loopback"},{"protocol":"blackhole"}]})", ""},
      {R"({"outbounds":[{"tag":"proxy"},"vless",{"protocol":7}]})", ""},
      {R"({"outbounds":[]})", ""},
      {R"({"outbounds":{"protocol":"vless"}})", ""},
      {R"({})", ""},
  };
  // A configuration with no proxy outbound, or with outbounds that are no array, gives an empty
  // label and no error.
  for (const Case& c : cases) EXPECT_EQ(outbound_label(J(c.config)), c.label) << c.config;
}

TEST(SubBody, HasBalancers) {
  // Any non-empty array at routing.balancers counts, whatever it contains: even [0] does. An
  // object in its place doesn't.
  struct Case {
    const char* config;
    bool balancers;
  };
  const Case cases[] = {
      {R"({"routing":{"balancers":[{"tag":"b"}]}})", true},
      {R"({"routing":{"balancers":[0]}})", true},
      {R"({"routing":{"balancers":[]}})", false},
      {R"({"routing":{"balancers":{"tag":"b"}}})", false},
      {R"({"routing":{}})", false},
      {R"({"routing":[{"balancers":[1]}]})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_balancers(J(c.config)), c.balancers) << c.config;
}

TEST(SubBody, IsProxyOutbound) {
  // An outbound is a proxy when its protocol is text other than freedom, blackhole, dns, loopback
  // and block. Unknown protocols therefore count as proxies, and so does "Blackhole" with a
  // capital letter.
  struct Case {
    const char* outbound;
    bool proxy;
  };
  const Case cases[] = {
      {R"({"protocol":"vless"})", true},       {R"({"protocol":"shadowsocks"})", true},
      {R"({"protocol":""})", true},            {R"({"protocol":"Blackhole"})", true},
      {R"({"protocol":"freedom"})", false},    {R"({"protocol":"blackhole"})", false},
      {R"({"protocol":"dns"})", false},        {R"({"protocol":"loopback"})", false},
      {R"({"protocol":"block"})", false},      {R"({"protocol":1})", false},
      {R"({"tag":"proxy"})", false},           {R"("vless")", false},
      {R"([{"protocol":"vless"}])", false},    {R"(null)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_proxy_outbound(J(c.outbound)), c.proxy) << c.outbound;
}

TEST(SubBody, OutboundAddress) {
  // The places are tried in order: the first entry of vnext, the first entry of servers, then
  // settings itself. A list that is empty or no array is passed over, but a first entry without a
  // usable address ends the search, even if settings has an address of its own.
  struct Case {
    const char* outbound;
    const char* address;  // nullptr: none
    // The 0 in rows without an address is a filler and is never compared.
    uint16_t port;
  };
  // The port must be a JSON integer from 1 to 65535. 443.0 and 4.43e2 are stored as floating point
  // and refused despite their value, and 65536 must be refused before it is narrowed to 16 bits,
  // where it would turn into 0.
  const Case cases[] = {
      {R"({"settings":{"vnext":[{"address":"v1","port":443},{"address":"v2","port":1}],"servers":[{"address":"s","port":2}]}})", "v1", 443},
      {R"({"settings":{"vnext":[],"servers":[{"address":"s","port":2}]}})", "s", 2},
      {R"({"settings":{"vnext":{},"servers":[{"address":"s","port":65535}]}})", "s", 65535},
      {R"({"settings":{"address":"2001:db8::1","port":1,"servers":[]}})", "2001:db8::1", 1},
      {R"({"settings":{"vnext":[{"port":443}],"address":"x","port":1}})", nullptr, 0},  // first vnext has no address
      {R"({"settings":{"vnext":["v"]}})", nullptr, 0},
      {R"({"settings":{"address":"a","port":"443"}})", nullptr, 0},
      {R"({"settings":{"address":"a","port":443.0}})", nullptr, 0},
      {R"({"settings":{"address":"a","port":4.43e2}})", nullptr, 0},
      {R"({"settings":{"address":"a","port":0}})", nullptr, 0},
      {R"({"settings":{"address":"a","port":65536}})", nullptr, 0},
      {R"({"settings":{"address":"a","port":-443}})", nullptr, 0},
      {R"({"settings":{"address":"a","port":18446744073709551615}})", nullptr, 0},
      {R"({"settings":{"address":"","port":443}})", nullptr, 0},
      {R"({"settings":{"address":1,"port":443}})", nullptr, 0},
      {R"({"settings":[{"address":"a","port":443}]})", nullptr, 0},
      {R"({"address":"a","port":443})", nullptr, 0},
      {R"([])", nullptr, 0},
  };
  for (const Case& c : cases) {
    auto got = outbound_address(J(c.outbound));
    if (!c.address) {
      EXPECT_FALSE(got) << c.outbound;
      continue;
    }
    ASSERT_TRUE(got) << c.outbound;
    EXPECT_EQ(got->first, c.address) << c.outbound;
    EXPECT_EQ(got->second, c.port) << c.outbound;
  }
  // A port held as a signed integer (built in code rather than parsed) counts the same.
  Json built = J(R"({"settings":{"address":"a"}})");
  // The parser stores a port such as 443 as unsigned, while an int64_t is stored as signed, so
  // both forms have to be accepted.
  built["settings"]["port"] = int64_t{8443};
  EXPECT_EQ(outbound_address(built), (std::pair<std::string, uint16_t>{"a", 8443}));
  // Narrowed to 16 bits without a check, -1 would turn into the valid port 65535.
  built["settings"]["port"] = int64_t{-1};
  EXPECT_FALSE(outbound_address(built));
}

TEST(SubBody, ProxyEndpointsAreDistinctInFirstOrder) {
  // Eight outbounds give four endpoints. The freedom outbound, the port written as text and the
  // outbound without a protocol drop out, and the second b.example:443 is a repeat although its
  // protocol differs. Another port or another letter case makes a new endpoint.
  Json config = J(R"({"outbounds":[
      {"protocol":"vless","settings":{"vnext":[{"address":"b.example","port":443}]}},
      {"protocol":"freedom","settings":{"address":"f.example","port":80}},
      {"protocol":"trojan","settings":{"servers":[{"address":"a.example","port":443}]}},
      {"protocol":"shadowsocks","settings":{"servers":[{"address":"b.example","port":443}]}},
      {"protocol":"vless","settings":{"vnext":[{"address":"b.example","port":8443}]}},
      {"protocol":"vless","settings":{"vnext":[{"address":"B.example","port":443}]}},
      {"protocol":"vless","settings":{"vnext":[{"address":"c.example","port":"443"}]}},
      {"settings":{"address":"d.example","port":443}}
  ]})");
  using P = std::pair<std::string, uint16_t>;
  EXPECT_EQ(proxy_endpoints(config),
            (std::vector<P>{{"b.example", 443}, {"a.example", 443}, {"b.example", 8443}, {"B.example", 443}}));
  // Wrong shapes give an empty list rather than an exception, so callers needn't check the
  // configuration first.
  EXPECT_TRUE(proxy_endpoints(J(R"({"outbounds":{}})")).empty());
  EXPECT_TRUE(proxy_endpoints(J(R"([1])")).empty());
}

TEST(SubBody, ABodyOfIdenticalEntriesIsCappedSoIdsStayBounded) {
  std::string body = "[";
  // The body has five entries more than the cap. The entries are identical, so each one after the
  // first needs a longer id than the one before.
  for (size_t i = 0; i < max_servers_per_body + 5; ++i) body += i ? ",{\"outbounds\":[]}" : "{\"outbounds\":[]}";
  body += "]";
  auto parsed = parse_subscription(body);
  ASSERT_TRUE(std::holds_alternative<std::vector<Server>>(parsed));
  const auto& servers = std::get<std::vector<Server>>(parsed);
  ASSERT_EQ(servers.size(), max_servers_per_body);
  // The first id has 12 characters and each repeat adds one x, so the last of n servers has n - 1
  // of them. The total length of the ids grows with the square of n, which is what the cap bounds.
  EXPECT_EQ(servers.back().id.size(), 12 + max_servers_per_body - 1);
  EXPECT_EQ(servers.back().id.substr(0, 12), servers.front().id);
}

// An array body's elements are built as a whole document is: 300,000 empty outbounds in one
// element took 30 s, 100,000 keys 19 s. The limit only catches the square law.
TEST(SubBody, AnArrayOfHugeElementsIsReadInOnePass) {
  // These outbounds contain no proxy, yet the entry still becomes a server: an outbounds array is
  // enough, and the name comes from the remarks.
  std::string many_empty = R"([{"remarks":"x","outbounds":[)";
  for (int i = 0; i < 300000; ++i) many_empty += i ? ",{}" : "{}";
  many_empty += "]}]";
  std::string many_keys =
      R"([{"remarks":"wide","outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443}]}}])";
  for (int i = 0; i < 100000; ++i) many_keys += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  many_keys += "}]";
  for (const std::string* body : {&many_empty, &many_keys}) {
    // The work runs on another thread and refers to the body, which outlives it because
    // in_one_pass waits for the result.
    auto result = test::in_one_pass("parse_subscription of " + std::to_string(body->size()) + " bytes",
                                    [&] { return parse_subscription(*body); });
    ASSERT_TRUE(std::holds_alternative<std::vector<Server>>(result)) << body->size();
    const auto& servers = std::get<std::vector<Server>>(result);
    ASSERT_EQ(servers.size(), 1u);
    // The tree is taken once and kept, so the checks below work on a single value of this large
    // document.
    const Json config = servers[0].config.tree();
    if (body == &many_empty) {
      EXPECT_EQ(servers[0].name, "x");
      EXPECT_EQ(config.at("outbounds").size(), 300000u);
    } else {
      EXPECT_EQ(servers[0].name, "wide");
      // The count is 100,000 numbered keys plus remarks and outbounds, so none was lost or merged.
      EXPECT_EQ(config.size(), 100002u);
    }
  }
}

/*
 * Pins down how a proxy share link turns into an Xray configuration, or into nothing when the link
 * is unusable. The checks work at three depths: the complete document from link_to_xray_config,
 * the outbound and name from parse_share_link, and the query alone through query_map and
 * build_stream_settings. Documents are mostly compared as compact JSON text, so key order counts
 * as well as values. Long lists of accepted and refused links come from fixture files, while the
 * tests in code cover white space, bad bytes, nesting depth and repeated query names.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tuq/json.hpp"
#include "tuq/share.hpp"

using namespace tuq;

namespace {

std::string read_fixture(const std::string& name) {
  // Binary mode keeps the bytes as stored. A file that can't be opened gives an empty string
  // rather than an error, so the size checks in the tests are what notices it.
  std::ifstream in(std::string(TUQ_FIXTURES) + "/share/" + name, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Lines of a fixture file without comments and blank lines.
std::vector<std::string> fixture_lines(const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(read_fixture(name));
  std::string line;
  while (std::getline(in, line)) {
    // Only the first byte marks a comment, so the "#name" part of a link is left alone.
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

std::string config_text(std::string_view link) {
  std::optional<Json> config = link_to_xray_config(link);
  // A refusal becomes text that is not JSON, so it can't be mistaken for a document and both
  // outcomes fit one string comparison.
  return config ? json_compact(*config) : std::string("(none)");
}

// The proxy outbound's stream settings of a link, as compact text.
std::string stream_text(std::string_view link) {
  std::optional<ShareLink> parsed = parse_share_link(link);
  if (!parsed) return "(none)";
  return json_compact(parsed->outbound["streamSettings"]);
}

// Ends in a name, so white space left over at the end of the link would show up in the resulting
// document.
const char* const kPlainVless = "vless://id@k.example:443?security=tls&sni=k.example#name";

}  // namespace

TEST(Share, AcceptedLinksGiveTheExpectedDocuments) {
  // Lines come in pairs, a link and then the compact document it must give, so 100 lines are 50
  // links.
  std::vector<std::string> lines = fixture_lines("accepted.txt");
  ASSERT_EQ(lines.size() % 2, 0u);
  // An unreadable fixture has 0 lines, which passes the even-count check above. The lower bound
  // keeps the loop from passing with nothing to test.
  ASSERT_GE(lines.size(), 100u);
  for (size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(config_text(lines[i]), lines[i + 1]) << lines[i];
  }
}

TEST(Share, RefusedLinksGiveNothing) {
  std::vector<std::string> links = fixture_lines("refused.txt");
  ASSERT_GE(links.size(), 40u);
  for (const auto& link : links) {
    EXPECT_FALSE(link_to_xray_config(link).has_value()) << link;
    EXPECT_FALSE(parse_share_link(link).has_value()) << link;
  }
}

TEST(Share, WhiteSpaceAroundTheLinkIsIgnored) {
  const std::string expected = config_text(kPlainVless);
  // If the plain link itself were refused, both sides of the comparison in the loop would be
  // "(none)" and it would prove nothing.
  ASSERT_NE(expected, "(none)");
  const std::string around[] = {
      " ",
      "\n",
      "\r\n",
      "\t \n",
      "\xC2\xA0",      // no-break space
      "\xE3\x80\x80",  // ideographic space
      "\xE2\x80\xA8",  // line separator
  };
  for (const auto& ws : around) {
    EXPECT_EQ(config_text(ws + kPlainVless + ws), expected) << "[" << ws << "]";
  }
  // U+FEFF is not White_Space, so it stays in front of the scheme.
  EXPECT_EQ(config_text(std::string("\xEF\xBB\xBF") + kPlainVless), "(none)");
  // parse_share_link itself does not trim: the scheme would be " vless".
  EXPECT_FALSE(parse_share_link(std::string(" ") + kPlainVless).has_value());
  EXPECT_FALSE(link_to_xray_config("").has_value());
  EXPECT_FALSE(link_to_xray_config(" \n\t ").has_value());
}

TEST(Share, TabsAndLineFeedsInsideALinkAreDropped) {
  // The URL parser removes them; the scheme before "://" must still read as one of ours.
  const std::string expected = config_text(kPlainVless);
  ASSERT_NE(expected, "(none)");
  // The characters sit in the host, the port ("4\n43" reads as 443), a query name and the display
  // name.
  EXPECT_EQ(config_text("vless://id@k.exa\tmple:4\n43?secu\rrity=tls&sni=k.example#na\tme"), expected);
  EXPECT_EQ(config_text("vl\tess://id@k.example:443"), "(none)");
  // A control character before the scheme is not White_Space.
  EXPECT_EQ(config_text(std::string("\x01") + kPlainVless), "(none)");
}

TEST(Share, ParseShareLinkGivesOutboundAndName) {
  auto parsed = parse_share_link("trojan://pw@t.example:443?security=tls#%F0%9F%87%B3%F0%9F%87%B1+NL%20x");
  ASSERT_TRUE(parsed.has_value());
  // The plus sign stays a plus sign in the name, while in a query it reads as a space.
  EXPECT_EQ(parsed->display_name, "\xF0\x9F\x87\xB3\xF0\x9F\x87\xB1+NL x");
  // Without sni the serverName is empty; the host is not filled in for it.
  EXPECT_EQ(json_compact(parsed->outbound),
            R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"t.example","port":443,"password":"pw"}]},)"
            R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":""}}})");
}

TEST(Share, BadBytesNeverBreakTheDocument) {
  // Raw invalid UTF-8 in the name and the user is percent-encoded by the URL parser and comes
  // back as U+FFFD, so the configuration is always valid JSON text.
  std::string link = "trojan://p\xFFw@t.example:443?sni=a%FFb&security=tls#n\xC3\x28";
  std::optional<Json> config = link_to_xray_config(link);
  ASSERT_TRUE(config.has_value());
  std::string text = json_compact(*config);
  EXPECT_TRUE(json_parse(text).has_value());
  const Json& server = (*config)["outbounds"][0]["settings"]["servers"][0];
  EXPECT_EQ(server["password"], "p\xEF\xBF\xBDw");
  // The literal is split because a hex escape takes in every hex digit that follows: "\xBDb" would
  // read the b as part of the number.
  EXPECT_EQ((*config)["outbounds"][0]["streamSettings"]["tlsSettings"]["serverName"], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ((*config)["remarks"], "n\xEF\xBF\xBD(");
}

TEST(Share, StreamSettingsFromTheQuery) {
  // Rules the table fixes: an empty type or security counts as absent; values are neither trimmed
  // nor case-folded, so "Reality" is not reality and "ws " keeps its blank; the last of repeated
  // names decides; fm is kept only when it is a JSON object. So an object followed by [] loses the
  // mask, while [] followed by an object keeps it.
  struct Case {
    const char* query;
    const char* stream;
  } cases[] = {
      {"", R"({"network":"tcp"})"},
      {"type=&security=", R"({"network":"tcp"})"},
      {"type=tcp&path=/x&host=h&serviceName=s", R"({"network":"tcp"})"},
      {"type=xhttp&mode=stream-one&path=&host=",
       R"({"network":"xhttp","xhttpSettings":{"mode":"stream-one","host":"","path":"/"}})"},
      {"type=httpupgrade", R"({"network":"httpupgrade","httpupgradeSettings":{"path":"/","host":""}})"},
      {"type=h2&path=/x&security=tls",
       R"({"network":"h2","security":"tls","tlsSettings":{"serverName":""}})"},
      {"type=ws%20", R"({"network":"ws "})"},
      {"type=+ws", R"({"network":" ws"})"},
      {"security=reality&fp=&sid=&spx=&pbk=", R"({"network":"tcp","security":"reality","realitySettings":{"serverName":"","publicKey":"","fingerprint":"chrome"}})"},
      {"security=tls&alpn=h2", R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"","alpn":["h2"]}})"},
      {"security=tls&alpn=,", R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"","alpn":["",""]}})"},
      {"security=tls&alpn=+", R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"","alpn":[" "]}})"},
      {"security=tls&fp=chrome&security=none", R"({"network":"tcp"})"},
      {"security=Reality", R"({"network":"tcp"})"},
      {"security=tls&sni=a&fm=%7B%22x%22%3A%5B%5D%7D&fm=%5B%5D", R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"a"}})"},
      {"fm=%5B%5D&fm=%7B%22x%22%3A%5B%5D%7D", R"({"network":"tcp","finalmask":{"x":[]}})"},
      {"fm=%22text%22", R"({"network":"tcp"})"},
      {"fm=null", R"({"network":"tcp"})"},
      {"fm=%7B%22a%22%3A1%2C%22a%22%3A2%7D", R"({"network":"tcp","finalmask":{"a":2}})"},
      {"sni=x&sni=&security=tls", R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":""}})"},
  };
  for (const auto& c : cases) {
    std::string link = std::string("vless://id@k.example:443?") + c.query;
    EXPECT_EQ(stream_text(link), c.stream) << c.query;
    // The bare query must give the same settings as the complete link, so going through the URL
    // parser makes no difference to these cases.
    EXPECT_EQ(json_compact(build_stream_settings(query_map(c.query))), c.stream) << c.query;
  }
}

TEST(Share, DeeplyNestedFinalMaskIsRefusedWithoutCrashing) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The outer object matters: a bare array is dropped for its type, and then the nesting would not
  // be what is tested.
  std::string obj = "%7B%22a%22%3A" + deep + "%7D";
  EXPECT_EQ(stream_text(std::string("vless://id@k.example:443?fm=") + obj), R"({"network":"tcp"})");
}

TEST(Share, FinalMaskIsOnlyKeptWhenTheStoredServerListStaysReadable) {
  auto mask_of_depth = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "%7B%22a%22%3A";
    text += "1";
    for (int i = 0; i < depth; ++i) text += "%7D";
    return std::string("vless://id@k.example:443?fm=") + text;
  };
  // Six containers enclose the mask in the stored list: the list, the server object, config,
  // outbounds, the outbound and streamSettings. A mask of json_max_depth - 6 objects therefore
  // just reaches the limit, and one more level passes it. The innermost 1 is no container and adds
  // no level.
  auto kept = link_to_xray_config(mask_of_depth(json_max_depth - 6));
  ASSERT_TRUE(kept);
  // As servers.json holds it: a list of server objects around the configuration.
  Json stored = Json::array({Json{{"config", *kept}}});
  EXPECT_TRUE(json_parse(json_compact(stored)).has_value());
  auto dropped = link_to_xray_config(mask_of_depth(json_max_depth - 5));
  // Too deep a mask costs only the mask; the link still gives a configuration.
  ASSERT_TRUE(dropped);
  EXPECT_FALSE((*dropped)["outbounds"][0]["streamSettings"].contains("finalmask"));
}

TEST(Share, QueryMapKeepsFirstPositionAndLastValue) {
  // The empty piece in "&&" is skipped, "c" without "=" gets an empty value, "=e" has an empty
  // name, and %41 decodes to "A", which is a different name from "a". The second b changes the
  // value to 3 but stays in first place.
  QueryMap map = query_map("b=1&a=2&&b=3&c&=e&a=4+5&%41=6");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"b", "3"}, {"a", "4 5"}, {"c", ""}, {"", "e"}, {"A", "6"}};
  EXPECT_EQ(map.entries(), expected);
  EXPECT_EQ(query_param(map, "a"), "4 5");
  EXPECT_EQ(query_param(map, "A"), "6");
  EXPECT_EQ(query_param(map, "c"), "");
  EXPECT_EQ(query_param(map, "missing"), "");
  // query_param answers "" for an empty and for a missing name alike; find tells the two apart.
  EXPECT_EQ(map.find("missing"), nullptr);
  ASSERT_NE(map.find("c"), nullptr);
}

TEST(Share, QueryMapWithManyNames) {
  // Many distinct names, then repeats of early and late ones.
  std::string query;
  for (int i = 0; i < 200; ++i) query += "p" + std::to_string(i) + "=" + std::to_string(i) + "&";
  query += "p3=x&p150=y&p0=z&sni=last";
  QueryMap map = query_map(query);
  // p0 to p199 make 200 names and sni one more. The three repeats change values in place, so p150
  // is still found at index 150.
  ASSERT_EQ(map.size(), 201u);
  EXPECT_EQ(map.entries()[0], (std::pair<std::string, std::string>{"p0", "z"}));
  EXPECT_EQ(map.entries()[3].second, "x");
  EXPECT_EQ(map.entries()[150].second, "y");
  EXPECT_EQ(map.entries()[200].first, "sni");
  EXPECT_EQ(query_param(map, "p199"), "199");
  EXPECT_EQ(query_param(map, "p200"), "");
  EXPECT_EQ(query_param(map, "sni"), "last");

  std::string link = "vless://id@k.example:443?" + query + "&security=tls";
  EXPECT_EQ(stream_text(link), R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"last"}})");
}

TEST(Share, SchemeLetterCaseIsIgnored) {
  for (const char* link : {"VLESS://id@k.example:443", "vLeSs://id@k.example:443",
                           "TROJAN://pw@k.example:443", "Ss://Og@k.example:443",
                           "HYSTERIA2://pw@k.example:443", "hY2://pw@k.example:443"}) {
    EXPECT_TRUE(link_to_xray_config(link).has_value()) << link;
  }
}

/*
 * Pins down the text form of the two stored files: which input the readers of state.json and
 * servers.json accept or refuse, and the exact bytes the writers produce. Tables of small texts go
 * through the readers, which return either the record or a JsonReadError. Full records go through
 * the writer, are compared with fixture files and are read back. The last tests pass a SecretBox
 * as well and follow credentials through protection, a foreign or absent key and damaged values.
 * Changing a field, its order or its default therefore means changing the fixtures and literals
 * here too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>

#include "state.hpp"
#include "test_util.hpp"

using namespace tuq;
using tuq::test::fixture;

namespace {

using Check = std::function<void(const Persist&)>;

// One input for persist_from_text and what must come of it.
struct ReadCase {
  const char* what;
  // A std::string and not a C string, since some of the cases carry NUL bytes that have to reach
  // the reader.
  std::string text;
  Check check;  // empty: the read must fail
};

// The surrounding object is a level too: nested_arrays(126) has 127 levels and is accepted,
// nested_arrays(127) has 128 and is refused. The arrays sit under an unknown key, so the limit
// also holds for values that are skipped.
std::string nested_arrays(int depth) {
  return R"({"unknown":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// The default SubMeta with its 15 keys in the order the writer gives them. It serves as input in
// the table below and as expected output in SubscriptionValueHasAllFifteenMetaKeys, so order and
// spacing matter.
const std::string full_meta =
    R"({"title":null,"userinfo":null,"update_interval_h":null,"announce":null,"support_url":null,)"
    R"("web_page_url":null,"fallback_url":null,"ping_type":null,"info_text":null,"info_color":null,)"
    R"("info_button_text":null,"info_button_link":null,"expire_notice":false,"expire_button_link":null,)"
    R"("device_limit_reached":false})";

// Compares the whole record, so a value that slips into some other field is noticed as well. It is
// a real check, unlike the {} in the table, which stands for a refusal.
Check defaults() {
  return [](const Persist& p) { EXPECT_EQ(p, Persist{}); };
}

// The rules behind the rows: absent keys take defaults, except that meta needs its two flags and
// userinfo its four numbers. Unknown keys are skipped, even when repeated, while a repeated known
// key is refused. A value of the wrong type or out of range refuses the whole file instead of
// falling back to a default. Records may also come as arrays in field order.
std::vector<ReadCase> state_cases() {
  return {
      {"empty object gives the defaults", "{}", defaults()},
      {"JSON white space around the value", " \t\r\n{}\n ", defaults()},
      {"byte-order mark", "\xEF\xBB\xBF{}", {}},
      {"text after the value", "{} x", {}},
      {"a second value", "{}{}", {}},
      {"a NUL byte after the value", std::string("{}\0junk", 7), {}},
      {"a NUL byte after white space", std::string("{} \0", 4), {}},
      {"not JSON", "{", {}},
      {"empty file", "", {}},
      {"invalid UTF-8 in a text", "{\"settings\":{\"lang\":\"\xFF\"}}", {}},
      {"invalid UTF-8 in an unknown key's value", "{\"x\":\"\xC3\"}", {}},
      {"lone surrogate escape", R"({"settings":{"lang":"\ud800"}})", {}},
      {"127 levels of nesting", nested_arrays(126), defaults()},
      {"128 levels of nesting", nested_arrays(127), {}},
      {"the array form of Persist, empty", "[]", defaults()},
      {"null as the whole file", "null", {}},
      {"a number as the whole file", "5", {}},
      {"unknown keys anywhere are skipped",
       R"({"zzz":{"deep":[1,{"a":null}]},"settings":{"foo":1,"lang":"ru"},"auth":{"x":[]}})",
       [](const Persist& p) {
         // Starting from the defaults and setting one field also proves that the unknown keys
         // around it left no trace.
         Persist want;
         want.settings.lang = "ru";
         EXPECT_EQ(p, want);
       }},
      {"an unknown key given twice", R"({"zzz":1,"zzz":2})", defaults()},
      {"keys compare with letter case", R"({"Settings":{"lang":5},"settings":{"Lang":5}})", defaults()},
      {"a known key given twice", R"({"settings":{"lang":"a","lang":"b"}})", {}},
      {"a known top-level key given twice", R"({"selected":"a","selected":"b"})", {}},
      {"a server id given twice in pings keeps the last",
       R"({"pings":{"a":1,"b":7,"a":-1}})",
       [](const Persist& p) {
         // Keys of pings are data and not fields, so a repeat is no error: "a" is first 1, then
         // -1, and -1 stays.
         EXPECT_EQ(p.pings, (PingMap{{"a", -1}, {"b", 7}}));
       }},
      {"pings extremes", R"({"pings":{"lo":-2147483648,"hi":2147483647,"none":-1}})",
       [](const Persist& p) {
         // Both ends of the 32-bit range are accepted; the rows below go one step beyond either
         // end and are refused.
         EXPECT_EQ(p.pings, (PingMap{{"lo", INT32_MIN}, {"hi", INT32_MAX}, {"none", -1}}));
       }},
      {"pings with a fraction", R"({"pings":{"a":12.5}})", {}},
      {"pings above i32", R"({"pings":{"a":2147483648}})", {}},
      {"pings below i32", R"({"pings":{"a":-2147483649}})", {}},
      {"pings as a list", R"({"pings":[]})", {}},
      {"a low mixed_port is read as it is (the floor is the loader's)",
       R"({"settings":{"mixed_port":80}})",
       [](const Persist& p) { EXPECT_EQ(p.settings.mixed_port, 80); }},
      {"mixed_port 1024", R"({"settings":{"mixed_port":1024}})",
       [](const Persist& p) { EXPECT_EQ(p.settings.mixed_port, 1024); }},
      {"mixed_port 65535", R"({"settings":{"mixed_port":65535}})",
       [](const Persist& p) { EXPECT_EQ(p.settings.mixed_port, 65535); }},
      {"mixed_port 70000", R"({"settings":{"mixed_port":70000}})", {}},
      {"mixed_port -1", R"({"settings":{"mixed_port":-1}})", {}},
      {"mixed_port as a text", R"({"settings":{"mixed_port":"23808"}})", {}},
      {"mixed_port with a fraction", R"({"settings":{"mixed_port":23808.0}})", {}},
      {"mixed_port with an exponent", R"({"settings":{"mixed_port":2e4}})", {}},
      {"theme and split_apps load uncleaned", R"({"settings":{"theme":"blue","split_apps":[" ",""]}})",
       [](const Persist& p) {
         // Reading does not judge the contents: an unknown theme and blank entries come through as
         // stored.
         EXPECT_EQ(p.settings.theme, "blue");
         EXPECT_EQ(p.settings.split_apps, (std::vector<std::string>{" ", ""}));
       }},
      {"a bool from a number", R"({"settings":{"kill_switch":1}})", {}},
      {"a text from a number", R"({"settings":{"lang":1}})", {}},
      {"a list holding a number", R"({"settings":{"split_apps":["a",1]}})", {}},
      {"mode tun", R"({"settings":{"mode":"tun"}})",
       [](const Persist& p) { EXPECT_EQ(p.settings.mode, Mode::Tun); }},
      {"mode in capitals", R"({"settings":{"mode":"TUN"}})", {}},
      {"an unknown mode", R"({"settings":{"mode":"vpn"}})", {}},
      {"mode as a one-key object", R"({"settings":{"mode":{"tun":null}}})",
       [](const Persist& p) { EXPECT_EQ(p.settings.mode, Mode::Tun); }},
      {"mode object with a value", R"({"settings":{"mode":{"tun":1}}})", {}},
      {"mode object with two keys", R"({"settings":{"mode":{"tun":null,"proxy":null}}})", {}},
      {"mode as an empty object", R"({"settings":{"mode":{}}})", {}},
      {"mode null", R"({"settings":{"mode":null}})", {}},
      {"settings null", R"({"settings":null})", {}},
      {"auth null", R"({"auth":null})", {}},
      {"split_apps null", R"({"settings":{"split_apps":null}})", {}},
      {"subscription null", R"({"subscription":null,"selected":null,"hwid":null})", defaults()},
      {"a subscription without meta has the default meta", R"({"subscription":{"url":"https://s/x"}})",
       [](const Persist& p) {
         // Stops this check before the lines below would dereference an empty optional.
         ASSERT_TRUE(p.subscription);
         EXPECT_EQ(p.subscription->url, "https://s/x");
         EXPECT_EQ(p.subscription->meta, SubMeta{});
       }},
      {"meta as an empty object", R"({"subscription":{"meta":{}}})", {}},
      {"meta null", R"({"subscription":{"meta":null}})", {}},
      {"notice null", R"({"subscription":{"notice":null}})", {}},
      {"meta with only its two flags",
       R"({"subscription":{"meta":{"expire_notice":true,"device_limit_reached":false}}})",
       [](const Persist& p) {
         SubMeta want;
         want.expire_notice = true;
         EXPECT_EQ(p.subscription->meta, want);
       }},
      {"meta without device_limit_reached", R"({"subscription":{"meta":{"expire_notice":true}}})", {}},
      {"userinfo lacking a key",
       R"({"subscription":{"meta":{"expire_notice":true,"device_limit_reached":false,)"
       R"("userinfo":{"upload":1,"download":2,"total":3}}}})",
       {}},
      {"update_interval_h at its limit",
       R"({"subscription":{"meta":{"expire_notice":false,"device_limit_reached":false,"update_interval_h":4294967295}}})",
       [](const Persist& p) { EXPECT_EQ(p.subscription->meta.update_interval_h, 4294967295u); }},
      {"update_interval_h beyond u32",
       R"({"subscription":{"meta":{"expire_notice":false,"device_limit_reached":false,"update_interval_h":4294967296}}})",
       {}},
      {"updated_at at u64's limit", R"({"subscription":{"updated_at":18446744073709551615}})",
       [](const Persist& p) { EXPECT_EQ(p.subscription->updated_at, UINT64_MAX); }},
      {"updated_at beyond u64", R"({"subscription":{"updated_at":18446744073709551616}})", {}},
      {"access_exp_ms negative", R"({"auth":{"access_exp_ms":-5}})", {}},
      {"last_error null and text", R"({"subscription":{"last_error":"network"}})",
       [](const Persist& p) { EXPECT_EQ(p.subscription->last_error, "network"); }},
      {"hwid as a number", R"({"hwid":5})", {}},
      {"the array form of Settings, short",
       R"({"settings":["en","dark","tun"]})",
       [](const Persist& p) {
         // Three of the nine fields are given by position: lang, theme, mode. The rest keep their
         // defaults. The next row has ten values for nine fields and is refused.
         Settings want;
         want.lang = "en";
         want.theme = "dark";
         want.mode = Mode::Tun;
         EXPECT_EQ(p.settings, want);
       }},
      {"the array form of Settings, too long",
       R"({"settings":["","","proxy",false,false,true,true,[],23808,1]})", {}},
      {"the array form of Persist and Subscription",
       R"([{"lang":"x"},["https://s/y"],"sel"])",
       [](const Persist& p) {
         // By position, settings come first, the subscription second and the selected server
         // third; the inner records use the array form as well.
         EXPECT_EQ(p.settings.lang, "x");
         ASSERT_TRUE(p.subscription);
         EXPECT_EQ(p.subscription->url, "https://s/y");
         EXPECT_EQ(p.selected, "sel");
       }},
      {"the array form of SubMeta, complete",
       R"({"subscription":{"meta":[null,[1,2,3,4],6,null,null,null,null,null,null,null,null,null,true,null,false]}})",
       [](const Persist& p) {
         // All 15 places are filled: userinfo is the second, the interval the third, expire_notice
         // the thirteenth. The next row shows that a short array is refused here, unlike for
         // Settings.
         SubMeta want;
         want.userinfo = UserInfo{1, 2, 3, 4};
         want.update_interval_h = 6;
         want.expire_notice = true;
         EXPECT_EQ(p.subscription->meta, want);
       }},
      {"the array form of SubMeta, short", R"({"subscription":{"meta":[null,null]}})", {}},
      {"the array form of UserInfo, short",
       R"({"subscription":{"meta":{"expire_notice":true,"device_limit_reached":false,"userinfo":[1,2,3]}}})",
       {}},
      {"the full meta object", R"({"subscription":{"meta":)" + full_meta + "}}",
       [](const Persist& p) { EXPECT_EQ(p.subscription->meta, SubMeta{}); }},
  };
}

}  // namespace

TEST(StateJson, ReadingRules) {
  for (const auto& c : state_cases()) {
    SCOPED_TRACE(c.what);
    auto read = persist_from_text(c.text, nullptr);
    // An empty std::function tests as false. Leaving the round here also matters because calling
    // an empty one would throw.
    if (!c.check) {
      EXPECT_TRUE(std::holds_alternative<JsonReadError>(read)) << "accepted: " << c.text;
      continue;
    }
    // Reports the refusal and goes on with the next row; an assertion would end the test at the
    // first failure and hide the others.
    if (auto* e = std::get_if<JsonReadError>(&read)) {
      ADD_FAILURE() << "refused: " << e->message;
      continue;
    }
    c.check(std::get<Persist>(read));
  }
  // A NUL is text after the value like any other.
  auto nul = persist_from_text(std::string_view("{}\0junk", 7), nullptr);
  // The same text with a letter in the NUL's place. Equal messages show that the reader goes by
  // the given length and does not take a NUL for the end.
  auto letter = persist_from_text("{}xjunk", nullptr);
  ASSERT_TRUE(std::holds_alternative<JsonReadError>(nul));
  ASSERT_TRUE(std::holds_alternative<JsonReadError>(letter));
  EXPECT_EQ(std::get<JsonReadError>(nul).message, std::get<JsonReadError>(letter).message);
}

TEST(StateJson, ErrorsNameTheRecord) {
  // The name expected is that of the innermost record where the wrong type was met: a text for
  // meta names SubMeta, not the Subscription around it.
  struct Case {
    std::string text;
    std::string name;
  } cases[] = {
      {"true", "struct Persist"},
      {R"({"settings":"x"})", "struct Settings"},
      {R"({"subscription":5})", "struct Subscription"},
      {R"({"auth":"x"})", "struct Auth"},
      {R"({"subscription":{"meta":"x"}})", "struct SubMeta"},
      {R"({"subscription":{"meta":{"expire_notice":true,"device_limit_reached":true,"userinfo":7}}})",
       "struct UserInfo"},
  };
  for (const auto& c : cases) {
    auto read = persist_from_text(c.text, nullptr);
    ASSERT_TRUE(std::holds_alternative<JsonReadError>(read)) << c.text;
    // Looks for the name alone, so the rest of the wording may change.
    EXPECT_NE(std::get<JsonReadError>(read).message.find(c.name), std::string::npos)
        << std::get<JsonReadError>(read).message;
  }
  auto servers = servers_from_text("[7]");
  ASSERT_TRUE(std::holds_alternative<JsonReadError>(servers));
  EXPECT_NE(std::get<JsonReadError>(servers).message.find("struct Server"), std::string::npos);
}

// The loader puts a reason into app.log when it moves a file aside, so a quoted value could carry
// a token into the log.
TEST(StateJson, ErrorMessagesNeverQuoteTexts) {
  // Three of the texts are valid JSON with a value in the wrong place; the last is cut off inside
  // the document and fails in the parser, whose message must be just as discreet.
  for (const char* text : {R"({"auth":{"access":["secret-token"]}})", R"({"settings":{"mode":"secret-token"}})",
                           R"({"auth":"secret-token"})", R"({"auth":{"access":"secret-token)"}) {
    auto read = persist_from_text(text, nullptr);
    ASSERT_TRUE(std::holds_alternative<JsonReadError>(read)) << text;
    EXPECT_EQ(std::get<JsonReadError>(read).message.find("secret"), std::string::npos)
        << std::get<JsonReadError>(read).message;
  }
}

TEST(ServersJson, ReadingRules) {
  // Written compactly and in the writer's key order, so the last line of this test can compare the
  // output with it byte for byte.
  const std::string one =
      R"({"id":"a","name":"A","flag":"🇩🇪","description":"d","group":"games","protocol":"vless","balancer":true,"config":{"b":1,"a":[1,{"z":null}]}})";
  struct Case {
    const char* what;
    std::string text;
    std::optional<size_t> count;  // none: an error
  } cases[] = {
      {"empty list", "[]", 0},
      {"one server", "[" + one + "]", 1},
      {"two servers", "[" + one + "," + one + "]", 2},
      {"not a list", "{}", std::nullopt},
      {"null", "null", std::nullopt},
      {"a NUL byte after the list", "[" + one + "]" + std::string("\0junk", 5), std::nullopt},
      {"a server without config",
       R"([{"id":"a","name":"A","flag":"","description":"","group":"auto","protocol":"","balancer":false}])",
       std::nullopt},
      {"config null is kept",
       R"([{"id":"a","name":"A","flag":"","description":"","group":"auto","protocol":"","balancer":false,"config":null}])",
       1},
      {"group with a capital", R"([{"id":"a","name":"A","flag":"","description":"","group":"Auto","protocol":"","balancer":false,"config":{}}])",
       std::nullopt},
      {"group as a one-key object",
       R"([{"id":"a","name":"A","flag":"","description":"","group":{"mobile":null},"protocol":"","balancer":false,"config":{}}])",
       1},
      {"unknown keys skipped",
       R"([{"x":1,"id":"a","name":"A","flag":"","description":"","group":"auto","protocol":"","balancer":false,"config":{},"y":[]}])",
       1},
      {"id given twice",
       R"([{"id":"a","id":"b","name":"A","flag":"","description":"","group":"auto","protocol":"","balancer":false,"config":{}}])",
       std::nullopt},
      {"the array form", R"([["a","A","","","countries","vless",false,{"k":1}]])", 1},
      {"the array form, short", R"([["a","A","","","countries","vless",false]])", std::nullopt},
      {"balancer as a number",
       R"([{"id":"a","name":"A","flag":"","description":"","group":"auto","protocol":"","balancer":0,"config":{}}])",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = servers_from_text(c.text);
    if (!c.count) {
      EXPECT_TRUE(std::holds_alternative<JsonReadError>(read));
      continue;
    }
    // The message after << is evaluated just when the assertion fails. That matters, as std::get
    // would throw while the variant holds a list.
    ASSERT_TRUE(std::holds_alternative<std::vector<Server>>(read)) << std::get<JsonReadError>(read).message;
    EXPECT_EQ(std::get<std::vector<Server>>(read).size(), *c.count);
  }

  auto read = std::get<std::vector<Server>>(servers_from_text("[" + one + "]"));
  const Server& s = read[0];
  EXPECT_EQ(s.flag, "🇩🇪");
  EXPECT_EQ(s.group, ServerGroup::Games);
  EXPECT_TRUE(s.balancer);
  // "b" stays before "a": the keys of a configuration keep their order and are not sorted.
  EXPECT_EQ(json_compact(s.config), R"({"b":1,"a":[1,{"z":null}]})");
  EXPECT_EQ(servers_to_text(read), "[" + one + "]");
}

// Inside config a repeated key is allowed, unlike among the server's own keys, where a second id
// refuses the file. Here x keeps its place before y and takes the later value 3.
TEST(ServersJson, ARepeatedKeyInsideConfigKeepsItsFirstPlaceAndLastValue) {
  auto read = servers_from_text(
      R"([{"id":"a","name":"A","flag":"","description":"","group":"auto","protocol":"","balancer":false,"config":{"x":1,"y":2,"x":3}}])");
  ASSERT_TRUE(std::holds_alternative<std::vector<Server>>(read));
  EXPECT_EQ(json_compact(std::get<std::vector<Server>>(read)[0].config), R"({"x":3,"y":2})");
}

// Each configuration is kept as text while servers.json is read; that text is the one the
// document tree wrote back (numbers, escapes, repeated keys, big objects, deep nesting),
// and its tree is the one json_parse gives.
TEST(ServersJson, ConfigurationsAreKeptInTheFormTheTreeWouldWrite) {
  std::string wide = "{";
  // The keys wrap round at 37: k0, k1 and k2 come again at the end with 37, 38 and 39. The object
  // thus has 37 distinct keys and three late repeats.
  for (int i = 0; i < 40; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i % 37) + "\":" + std::to_string(i);
  wide += "}";
  // 100 arrays around an object that holds one more array; with the server list and the record
  // outside it, this stays within the nesting limit. The spaces in the middle have to disappear.
  const std::string deep = std::string(100, '[') + "{\"a\":[1 , 2]}" + std::string(100, ']');
  // Any JSON value will do as a configuration, so a bare text, a number and null stand beside the
  // objects.
  const std::vector<std::string> configs = {
      R"({"outbounds":[{"tag":"proxy","settings":{"port":443}}]})",
      R"( { "a" : [ 1 , -2 , 18446744073709551615 , -9223372036854775808 ] , "b" : { } , "c" : [ ] } )",
      R"({"f":[1.50,1e2,-0.0,2.5E-3,123456789012345678901234567890]})",
      R"({"s":"\u00e9\/\"\\\b\f\n\r\t\u0001\u007f \ud83c\udde9\ud83c\uddea","\u0041":true,"n":null,"t":false})",
      R"({"x":1,"y":{"p":1,"p":[2]},"x":{"q":3,"q":4}})",
      R"({"big":12345678901234567890,"neg":-0,"max":18446744073709551615,"m":-123456789012345678,"z":0})",
      R"({"e":"\u0041","k\"q":1,"":{"":[]}})",
      R"([{"a":1,"a":2},{"a":3}])",
      R"("just text")",
      R"(12)",
      R"(null)",
      wide,
      deep,
  };
  // An example of the rewriting: {"x":1,"y":{"p":1,"p":[2]},"x":{"q":3,"q":4}} has to be kept as
  // {"x":{"q":4},"y":{"p":[2]}}, with repeats settled at both levels.
  for (const std::string& config : configs) {
    SCOPED_TRACE(config);
    const std::string record = R"({"id":"a","name":"A","flag":"","description":"","group":"auto","protocol":"",)"
                               R"("balancer":false,"config":)" + config + "}";
    // Records as objects only (as the writer leaves them), and with one in the array form.
    for (const std::string& text : {"[" + record + "," + record + "]",
                                    "[" + record + R"(,["b","B","","","games","",true,)" + config + "]]"}) {
      auto read = servers_from_text(text);
      ASSERT_TRUE(std::holds_alternative<std::vector<Server>>(read)) << std::get<JsonReadError>(read).message;
      const auto& list = std::get<std::vector<Server>>(read);
      ASSERT_EQ(list.size(), 2u);
      // The reference for both forms: the ordinary parser's tree, and the compact text written
      // from it.
      const Json tree = *json_parse(config);
      for (const Server& s : list) {
        // The kept text must already be the normal form, not the input copied as it stood with its
        // spaces and escapes.
        EXPECT_EQ(s.config.text(), json_compact(tree));
        // The tree is compared on its own, since it is obtained from the Server by another call
        // than the text.
        EXPECT_EQ(s.config.tree(), tree);
      }
    }
  }
}

// Because a configuration is kept as text, the reader must check it as strictly as a parser would;
// otherwise a broken one would be stored and written out again.
TEST(ServersJson, AConfigurationThatIsNotJsonIsRefused) {
  // Among them are bytes that are not valid UTF-8, a raw control character, malformed numbers,
  // trailing commas, a missing colon or comma, an unknown escape, half a surrogate pair and
  // brackets that are not closed.
  const std::vector<std::string> configs = {"\"\xed\xa0\x80\"", "\"a\x01\"", "\"\xff\"", "01",    "-",
                                            "[1,]",           "{\"a\":1,}", "tru",      "{\"a\" 1}", "[1 2]",
                                            "\"\\x\"",        "\"\\ud800\"", "1.e5",    std::string(130, '[')};
  for (const std::string& config : configs) {
    SCOPED_TRACE(config);
    const std::string text = R"([{"id":"a","name":"A","flag":"","description":"","group":"auto","protocol":"",)"
                             R"("balancer":false,"config":)" + config + "}]";
    EXPECT_TRUE(std::holds_alternative<JsonReadError>(servers_from_text(text)));
  }
}

namespace {

// The source of state_full.json, and its settings are also spelled out in
// SettingsValueRoundTripAndStrictReader. A change to a value here has to be made in both places.
Persist rich_persist() {
  Persist p;
  p.settings.lang = "fa";
  p.settings.theme = "dark";
  p.settings.mode = Mode::Tun;
  p.settings.kill_switch = true;
  p.settings.auto_connect = true;
  p.settings.close_to_tray = false;
  p.settings.notifications = false;
  p.settings.split_apps = {"/usr/bin/firefox", "/opt/игра/game"};
  p.settings.mixed_port = 1080;
  Subscription s;
  s.url = "https://sub.example.invalid/abc";
  s.meta.title = "Tuq \"Pro\"";
  s.meta.userinfo = UserInfo{10, 20, 1073741824, 1767225600};
  s.meta.update_interval_h = 12;
  // Holds what a writer must escape: a line feed, a tab, another control character and a
  // backslash. The slash after \x01 also ends the hex escape, as it is not a hex digit.
  s.meta.announce = "line1\nline2\ttab\x01/slash\\";
  s.meta.support_url = "https://t.me/x";
  s.meta.expire_notice = true;
  s.meta.device_limit_reached = true;
  s.updated_at = 1700000000;
  s.notice = {"renew", "soon"};
  s.last_error = "http_404";
  p.subscription = s;
  p.selected = "srv-2";
  p.hwid = "0123456789abcdef0123456789abcdef";
  // The expiry time is the one auth field set. Access, refresh and device key stay empty because
  // the test writes with a null key, which would drop them, and the record read back would differ.
  p.auth.access_exp_ms = 1700000000123;
  p.pings = {{"srv-1", 120}, {"srv-2", -1}};
  return p;
}

// The source of the servers.json fixture, so a change here has to be made there as well. The
// second server leaves flag and description unset, which covers their defaults.
std::vector<Server> two_servers() {
  Server a;
  a.id = "srv-1";
  a.name = "Germany";
  a.flag = "🇩🇪";
  a.description = "fast";
  a.group = ServerGroup::Countries;
  a.protocol = "vless";
  a.config = Json::parse(R"({"outbounds":[{"protocol":"vless","tag":"proxy"}],"log":{"loglevel":"warning"}})");
  Server b;
  b.id = "srv-2";
  b.name = "Game \"1\"";
  b.group = ServerGroup::Games;
  b.protocol = "trojan";
  b.balancer = true;
  // z stands before a and both inner containers are empty, so sorting the keys or dropping empty
  // values would show in the output.
  b.config = Json::parse(R"({"z":1,"a":{"y":[],"x":{}}})");
  return {a, b};
}

}  // namespace

TEST(StateJson, WritesTheDefaultsByteForByte) {
  // Any change to a default, a key's name or the order of the keys shows up here first.
  EXPECT_EQ(persist_to_text(Persist{}, nullptr), fixture("state_default.json"));
}

// 300,000 latency results: written key by key into the ordered object, this took minutes; in
// one pass it takes well under a second, so the generous limit only catches the square law.
TEST(StateJson, SavesAVeryLargePingsMapInOnePass) {
  Persist p;
  // The numbers all have seven digits, so the keys have the same order as texts and as numbers.
  // The values run from -1 to 898; the first two are -1 and 0, as expected in the text below.
  for (int i = 0; i < 300000; ++i) p.pings["srv-" + std::to_string(1000000 + i)] = i % 900 - 1;
  // Runs on a thread of its own so that the test can stop waiting for it.
  auto writing = std::async(std::launch::async, [&] { return persist_to_text(p, nullptr); });
  if (writing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "persist_to_text of 300,000 pings still running after 60 s";
    // Returning would not help: the destructor of a future from std::async waits for its thread.
    // _Exit ends the process without running destructors.
    std::_Exit(1);  // the writer cannot be stopped
  }
  const std::string text = writing.get();
  // Also fixes the layout: two spaces per level, one ping to a line.
  EXPECT_TRUE(text.find("\n  \"pings\": {\n    \"srv-1000000\": -1,\n    \"srv-1000001\": 0,") != std::string::npos);
  auto back = persist_from_text(text, nullptr);
  ASSERT_TRUE(std::holds_alternative<Persist>(back));
  EXPECT_EQ(std::get<Persist>(back).pings, p.pings);
}

TEST(StateJson, WritesAFullRecordByteForByteAndReadsItBack) {
  Persist p = rich_persist();
  std::string text = persist_to_text(p, nullptr);
  EXPECT_EQ(text, fixture("state_full.json"));
  // The file ends with its closing brace; a line feed added at the end would break the comparison
  // with the fixture.
  EXPECT_NE(text.back(), '\n');
  auto back = persist_from_text(text, nullptr);
  ASSERT_TRUE(std::holds_alternative<Persist>(back));
  // Reading back catches a field that is written but not read, which the byte comparison alone
  // would miss.
  EXPECT_EQ(std::get<Persist>(back), p);
}

TEST(ServersJson, WritesCompactlyByteForByteAndReadsItBack) {
  auto list = two_servers();
  std::string text = servers_to_text(list);
  EXPECT_EQ(text, fixture("servers.json"));
  // The whole list is one line, unlike state.json, which is indented.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto back = servers_from_text(text);
  ASSERT_TRUE(std::holds_alternative<std::vector<Server>>(back));
  const auto& got = std::get<std::vector<Server>>(back);
  ASSERT_EQ(got.size(), 2u);
  // Writing again what was read and comparing the texts covers the fields and the configurations
  // in one step.
  EXPECT_EQ(servers_to_text(got), text);
  // An empty list is written as an empty array, which the reader accepts, and not as an empty
  // file.
  EXPECT_EQ(servers_to_text({}), "[]");
}

TEST(StateJson, SettingsValueRoundTripAndStrictReader) {
  Settings s = rich_persist().settings;
  Json v = settings_to_value(s);
  EXPECT_EQ(json_compact(v),
            R"({"lang":"fa","theme":"dark","mode":"tun","kill_switch":true,"auto_connect":true,)"
            R"("close_to_tray":false,"notifications":false,"split_apps":["/usr/bin/firefox","/opt/игра/game"],)"
            R"("mixed_port":1080})");
  auto back = settings_from_value(v);
  ASSERT_TRUE(std::holds_alternative<Settings>(back));
  EXPECT_EQ(std::get<Settings>(back), s);

  // A patch merged in as the settings change does it; numbers built in code are signed.
  Json patched = v;
  // The reader has to take a signed 2000 as well as the unsigned numbers a parser makes, as long
  // as the value fits the port's range.
  patched["mixed_port"] = 2000;
  patched["mode"] = "proxy";
  auto merged = settings_from_value(patched);
  ASSERT_TRUE(std::holds_alternative<Settings>(merged));
  EXPECT_EQ(std::get<Settings>(merged).mixed_port, 2000);
  EXPECT_EQ(std::get<Settings>(merged).mode, Mode::Proxy);

  // The objects have a single bad field and lack the others. Absent fields would take defaults, so
  // the refusal is due to the value itself: wrong type, wrong case, out of range or a fraction.
  for (Json bad : {Json(nullptr), Json("x"), Json{{"mode", "TUN"}}, Json{{"mixed_port", -1}},
                   Json{{"mixed_port", 1.5}}, Json{{"kill_switch", 0}}}) {
    EXPECT_TRUE(std::holds_alternative<JsonReadError>(settings_from_value(bad))) << bad.dump();
  }
}

TEST(StateJson, SubscriptionValueHasAllFifteenMetaKeys) {
  Subscription s;
  s.url = "u";
  // Empty fields are written as null, not left out. That matters for meta, whose array form and
  // flags need their places filled.
  EXPECT_EQ(json_compact(subscription_to_value(s)),
            R"({"url":"u","meta":)" + full_meta + R"(,"updated_at":0,"notice":[],"last_error":null})");
}

TEST(StateJson, CredentialsAreWrittenProtectedAndReadBack) {
  test::TempDir dir;
  // Neither the folder k nor the key file is there yet; opening has to create both.
  auto box = SecretBox::open_key_file(dir / "k/secret.key");
  ASSERT_TRUE(box);
  Persist p;
  p.auth.access = "access-token-value";
  p.auth.refresh = "refresh-token-value";
  p.auth.device_key = "device-key-value";
  // The expiry time is no credential. It is stored in plain form and so survives below when the
  // key is lost.
  p.auth.access_exp_ms = 42;
  std::string text = persist_to_text(p, &*box);
  // Both tokens end in this text, so one search covers the two.
  EXPECT_EQ(text.find("token-value"), std::string::npos);
  EXPECT_EQ(text.find("device-key-value"), std::string::npos);
  Json doc = Json::parse(text);
  for (const char* key : {"access", "refresh", "device_key"}) {
    ASSERT_TRUE(doc["auth"][key].is_string()) << key;
    // The prefix marks a protected value; the reader tells it from a plain token by this.
    EXPECT_TRUE(doc["auth"][key].get<std::string>().starts_with("tuqsb1:")) << key;
  }

  auto same = persist_from_text(text, &*box);
  ASSERT_TRUE(std::holds_alternative<Persist>(same));
  EXPECT_EQ(std::get<Persist>(same), p);

  // Another user's key, or no key at all: the protected values count as absent.
  auto other = SecretBox::open_key_file(dir / "other/secret.key");
  ASSERT_TRUE(other);
  // Both readers get the same text, one with a key that does not match and one with none. Neither
  // is an error: the file loads and the credentials are empty.
  for (const SecretBox* b : std::initializer_list<const SecretBox*>{&*other, nullptr}) {
    auto read = persist_from_text(text, b);
    ASSERT_TRUE(std::holds_alternative<Persist>(read));
    Auth want;
    want.access_exp_ms = 42;
    // Comparing the whole Auth shows that the expiry time is kept while the three credentials are
    // gone.
    EXPECT_EQ(std::get<Persist>(read).auth, want);
  }

  // Without a key nothing is written in the clear.
  std::string no_key = persist_to_text(p, nullptr);
  EXPECT_EQ(no_key.find("token-value"), std::string::npos);
  // The credential is written as null. Saving without a key therefore loses it from the file, even
  // though it is still in memory.
  EXPECT_TRUE(Json::parse(no_key)["auth"]["access"].is_null());
}

TEST(StateJson, PlainCredentialsAreStillReadAndGoOutProtected) {
  test::TempDir dir;
  auto box = SecretBox::open_key_file(dir / "secret.key");
  ASSERT_TRUE(box);
  // This file holds its tokens without the prefix. Reading takes them as they are, and the next
  // save converts them.
  auto read = persist_from_text(fixture("state_plain_tokens.json"), &*box);
  ASSERT_TRUE(std::holds_alternative<Persist>(read));
  const Persist& p = std::get<Persist>(read);
  EXPECT_EQ(p.auth.access, "plain-access");
  EXPECT_EQ(p.auth.refresh, "plain-refresh");
  // Absent, not an empty text: the two are different states of the optional.
  EXPECT_EQ(p.auth.device_key, std::nullopt);
  std::string out = persist_to_text(p, &*box);
  EXPECT_EQ(out.find("plain-"), std::string::npos);
  // The protected text must give back the same record, so the conversion loses nothing.
  EXPECT_EQ(std::get<Persist>(persist_from_text(out, &*box)), p);
}

// Damage to one credential empties that field and does not refuse the file, so the settings and
// the subscription stay usable.
TEST(StateJson, ABrokenProtectedValueCountsAsAbsent) {
  test::TempDir dir;
  auto box = SecretBox::open_key_file(dir / "secret.key");
  ASSERT_TRUE(box);
  std::string good = box->protect("value");
  std::string flipped = good;
  // Puts in a letter that surely differs from the one there: an A becomes B, anything else becomes
  // A. A fixed letter could by chance leave the value intact.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  // Four kinds of damage: nothing after the prefix, characters that do not belong there, one
  // changed letter and a value cut to 20 characters.
  for (const std::string& stored : {std::string("tuqsb1:"), std::string("tuqsb1:!!!"), flipped,
                                    good.substr(0, 20)}) {
    std::string text = R"({"auth":{"refresh":")" + stored + R"("}})";
    auto read = persist_from_text(text, &*box);
    ASSERT_TRUE(std::holds_alternative<Persist>(read)) << stored;
    EXPECT_FALSE(std::get<Persist>(read).auth.refresh) << stored;
  }
}

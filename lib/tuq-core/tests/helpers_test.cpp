/*
 * Checks the JSON, base64 and text helpers against small tables of input and expected result, plus
 * two very large JSON inputs that expose parsing whose cost grows with the square of its input.
 * The JSON tests compare json_parse and json_parse_array_elements with each other, with the
 * library's own parser or with the text from json_compact, which also shows key order. The large
 * inputs are parsed on a second thread under a time limit, and the test process exits when the
 * limit passes. The two base64 decoders share one table, so that the spaced one must agree with
 * the strict one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "one_pass.hpp"
#include "tuq/base64.hpp"
#include "tuq/crypto.hpp"
#include "tuq/json.hpp"
#include "tuq/text.hpp"

using namespace tuq;

TEST(Json, RemoveMovesLastKeyIntoTheGap) {
  Json obj = Json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
  // The last key, d, is moved into b's slot, which gives a, d, c and not a, c, d. Callers must not
  // count on key order after a removal.
  ASSERT_TRUE(json_remove(obj, "b"));
  EXPECT_EQ(json_compact(obj), R"({"a":1,"d":4,"c":3})");
  ASSERT_TRUE(json_remove(obj, "c"));  // the last key itself
  EXPECT_EQ(json_compact(obj), R"({"a":1,"d":4})");
  // A missing key, and below it a value that is no object, give false and change nothing.
  EXPECT_FALSE(json_remove(obj, "zz"));
  Json arr = Json::array();
  EXPECT_FALSE(json_remove(arr, "a"));
  obj["a"] = 9;  // an existing key keeps its place
  // A new key goes to the end, after the d that was moved earlier.
  obj["e"] = 5;
  EXPECT_EQ(json_compact(obj), R"({"a":9,"d":4,"e":5})");
}

TEST(Json, ParseRejectsBadInputWithoutThrowing) {
  EXPECT_FALSE(json_parse("{").has_value());
  EXPECT_FALSE(json_parse("\"\xff\"").has_value());
  // Only white space may follow the value; a NUL byte does not end the text.
  for (std::string_view nul : {std::string_view("{}\0junk", 7), std::string_view("[1]  \0", 6),
                               std::string_view("\0{}", 3), std::string_view("\"a\0\"", 4)}) {
    // The views above carry explicit lengths because a view made from a plain literal would stop
    // at the first NUL byte. The size names the failing row, as the four sizes differ.
    EXPECT_FALSE(json_parse(nul).has_value()) << nul.size();
    EXPECT_FALSE(json_parse_array_elements(nul, [](Json&&) {}));
  }
  // The depth limit lies exactly here: 128 nested arrays are refused and 127 are accepted.
  EXPECT_FALSE(json_parse(std::string(128, '[') + std::string(128, ']')).has_value());
  EXPECT_TRUE(json_parse(std::string(127, '[') + std::string(127, ']')).has_value());
  // A repeated key keeps its first place and takes its last value, so a stays ahead of b but holds
  // 3.
  auto dup = json_parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(json_compact(*dup), R"({"a":3,"b":2})");
  // The library's own dump throws on invalid UTF-8 by default; here the byte 0xFF comes out as
  // U+FFFD, which is EF BF BD.
  EXPECT_EQ(json_compact(Json("bad \xff")), "\"bad \xEF\xBF\xBD\"");
}

// Objects are built without a search per key: 300,000 keys took minutes that way; the
// generous limit only catches the square law. Repeated keys keep their first place.
TEST(Json, ParsesAVeryLargeObjectInOnePass) {
  std::string text = "{";
  for (int i = 0; i < 300000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  // The repeats follow 300,000 distinct keys, so the builder must find slots at both ends of a
  // finished object. The value of k0 has a repeated key of its own, which tests the same rule one
  // level down.
  text += R"(,"k7":"again","k299999":[],"k0":{"x":1,"y":2,"x":3}})";
  auto parsing = std::async(std::launch::async, [&] { return json_parse(text); });
  // A future from std::async waits for its thread when it is destroyed, so merely returning from
  // the test after a timeout would hang.
  if (parsing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "json_parse of 300,000 keys still running after 60 s";
    std::_Exit(1);  // the parser cannot be stopped
  }
  auto doc = parsing.get();
  ASSERT_TRUE(doc);
  // The size is checked before the lookups below, because operator[] on a missing key would add
  // that key.
  ASSERT_EQ(doc->size(), 300000u);
  auto it = doc->begin();
  EXPECT_EQ(it.key(), "k0");
  EXPECT_EQ(json_compact(*it), R"({"x":3,"y":2})");
  EXPECT_EQ((*doc)["k7"], "again");
  EXPECT_EQ((*doc)["k8"], 8);
  // k299999 is still last although its value was replaced by an array.
  EXPECT_EQ(doc->get_ref<const Json::object_t&>().back().first, "k299999");
  EXPECT_EQ((*doc)["k299999"], Json::array());
  // The same document the library's own parser builds.
  EXPECT_EQ(*json_parse(R"({"a":[1,{"b":null,"a":2.5,"b":true}],"c":"\u00e9","a":-1})"),
            Json::parse(R"({"a":[1,{"b":null,"a":2.5,"b":true}],"c":"\u00e9","a":-1})"));
}

TEST(Json, ArrayElementsOneByOneAsTheWholeParseWouldGiveThem) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"( [{"b":1,"a":[2,{"c":null}]}, 3, "x", [], {"k":1,"k":2}] )", true},
      {"[]", true},
      {R"([{"a":1}, ])", false},
      {R"([{"a":1}] [)", false},
      {R"({"a":[1]})", false},
      {"[\"\xFF\"]", false},
      {std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const auto& c : cases) {
    std::vector<Json> got;
    bool ok = json_parse_array_elements(c.text, [&](Json&& e) { got.push_back(std::move(e)); });
    EXPECT_EQ(ok, c.ok) << c.text;
    // For a refused text only the verdict is tested; how many elements the callback received
    // before the fault is left open.
    if (!c.ok) continue;
    auto whole = json_parse(c.text);
    ASSERT_TRUE(whole);
    ASSERT_EQ(got.size(), whole->size()) << c.text;
    // Comparing compact text also compares key order, which both readers must settle alike.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(json_compact(got[i]), json_compact((*whole)[i])) << c.text;
  }
}

// Each element is built as json_parse builds a document: through the library's callback
// parser, 300,000 empty outbounds in one element took 30 s and 100,000 keys 19 s. The limit
// only catches the square law.
TEST(Json, ArrayElementsAsLargeAsAWholeDocumentInOnePass) {
  std::string many_empty = R"([{"remarks":"x","outbounds":[)";
  for (int i = 0; i < 300000; ++i) many_empty += i ? ",{}" : "{}";
  many_empty += "]}]";
  // This text has three elements, with the large object between a number and an empty array, so
  // reading must go on correctly after it.
  std::string many_keys = R"([1,{"remarks":"x")";
  for (int i = 0; i < 100000; ++i) many_keys += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  many_keys += R"(,"k7":"again","k0":{"x":1,"y":2,"x":3}},[]])";
  for (const std::string* text : {&many_empty, &many_keys}) {
    std::vector<Json> got;
    // The vector is declared outside the work and filled from the other thread; in_one_pass waits
    // for that thread before the vector is read here.
    ASSERT_TRUE(test::in_one_pass("json_parse_array_elements of " + std::to_string(text->size()) + " bytes", [&] {
      return json_parse_array_elements(*text, [&](Json&& e) { got.push_back(std::move(e)); });
    }));
    auto whole = json_parse(*text);
    ASSERT_TRUE(whole);
    ASSERT_EQ(got.size(), whole->size());
    // EXPECT_TRUE prints just the index on a mismatch, where EXPECT_EQ would print both huge
    // elements.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == (*whole)[i]) << i;
  }
  // The repeated keys of the large element keep their first place and take the last value.
  std::vector<Json> got;
  ASSERT_TRUE(json_parse_array_elements(many_keys, [&](Json&& e) { got.push_back(std::move(e)); }));
  ASSERT_EQ(got.size(), 3u);
  // The ordered object's own operator[] looks up a key. Seen as its underlying container, it can
  // be indexed by position.
  const auto& keys = static_cast<const Json::object_t::Container&>(got[1].get_ref<const Json::object_t&>());
  // The count is 100,000 numbered keys plus remarks. As remarks holds index 0, k0 sits at 1 and k7
  // at 8.
  ASSERT_EQ(keys.size(), 100001u);
  EXPECT_EQ(keys[1].first, "k0");
  EXPECT_EQ(json_compact(keys[1].second), R"({"x":3,"y":2})");
  EXPECT_EQ(keys[8].second, "again");
  EXPECT_EQ(keys.back().first, "k99999");
}

TEST(Json, Pointer) {
  Json doc = Json::parse(R"({"meta":{"a/b":[10,20]},"x~":1})");
  ASSERT_NE(json_pointer(doc, "/meta/a~1b/1"), nullptr);
  // In a JSON pointer ~1 stands for "/" and ~0 for "~", so this path reaches the key a/b and then
  // its second element.
  EXPECT_EQ(*json_pointer(doc, "/meta/a~1b/1"), 20);
  EXPECT_EQ(*json_pointer(doc, "/x~0"), 1);
  // Index 2 is one past the end; it gives nullptr, as do an index with a leading zero and a
  // pointer without its first slash.
  EXPECT_EQ(json_pointer(doc, "/meta/a~1b/2"), nullptr);
  EXPECT_EQ(json_pointer(doc, "/meta/a~1b/01"), nullptr);
  EXPECT_EQ(json_pointer(doc, "meta"), nullptr);
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* in;
    B64Alphabet alphabet;
    // nullopt means refused, which differs from a decoded text of no bytes.
    std::optional<std::string> out;
  } cases[] = {
      {"aGVsbG8", B64Alphabet::Standard, "hello"},
      {"aGVsbG8=", B64Alphabet::Standard, "hello"},
      {"aGVsbG8===", B64Alphabet::Standard, "hello"},
      {"aGVsbG9", B64Alphabet::Standard, std::nullopt},  // leftover bits set
      {"aGVsbG8x", B64Alphabet::Standard, "hello1"},
      {"a", B64Alphabet::Standard, std::nullopt},
      {"+/8", B64Alphabet::Standard, "\xfb\xff"},
      {"+/8", B64Alphabet::UrlSafe, std::nullopt},
      {"-_8", B64Alphabet::UrlSafe, "\xfb\xff"},
      {"aGV sbG8", B64Alphabet::Standard, std::nullopt},
      {"", B64Alphabet::Standard, ""},
  };
  // Seven symbols carry 42 bits for 5 bytes, so two bits are left over and must be zero: the final
  // 8 is 111100 and passes, while 9 is 111101 and fails. Padding at the end may be absent or
  // longer than needed.
  for (const auto& c : cases) EXPECT_EQ(b64_decode(c.in, c.alphabet), c.out) << c.in;
  EXPECT_EQ(b64_encode("hello", B64Alphabet::Standard, true), "aGVsbG8=");
  EXPECT_EQ(b64_encode("\xfb\xff", B64Alphabet::UrlSafe, false), "-_8");
}

TEST(Base64, SpacedDecodingIsDecodingOfTheTextWithoutItsWhiteSpace) {
  struct Case {
    // Some literals are written in two pieces because a hex escape swallows the hex digits after
    // it: "\xA9bG8" would take the b into the escape.
    const char* in;
    const char* compact;  // the text with its Unicode white space taken out
    B64Alphabet alphabet;
    std::optional<std::string> out;
  } cases[] = {
      {"aGVs\r\nbG8=\r\n", "aGVsbG8=", B64Alphabet::Standard, "hello"},
      {"aGVsbG8 = =\n", "aGVsbG8==", B64Alphabet::Standard, "hello"},
      // No-break space, line separator, ideographic space, next line.
      {" aG\xC2\xA0Vs\tbG8\xE2\x80\xA8\xE3\x80\x80\xC2\x85", "aGVsbG8", B64Alphabet::Standard, "hello"},
      {"aGV=sbG8", "aGV=sbG8", B64Alphabet::Standard, std::nullopt},  // "=" inside
      {"aGVsbG8= x", "aGVsbG8=x", B64Alphabet::Standard, std::nullopt},
      {"aGVs bG8x a\n", "aGVsbG8xa", B64Alphabet::Standard, std::nullopt},  // 4n+1 symbols
      {"aGVs bG9 ", "aGVsbG9", B64Alphabet::Standard, std::nullopt},         // leftover bits set
      {"aGVs\xC3\xA9" "bG8", "aGVs\xC3\xA9" "bG8", B64Alphabet::Standard, std::nullopt},  // a letter, not space
      {"aGVs\xFF bG8", "aGVs\xFF" "bG8", B64Alphabet::Standard, std::nullopt},         // not UTF-8
      {"-_8 \n", "-_8", B64Alphabet::UrlSafe, "\xfb\xff"},
      {"-_8 \n", "-_8", B64Alphabet::Standard, std::nullopt},
      {" \n\xC2\x85", "", B64Alphabet::Standard, ""},
      {"", "", B64Alphabet::Standard, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64_decode_spaced(c.in, c.alphabet), c.out) << c.in;
    // The strict decoder gets the text without its blanks and must give the same result, refusals
    // included.
    EXPECT_EQ(b64_decode(c.compact, c.alphabet), c.out) << c.compact;
  }
}

TEST(Text, TrimAndWords) {
  EXPECT_EQ(trim("\xE2\x80\x83 a b\t\xC2\xA0\n"), "a b");
  EXPECT_EQ(trim("\xEF\xBB\xBF" "a"), "\xEF\xBB\xBF" "a");  // U+FEFF is not White_Space
  EXPECT_EQ(trim("\xE3\x80\x80"), "");
  EXPECT_EQ(trim("a\xff"), "a\xff");
  // U+2028 separates words too, and runs of blanks yield no empty words, whereas split_lines below
  // keeps the empty line.
  auto words = split_white_space(" one\xE2\x80\xA8two  three ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1], "two");
  auto lines = split_lines("a\r\nb\n\nc");
  EXPECT_EQ(lines, (std::vector<std::string_view>{"a", "b", "", "c"}));
}

TEST(Text, Utf8AndCase) {
  EXPECT_TRUE(is_valid_utf8("Привет 🇩🇪"));
  // C0 80 is an overlong form of U+0000, which UTF-8 forbids.
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  // The three bytes are the start of a four-byte character and become one replacement character,
  // not three.
  EXPECT_EQ(utf8_lossy("a\xF0\x9F\x87" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(unicode_lower("ИГРЫ Games"), "игры games");
  // A capital sigma at the end of a word becomes ς, not σ, so lowering letter by letter without
  // context would fail here.
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

/*
 * Checks json_sax_read by giving the same text to it and to the JSON library's parser, with a
 * Recorder behind both, and demanding the same fault, position and event log. A fixed table, depth
 * limits, stops at chosen events and 200,000 generated texts go through that comparison. Two
 * further tests cover what is built on the reader: the memory it needs beyond the text, read from
 * Linux's /proc, and the trees that json_parse and json_parse_array_elements build.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tuq/json.hpp"
#include "tuq/json_sax.hpp"

using namespace tuq;

namespace {

// Writes down every event, and stops the reading at the event numbered `refuse_at`.
struct Recorder {
  // Events are joined with a bar: [1,"a"] is logged as "[|u1|sa|]|".
  std::string events;
  int count = 0;
  // The count starts at 0 and goes up, so -1 matches no event and the reading runs to its end.
  int refuse_at = -1;

  // The refused event is logged before false is returned, so both logs must end with the very
  // event that stopped the reading.
  bool note(const std::string& e) {
    events += e;
    events += '|';
    return count++ != refuse_at;
  }
  bool null() { return note("n"); }
  bool boolean(bool v) { return note(v ? "t" : "f"); }
  bool number_integer(int64_t v) { return note("i" + std::to_string(v)); }
  // The library reports integers without a minus sign as unsigned, so 1 is logged as u1 and -3 as
  // i-3.
  bool number_unsigned(uint64_t v) { return note("u" + std::to_string(v)); }
  // The number's spelling is logged, not its value, so a reader that hands on altered text is
  // caught.
  bool number_float(double, const std::string& text) { return note("d" + text); }
  bool string(std::string& v) { return note("s" + v); }
  bool start_object(std::size_t) { return note("{"); }
  bool key(std::string& k) { return note("k" + k); }
  bool end_object() { return note("}"); }
  bool start_array(std::size_t) { return note("["); }
  bool end_array() { return note("]"); }
};

struct Outcome {
  JsonFault fault;
  size_t position;
  std::string events;
  bool operator==(const Outcome&) const = default;
};

// GoogleTest uses this to print an Outcome when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "fault " << int(o.fault) << " at " << o.position << " after " << o.events;
}

// The library's parser over the whole text at once, as the reader has it.
Outcome whole_text(std::string_view text, int refuse_at, int max_depth) {
  Recorder rec;
  rec.refuse_at = refuse_at;
  // The library takes a NUL byte for the end of the text, so the expected result is set by hand:
  // the position counts from 1, which gives 4 for "[1]\0", and no event may come before the
  // refusal.
  if (text.find('\0') != std::string_view::npos) return {JsonFault::Invalid, text.find('\0') + 1, ""};
  json_sax_detail::Driver<Recorder> driver(rec, max_depth);
  // The final true makes anything but white space after the value an error.
  if (Json::sax_parse(text.begin(), text.end(), &driver, Json::input_format_t::json, true)) {
    return {JsonFault::None, 0, rec.events};
  }
  return {driver.result.fault, driver.result.position, rec.events};
}

Outcome read(std::string_view text, int refuse_at, int max_depth) {
  Recorder rec;
  rec.refuse_at = refuse_at;
  JsonSaxResult r = json_sax_read(text, rec, {.max_depth = max_depth});
  return {r.fault, r.position, rec.events};
}

void expect_as_whole(std::string_view text, int refuse_at = -1, int max_depth = json_max_depth) {
  const Outcome got = read(text, refuse_at, max_depth);
  EXPECT_EQ(got, whole_text(text, refuse_at, max_depth)) << "'" << text << "'";
  // Json::accept knows neither refusals nor depth limits, so it is asked only when both are at
  // their defaults. A text nested deeper than json_max_depth would disagree here and doesn't
  // belong in the table.
  if (refuse_at >= 0 || max_depth != json_max_depth || text.find('\0') != std::string_view::npos) return;
  EXPECT_EQ(got.fault == JsonFault::None, Json::accept(text)) << "'" << text << "'";
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool memory_is_measurable = false;  // freed memory is kept aside for a while
#else
constexpr bool memory_is_measurable = true;
#endif

uint64_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The kernel gives these fields in kB: a line with 2048 becomes 2,097,152 bytes. A missing
    // field gives 0.
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

}  // namespace

// The library's lexer keeps every byte from one string, number or literal to the next: without
// any, a long array was held a second time (and more, while its record grew by doubling).
TEST(JsonSax, ArraysWithoutScalarsCostLittleBeyondTheirText) {
  constexpr size_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {{"[{},{},...]", "["}, {"[[],[],...]", "["}, {"[{} ... ]", "[{}"}};
  while (cases[0].text.size() < 30 * MiB) cases[0].text += "{},";
  cases[0].text += "{}]";
  while (cases[1].text.size() < 30 * MiB) cases[1].text += "[], ";
  cases[1].text += "[]\n]";
  // Here the bulk is 30 MiB of blanks between two elements.
  cases[2].text.append(30 * MiB, ' ');
  cases[2].text += "\r\n\t,[\"x\"]]";
  for (const Case& c : cases) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    // The text is already in memory and so part of the base; what is measured later is the cost of
    // reading alone.
    const uint64_t base = status_bytes("VmRSS:");
    size_t elements = 0;
    if (c.text.starts_with("[{},")) {
      struct Count {
        size_t n = 0;
        bool null() { return false; }
        bool boolean(bool) { return false; }
        bool number_integer(int64_t) { return false; }
        bool number_unsigned(uint64_t) { return false; }
        bool number_float(double, const std::string&) { return false; }
        bool string(std::string&) { return false; }
        bool key(std::string&) { return false; }
        bool start_object(std::size_t) { return true; }
        // The counter is at least 1 after the increment, so this also returns true and the reading
        // goes on.
        bool end_object() { return ++n; }
        bool start_array(std::size_t) { return true; }
        bool end_array() { return true; }
      } count;
      EXPECT_TRUE(json_sax_read(c.text, count)) << c.name;
      elements = count.n;
    } else if (c.text.starts_with("[[")) {
      // Each element is dropped when the callback returns, so they don't pile up in the
      // measurement.
      EXPECT_TRUE(json_parse_array_elements(c.text, [&](Json&& e) { elements += e.is_array(); })) << c.name;
    } else {
      auto doc = json_parse(c.text);
      ASSERT_TRUE(doc) << c.name;
      EXPECT_EQ(json_compact(*doc), R"([{},["x"]])");
      elements = doc->size();
    }
    const uint64_t cost = status_bytes("VmHWM:") - base;
    std::printf("%s: %zu events or elements, peak +%.1f MiB\n", c.name, elements, double(cost) / MiB);
    EXPECT_GT(elements, 1u) << c.name;
    if (memory_is_measurable) {
      // The texts are about 30 MiB, so a second copy of one would go far past this limit.
      EXPECT_LT(cost, 6 * MiB) << c.name;
    }
  }
}

// Each element of a top-level array is read alone: every text still gets the verdict, the
// place and the events the library's parser gives it read whole.
TEST(JsonSax, ReadsArraysAsTheLibraryReadsTheWholeText) {
  const std::string_view table[] = {
      "[]", "[ ]", " \t\r\n[ \n ] \r\n", "[", "[ ", "]", "[]]", "[] x", "[]  {}", "[] []", "[],",
      "[1]", "[1 ]", "[ 1 , 2 ]", "[1,]", "[1,,2]", "[,1]", "[1 2]", "[1\"a\"]", "[1 \"a\"]", "[1 \"a",
      "[1x]", "[1 x]", "[1.]", "[1.5.5]", "[01]", "[-]", "[-0]", "[1e+]", "[1e+5,2E-3]", "[1-2]",
      "[1true]", "[1 true]", "[1 tru]", "[tru]", "[tru", "[truex]", "[true false]", "[null,nul]",
      "[nullnull]", "[1]1", "[1] 12", "[1] -", "[1] \"x", "[1] \"x\"", "[1] tr", "[1] 1.", "[1];",
      R"(["a,b]c"])", R"(["\"]"])", R"(["\\"])", R"(["\\\"" ])", R"(["\\",1])", R"(["\"])",
      R"(["\"",])", R"(["a" "b"])", R"(["\x"])", R"(["\u12"])", R"(["\u00e9", "\ud800"])",
      R"(["\ud83d\ude00"])", "[\"\xff\"]", "[\"\xc3\xa9\"]", "[\"\xc3\"]", "[\"a\tb\"]", "[\"a",
      "[\"a\\", R"([{"a":[1,{"b":"]}"}]},{}])", R"([{"a":1,}])", R"([{"a" 1}])", R"([{"a":}])",
      R"([{"a":1]])", R"([{]}])", R"([[1,2],[3,[4]]])", R"([[1,2],[3,[4]])", R"([[[]]] ])",
      R"([[[]]]])", "[{}{}]", "[{} {}]", "[{},{}", "[{},{},]", "[{},\n{} ,\t{}]", "[{}\v]",
      "[{}\f]", "[{ }, [ ], {\n}]", "[{ ]", "[[ }]", "[{ } {}]",
      "[\xEF\xBB\xBF 1]", "\xEF\xBB\xBF[1]", "\xEF\xBB[1]", "\xEF\xBB\xBF [1] ",
      "[1]\xEF\xBB\xBF", "[\xc2\xa0]", "[1,\xc2\xa0 2]", "[1] /* */", "[1,//\n2]", "[ 1 ]\n\n",
      "[[", "[[]", "[]{", "[:]", "[1:2]", "[}", "[{", "[1e400]", "[-1e400]", "[18446744073709551616]",
      "[-9223372036854775809]", "[18446744073709551615,-9223372036854775808]", "1", " 1 ", "\"a\"",
      "{}", R"({"a":[{},{}]})", R"({"a":[1,]})", "true", "tru", "", " ", "nul", "-",
      std::string_view("[1]\0", 4), std::string_view("[\0]", 3), std::string_view("[\"\0\"]", 5),
  };
  for (std::string_view text : table) expect_as_whole(text);
  // Depth limits and a builder that stops the reading, at every event.
  for (std::string_view text : {R"([[1,[2]],{"a":[[]]},3])", R"([[], [[]], {"a":{"b":[]}} ])"}) {
    // Both texts nest four deep, so the limits run from none up to their full depth.
    for (int depth = 0; depth < 5; ++depth) expect_as_whole(text, -1, depth);
    // Both texts give 16 events: 0 to 15 stop at each of them in turn, and 16 to 19 never take
    // effect.
    for (int at = 0; at < 20; ++at) expect_as_whole(text, at);
  }
  // Texts made at random from pieces of JSON, most of them arrays.
  const std::string_view pieces[] = {"[", "[", "]", "]", "{", "}", ",", ",", ":", " ", "\n", "\t", "\"a\"",
                                     "\"", "\\", "\"\\\"\"", "1", "-0.5e+3", "0", ".", "e", "-", "true",
                                     "nul", "x", "\xEF\xBB\xBF", "\xc3\xa9", "\\u00", "/"};
  // The seed is fixed, so a failing text turns up again on the next run.
  uint64_t seed = 0x9E3779B97F4A7C15u;
  auto next = [&] {
    // The product wraps modulo 2^64, which is defined for unsigned numbers. The upper bits are
    // used because the low bits of such a generator repeat quickly.
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>(seed >> 33);
  };
  for (int i = 0; i < 200000; ++i) {
    std::string text = next() % 5 ? "[" : "";
    for (uint32_t n = next() % 12; n > 0; --n) text += pieces[next() % std::size(pieces)];
    if (next() % 2) text += "]";
    // About one text in eight is stopped at one of its first six events, and below, about one in
    // eight gets a depth limit of 0 to 3.
    const int refuse_at = next() % 8 ? -1 : static_cast<int>(next() % 6);
    const int depth = next() % 8 ? json_max_depth : static_cast<int>(next() % 4);
    expect_as_whole(text, refuse_at, depth);
    // One failure ends the loop, which keeps the report short; a failure in the table above counts
    // as well.
    if (HasFailure()) break;
  }
}

TEST(JsonSax, ArraysBuildTheLibrarysTree) {
  for (std::string_view text : {R"([ {"a":[1,{"b":null,"c":2.5}]}, "x,]", [[]], -3, true ])", "[[],[[]],{}]"}) {
    auto doc = json_parse(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(*doc, Json::parse(text)) << text;
    std::vector<Json> got;
    ASSERT_TRUE(json_parse_array_elements(text, [&](Json&& e) { got.push_back(std::move(e)); })) << text;
    EXPECT_EQ(Json(got), *doc) << text;
  }
  EXPECT_FALSE(json_parse_array_elements("[1,]", [](Json&&) {}));
  // An array inside a top-level object doesn't count: the text itself must be an array.
  EXPECT_FALSE(json_parse_array_elements("{\"a\":[]}", [](Json&&) {}));
}

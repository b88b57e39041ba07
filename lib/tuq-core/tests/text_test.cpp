#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tuq/text.hpp"

using namespace tuq;

TEST(UnicodeLower, Cases) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"Москва | Моб. Интернет", "москва | моб. интернет"},
      {"ÀÉÎ Ölçü", "àéî ölçü"},
      {"\xC7\x85", "\xC7\x86"},                    // U+01C5 title case to U+01C6
      {"\xC8\xBA", "\xE2\xB1\xA5"},                // U+023A: two bytes become three
      {"\xE1\xBA\x9E", "\xC3\x9F"},                // U+1E9E capital sharp s: three bytes become two
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},    // U+10400 Deseret
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},     // U+0130: two code points
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // final sigma
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA Germany", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA germany"},
      {"\xD0\x98\xFF\xD0", "\xD0\xB8\xEF\xBF\xBD\xEF\xBF\xBD"},  // invalid bytes become U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(Utf8, Validity) {
  struct Case {
    std::string_view in;
    bool valid;
  };
  const Case cases[] = {
      {"plain ascii text, longer than eight bytes", true},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", true},
      {"\xC1\xBF", false},           // overlong
      {"abcdefgh\xD0", false},       // truncated after a full ASCII word
      {"\xD0\x41", false},           // lead byte without its continuation
      {"\xE0\x80\x80", false},       // overlong three bytes
      {"\xF4\x90\x80\x80", false},   // above U+10FFFF
      {"\xEF\xBF\xBD", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
}

TEST(Trim, AsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  \t\r\nvless://x \x0B\x0C", "vless://x"},
      {"\xC2\xA0\xE2\x80\x83x\xE2\x80\xA9\xC2\x85", "x"},
      {"\xC2\xA0 \xC2\xA0", ""},
      {"x\xC2", "x\xC2"},  // a truncated sequence at the end is not white space
      {"\x1Fx\x7F", "\x1Fx\x7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

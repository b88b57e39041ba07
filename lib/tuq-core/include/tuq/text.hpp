#pragma once
// UTF-8 and Unicode helpers. "White space" everywhere means the Unicode White_Space set.
#include <string>
#include <string_view>
#include <vector>

namespace tuq {

bool is_white_space(char32_t cp);

// Decodes the code point at s[i] and advances i. An invalid or truncated sequence yields
// U+FFFD and advances over its maximal subpart (as the WHATWG decoder does).
char32_t next_code_point(std::string_view s, size_t& i);

void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view s);

// Invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Removes White_Space at both ends (the input must be UTF-8; invalid bytes are not space).
std::string_view trim(std::string_view s);

// Words separated by runs of White_Space.
std::vector<std::string_view> split_white_space(std::string_view s);

// Lines split on "\n", with a trailing "\r" removed from each.
std::vector<std::string_view> split_lines(std::string_view s);

std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);

// Full Unicode lower-casing (locale independent).
std::string unicode_lower(std::string_view s);

std::string hex_lower(std::string_view bytes);

}  // namespace tuq

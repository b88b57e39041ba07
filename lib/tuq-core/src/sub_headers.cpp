// Subscription request headers and the decoders of subscription response-header values.
#include <charconv>
#include <cmath>
#include <limits>

#include "tuq/base64.hpp"
#include "tuq/build_settings.hpp"
#include "tuq/platform.hpp"
#include "tuq/sub.hpp"
#include "tuq/text.hpp"
#include "tuq/url.hpp"

namespace tuq {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal exponent of the first significant digit of a number known to be out of the double
// range; only its sign matters (overflow or underflow). Saturates instead of overflowing.
long long magnitude(std::string_view number) {
  size_t i = 0;
  long long position = 0;  // digits before the point, minus leading zeros
  bool seen = false, after_point = false;
  long long leading_zeros_after_point = 0;
  for (; i < number.size(); ++i) {
    char c = number[i];
    if (c == '.') {
      after_point = true;
    } else if (is_digit(c)) {
      if (!after_point) {
        if (seen || c != '0') {
          seen = true;
          if (position < 1'000'000) ++position;
        }
      } else if (!seen) {
        if (c == '0') {
          if (leading_zeros_after_point < 1'000'000) ++leading_zeros_after_point;
        } else {
          seen = true;
        }
      }
    } else {
      break;
    }
  }
  long long exp10 = seen && position > 0 ? position - 1 : -(leading_zeros_after_point + 1);
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    long long e = 0;
    for (; i < number.size() && is_digit(number[i]); ++i)
      if (e < 1'000'000'000) e = e * 10 + (number[i] - '0');
    exp10 += negative ? -e : e;
  }
  return exp10;
}

// The grammar of a decimal floating-point number without its sign:
// (digits | digits "." digits? | "." digits) (("e" | "E") sign? digits)?
bool is_decimal_number(std::string_view s) {
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// A counter value: read as a double, the fraction cut off, negatives and NaN as 0, values of
// 2^64 and above as the largest 64-bit number.
uint64_t counter_value(std::string_view text) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (iequals_ascii(text, "inf") || iequals_ascii(text, "infinity")) return negative ? 0 : max;
  if (!is_decimal_number(text)) return 0;  // "nan" and anything that is not a number
  if (negative) return 0;

  // from_chars wants no "+" and reads "1." and ".5" as the grammar above does.
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                   std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return magnitude(text) >= 0 ? max : 0;
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 18446744073709551616.0) return max;
  return static_cast<uint64_t>(value);
}

}  // namespace

std::string user_agent() {
  std::string version = build::app_version;
  return "Happ/" + version + "/" + std::string(os_name()) + " ZedADA/" + version;
}

std::vector<std::pair<std::string, std::string>> subscription_headers(std::string_view hwid,
                                                                      std::string_view os_version,
                                                                      std::string_view device_model) {
  return {
      {"User-Agent", user_agent()},
      {"x-hwid", std::string(hwid)},
      {"x-device-os", std::string(os_name())},
      {"x-ver-os", std::string(os_version)},
      {"x-device-model", std::string(device_model)},
      {"x-app-version", build::app_version},
      {"Accept", "application/json, text/plain, */*"},
  };
}

std::string decode_header_text(std::string_view value) {
  std::string_view trimmed = trim(value);
  constexpr std::string_view prefix = "base64:";
  if (trimmed.starts_with(prefix)) {
    std::string_view data = trim(trimmed.substr(prefix.size()));
    while (!data.empty() && data.back() == '=') data.remove_suffix(1);
    auto decoded = b64_decode(data, B64Alphabet::Standard);
    if (!decoded) decoded = b64_decode(data, B64Alphabet::UrlSafe);
    if (decoded && is_valid_utf8(*decoded)) return std::move(*decoded);
  }
  return std::string(trimmed);
}

std::optional<UserInfo> parse_userinfo_header(std::string_view value) {
  UserInfo info;
  bool any = false;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view part = value.substr(start, end - start);
    start = end + 1;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = ascii_lower(trim(part.substr(0, eq)));
    uint64_t* field = key == "upload"     ? &info.upload
                      : key == "download" ? &info.download
                      : key == "total"    ? &info.total
                      : key == "expire"   ? &info.expire
                                          : nullptr;
    if (!field) continue;
    *field = counter_value(trim(part.substr(eq + 1)));
    any = true;
  }
  if (!any) return std::nullopt;
  return info;
}

std::optional<std::string> https_url_or_none(std::string_view value) {
  std::string_view trimmed = trim(value);
  if (!trimmed.starts_with("https://") || !url_parse(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tuq

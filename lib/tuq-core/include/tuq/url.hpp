#pragma once
// The part of the WHATWG URL Standard this client uses: the basic URL parser without a base
// URL, its serialiser, percent-decoding and the application/x-www-form-urlencoded parser.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tuq {

struct Url {
  std::string scheme;                   // lower case, without ":"
  std::string username;                 // percent-encoded, as serialised
  std::string password;                 // percent-encoded, as serialised
  std::optional<std::string> host;      // serialised host: domain, IPv4, "[IPv6]", opaque host, or ""
  std::optional<uint16_t> port;         // absent when not written or equal to the scheme's default
  std::string path;                     // serialised path (an opaque path for non-special URLs without "//")
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  bool is_special() const;
  std::string hostname() const;         // host or "" (IPv6 keeps its brackets, as URL.hostname does)
  std::string href() const;             // the URL serialiser
};

// Parses an absolute URL. nullopt where the Standard's parser returns failure.
std::optional<Url> url_parse(std::string_view input);

// Percent-decoding to bytes; a "%" not followed by two hex digits stays as written.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded parsing: "&"-separated, "+" as space, percent-decoded,
// invalid UTF-8 replaced by U+FFFD. Empty sequences are skipped, as the Standard says.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view query);

}  // namespace tuq

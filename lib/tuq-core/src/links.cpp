/*
 * Recognises links that carry a token on one of the configured hosts and rewrites them to a single
 * https form on the primary host. Input is peeled step by step: wrapping characters, an app
 * prefix, a nested link in a query, percent encoding. What remains goes to token_of, which alone
 * decides whether scheme, host and path are accepted. The same check serves the search in free
 * text and the list of mirror addresses.
 */
#include "tuq/links.hpp"

#include <array>

#include "tuq/text.hpp"
#include "tuq/url.hpp"

namespace tuq {

namespace {

// Host names as the URL parser writes them (lower case, IDNA), so that a configured host
// compares equal to the host of a parsed URL however it was typed.
struct HostSet {
  std::string primary, origin, short_host, second_domain;

  explicit HostSet(const SubHosts& hosts)
      : primary(normal_host(hosts.primary)),
        origin(normal_host(hosts.origin)),
        short_host(normal_host(hosts.short_host)),
        second_domain(normal_host(hosts.second_domain)) {}

  bool contains(std::string_view host) const {
    // An empty host is refused first, since it would equal any configured host that was left
    // empty.
    return !host.empty() &&
           (host == primary || host == origin || host == short_host || host == second_domain);
  }

  static std::string normal_host(std::string_view host) {
    std::string lower = ascii_lower(host);
    // The host is put in a throwaway URL so that the parser normalises it; a host it cannot parse
    // stays as lower-case text.
    auto url = url_parse("https://" + lower + "/");
    if (url && url->host && !url->host->empty()) return *url->host;
    return lower;
  }
};

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string canonical_url(const std::string& host, std::string_view token) {
  return "https://" + host + "/" + std::string(token);
}

std::optional<std::string> token_of(std::string_view text, const HostSet& hosts) {
  auto url = url_parse(trim(text));
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  if (url->scheme != "https") return std::nullopt;
  if (!hosts.contains(ascii_lower(*url->host))) return std::nullopt;
  // Only the first non-empty path segment is looked at.
  std::string_view path = url->path;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    // This may step past the end, which the loop condition then catches. Empty segments are
    // skipped, so "//abcdef/x" gives "abcdef".
    i = end + 1;
    if (segment.empty()) continue;
    // An unsuitable first segment ends the search instead of moving on to the next: "/sub/abcdef"
    // is refused because "sub" is shorter than 6.
    if (segment.size() < 6 || segment.size() > 64) return std::nullopt;
    for (char c : segment)
      if (!is_token_char(c)) return std::nullopt;
    return std::string(segment);
  }
  return std::nullopt;
}

bool is_wrapping(char c) { return c == '"' || c == '\'' || c == '<' || c == '>'; }

// The order of the steps matters: each one expects the text the previous one left, and the error
// returned depends on how far the text got.
std::variant<std::string, LinkError> parse_link(std::string_view input, const HostSet& hosts) {
  std::string_view view = trim(input);
  while (!view.empty() && is_wrapping(view.front())) view.remove_prefix(1);
  while (!view.empty() && is_wrapping(view.back())) view.remove_suffix(1);
  if (view.empty()) return LinkError::Empty;

  std::string text(view);
  // Tested before any URL parsing so that such a link gets its own error and not a general one.
  if (starts_with_ascii_ci(text, "happ://crypt")) return LinkError::Encrypted;

  static constexpr std::array<std::string_view, 5> prefixes = {
      "zedada://add/", "happ://add/", "zedada://import/", "v2raytun://import/", "obix://import/"};
  for (std::string_view prefix : prefixes) {
    if (starts_with_ascii_ci(text, prefix)) {
      text.erase(0, prefix.size());
      break;
    }
  }

  if (starts_with_ascii_ci(text, "zedada://")) {
    auto url = url_parse(text);
    if (!url || !url->query) return LinkError::BadLink;
    std::optional<std::string> inner;
    // The first "url" parameter wins; later ones are not looked at.
    for (auto& [key, value] : form_urlencoded_parse(*url->query)) {
      if (key == "url") {
        inner = std::move(value);
        break;
      }
    }
    if (!inner) return LinkError::BadLink;
    text = std::move(*inner);
  }

  // Decodes only when the "://" itself is encoded, as in "https%3A%2F%2Fh%2Fabcdef". It must
  // precede the next step, which would otherwise see no "://" and put a second scheme in front.
  if (text.find("%3A%2F%2F") != std::string::npos || text.find("%3a%2f%2f") != std::string::npos)
    text = utf8_lossy(percent_decode(text));

  if (text.find("://") == std::string::npos) text.insert(0, "https://");

  // token_of gives the same empty result for an unparsable text and a foreign link; parsing here
  // first keeps BadLink and NotTuq apart.
  auto url = url_parse(text);
  if (!url || !url->host || url->host->empty()) return LinkError::BadLink;

  auto token = token_of(text, hosts);
  if (!token) return LinkError::NotTuq;
  return canonical_url(hosts.primary, *token);
}

}  // namespace

std::string_view link_error_code(LinkError error) {
  switch (error) {
    case LinkError::Empty: return "empty";
    case LinkError::Encrypted: return "encrypted";
    case LinkError::NotTuq: return "not_tuq";
    case LinkError::BadLink: return "bad_link";
  }
  // Reached only by a value outside the enumerators; a case added to the enum needs its own line
  // above.
  return "bad_link";
}

std::variant<std::string, LinkError> parse_import_link(std::string_view text, const SubHosts& hosts) {
  return parse_link(text, HostSet(hosts));
}

std::optional<std::string> find_import_link(std::string_view text, const SubHosts& hosts) {
  // Bounds the work, as every word may be parsed several times. A longer text is refused whole,
  // not cut.
  if (text.size() > 4096) return std::nullopt;
  HostSet set(hosts);
  for (std::string_view word : split_white_space(text)) {
    auto result = parse_link(word, set);
    if (auto* url = std::get_if<std::string>(&result)) return std::move(*url);
  }
  return std::nullopt;
}

std::optional<std::string> service_sub_token(std::string_view text, const SubHosts& hosts) {
  return token_of(text, HostSet(hosts));
}

std::vector<std::string> subscription_mirrors(std::string_view url,
                                              std::optional<std::string_view> fallback,
                                              const SubHosts& hosts) {
  HostSet set(hosts);
  auto token = token_of(url, set);
  // An address without a recognised token has no mirrors, so it comes back alone and exactly as
  // given.
  if (!token) return {std::string(url)};

  std::vector<std::string> list{canonical_url(set.primary, *token)};
  // Keeps the list free of repeats when configured hosts coincide; the order of insertion is the
  // order of the result.
  auto add = [&list](std::string candidate) {
    for (const auto& have : list)
      if (have == candidate) return;
    list.push_back(std::move(candidate));
  };
  // The fallback must carry the same token. It goes in right after the primary address and keeps
  // its own spelling apart from trimming.
  if (fallback && token_of(*fallback, set) == token) add(std::string(trim(*fallback)));
  add(canonical_url(set.primary, *token));
  add(canonical_url(set.origin, *token));
  add(canonical_url(set.short_host, *token));
  return list;
}

}  // namespace tuq

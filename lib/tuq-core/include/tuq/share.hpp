#pragma once
// Module share: one share link (vless, trojan, ss, hysteria2/hy2) to an Xray outbound and to a
// standalone one-link Xray client configuration.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tuq/json.hpp"

namespace tuq {

// A link's query parameters. Names are compared exactly; a repeated name keeps the position of
// its first occurrence and the value of its last.
class QueryMap {
 public:
  void set(std::string name, std::string value);
  // The value, or nullptr when the name is absent.
  const std::string* find(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  // Only built once a query has many names, so odd links cannot make look-ups quadratic.
  std::unordered_map<std::string, size_t> index_;
};

// The query text (without "?") read as application/x-www-form-urlencoded pairs.
QueryMap query_map(std::string_view query);

// The parameter's value, or the empty text when it is absent.
const std::string& query_param(const QueryMap& query, std::string_view name);

// The streamSettings object of a vless or trojan outbound.
Json build_stream_settings(const QueryMap& query);

struct ShareLink {
  Json outbound;             // tagged "proxy"
  std::string display_name;  // the decoded fragment, "" without one
};

// nullopt for a link that cannot be used; the reason is not told.
std::optional<ShareLink> parse_share_link(std::string_view link);

// The one-link configuration; white space around the link is ignored.
std::optional<Json> link_to_xray_config(std::string_view text);

}  // namespace tuq

#pragma once
// Module sub: subscription bodies and server records, subscription request headers and
// response-header values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tuq/json.hpp"

namespace tuq {

enum class ServerGroup { Auto = 0, Countries = 1, Games = 2, Mobile = 3 };

// "auto", "countries", "games", "mobile".
std::string_view server_group_text(ServerGroup group);
std::optional<ServerGroup> server_group_from_text(std::string_view text);

// A server's configuration, held as its compact JSON text (the form servers.json stores): a
// large subscription's trees cost many times the memory of their texts, and only connect and
// the latency test need a tree, each for a moment.
class ServerConfig {
 public:
  ServerConfig() = default;
  // A tree becomes its compact text (json_compact).
  ServerConfig(const Json& tree);  // NOLINT(google-explicit-constructor): a tree is a config
  // Text already in the form json_compact writes; taken as it stands.
  static ServerConfig from_compact(std::string text);

  const std::string& text() const { return text_; }
  // Parsed anew on each call.
  Json tree() const;

  bool operator==(const ServerConfig&) const = default;
  friend bool operator==(const ServerConfig& a, const Json& b) { return a.tree() == b; }

 private:
  std::string text_ = "null";
};

inline std::string json_compact(const ServerConfig& config) { return config.text(); }

struct Server {
  std::string id;
  std::string name;
  std::string flag;
  std::string description;
  ServerGroup group = ServerGroup::Auto;
  std::string protocol;
  bool balancer = false;
  ServerConfig config;
};

struct SubError {
  enum class Kind { Empty, Notice, Format };
  Kind kind = Kind::Format;
  std::vector<std::string> notices;  // only for Notice
};

struct UserInfo {
  uint64_t upload = 0;
  uint64_t download = 0;
  uint64_t total = 0;
  uint64_t expire = 0;
  bool operator==(const UserInfo&) const = default;
};

struct SubMeta {
  std::optional<std::string> title;
  std::optional<UserInfo> userinfo;
  std::optional<uint32_t> update_interval_h;
  std::optional<std::string> announce;
  std::optional<std::string> support_url;
  std::optional<std::string> web_page_url;
  std::optional<std::string> fallback_url;
  std::optional<std::string> ping_type;
  std::optional<std::string> info_text;
  std::optional<std::string> info_color;
  std::optional<std::string> info_button_text;
  std::optional<std::string> info_button_link;
  bool expire_notice = false;
  std::optional<std::string> expire_button_link;
  bool device_limit_reached = false;
  bool operator==(const SubMeta&) const = default;
};

// ---- subscription bodies and server records ----

// Entries past this many servers are skipped: repeated remarks make ids grow by one "x" each,
// so an unbounded body of identical entries would need memory quadratic in its length.
inline constexpr size_t max_servers_per_body = 10000;

// `left_out`, when given, receives how many servers were skipped past that cap.
std::variant<std::vector<Server>, SubError> parse_subscription(std::string_view body, size_t* left_out = nullptr);

// "empty", "notice", "format".
std::string_view subscription_error_code(const SubError& error);

Server server_from_config(const Json& config, bool is_first, std::vector<std::string>& ids);

// (flag, name)
std::pair<std::string, std::string> split_flag_prefix(std::string_view text);

std::vector<std::string> placeholder_notices(const std::vector<Json>& configs);

bool is_proxy_outbound(const Json& outbound);

bool is_placeholder_config(const Json& config);
bool has_balancers(const Json& config);
std::string outbound_label(const Json& config);

// (address, port 1..65535) of one outbound, or none.
std::optional<std::pair<std::string, uint16_t>> outbound_address(const Json& outbound);

// The distinct (address, port) pairs of the configuration's proxy outbounds, in order.
std::vector<std::pair<std::string, uint16_t>> proxy_endpoints(const Json& config);

// ---- subscription request headers and response-header values ----

std::string user_agent();

// The seven (name, value) pairs in order.
std::vector<std::pair<std::string, std::string>> subscription_headers(std::string_view hwid,
                                                                      std::string_view os_version,
                                                                      std::string_view device_model);

std::string decode_header_text(std::string_view value);

std::optional<UserInfo> parse_userinfo_header(std::string_view value);

std::optional<std::string> https_url_or_none(std::string_view value);

}  // namespace tuq

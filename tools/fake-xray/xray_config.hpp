#pragma once
// The part of an Xray configuration that fake-xray understands: the local inbounds it serves,
// the outbounds, the routing rules and the statistics switches. Loading refuses what the
// stand-in cannot honour, so a test never passes on a configuration it silently ignored.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tuq/json.hpp"

namespace tuq::fakexray {

struct Account {
  std::string user;
  std::string pass;
};

enum class InboundKind {
  Mixed,    // "mixed" and "socks": SOCKS5 and HTTP proxy on one port
  Http,     // "http": HTTP proxy only
  Forward,  // "dokodemo-door" / "tunnel": every connection goes to one fixed destination
};

struct Inbound {
  std::string tag;
  std::string protocol;
  InboundKind kind = InboundKind::Mixed;
  uint16_t port = 0;
  std::vector<Account> accounts;  // empty: no authentication asked
  std::string forward_host;
  uint16_t forward_port = 0;
};

enum class OutboundKind {
  Direct,     // freedom and every tunnel protocol: a test double dials the destination itself
  Blackhole,  // blackhole and dns: the connection is closed
  Loopback,   // routed again as if it came from another inbound
};

struct Outbound {
  std::string tag;
  std::string protocol;
  OutboundKind kind = OutboundKind::Direct;
  bool http_response = false;    // blackhole with response type "http": 403 before closing
  std::string loopback_inbound;  // Loopback: the inbound tag to route as
};

struct IpNet {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four bytes
  bool v4 = true;
  int prefix = 0;
};

struct IpCondition {
  std::vector<IpNet> nets;
  bool negate = false;  // "geoip:!private"
  bool never = false;   // a data-file entry the stand-in cannot read (another country code)
};

struct DomainMatcher {
  enum class Kind { Full, Subdomain, Substring, Regexp, Never };
  Kind kind = Kind::Substring;
  std::string value;  // lower-case
  std::regex regex;
};

struct PortRange {
  uint16_t lo = 0;
  uint16_t hi = 0;
};

struct Rule {
  std::optional<std::vector<std::string>> inbound_tags;
  std::optional<bool> network_tcp;  // present: whether the rule's networks include tcp
  std::optional<std::vector<PortRange>> ports;
  std::optional<std::vector<DomainMatcher>> domains;
  std::optional<std::vector<IpCondition>> ips;
  bool unsupported = false;  // has a condition the stand-in cannot evaluate: never matches
  std::optional<size_t> outbound;
  std::optional<size_t> balancer;
};

struct Balancer {
  std::string tag;
  std::vector<std::string> selector;
  std::string fallback;
};

enum class DomainStrategy { AsIs, IPIfNonMatch, IPOnDemand };

struct StatsSwitches {
  bool enabled = false;  // top-level "stats" present
  bool outbound_up = false;
  bool outbound_down = false;
  bool inbound_up = false;
  bool inbound_down = false;
};

struct LogSettings {
  std::string level = "warning";  // debug, info, warning, error, none
  std::string access;             // empty: standard output; "none": off; else a file
  std::string error;              // empty: standard output; else a file
};

struct Config {
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  std::vector<Rule> rules;
  std::vector<Balancer> balancers;
  DomainStrategy strategy = DomainStrategy::AsIs;
  StatsSwitches stats;
  std::optional<uint16_t> metrics_port;
  LogSettings log;
};

// Reads a parsed configuration. `asset_dir` is where geoip.dat and geosite.dat must exist
// when a rule names them (their content is not read). Returns the model or an error text.
std::variant<Config, std::string> load_config(const Json& doc, const std::string& asset_dir);

// A destination as the proxy client named it.
struct Destination {
  std::string host;  // a domain name or an IP address text (IPv6 without brackets)
  uint16_t port = 0;
};

std::optional<IpNet> parse_ip(std::string_view text);

struct RouteResult {
  size_t outbound = 0;
  bool matched = false;  // false: no rule matched and the first outbound was taken
};

// The outbound for a TCP connection that arrived on the inbound `inbound_tag`. `resolved` is
// an address of a domain destination, used by ip rules under the IP strategies. Loopback
// outbounds are followed (at most 8 times; a longer chain ends at the last loopback).
RouteResult route(const Config& cfg, std::string_view inbound_tag, const Destination& dest,
                  const std::optional<IpNet>& resolved = std::nullopt);

// Whether any rule has an ip condition (the IP strategies resolve only then).
bool has_ip_rules(const Config& cfg);

}  // namespace tuq::fakexray

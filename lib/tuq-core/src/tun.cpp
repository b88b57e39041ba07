/*
 * Builds a JSON configuration that takes traffic in through a TUN interface and hands it to a
 * SOCKS proxy on the loopback address, with exceptions that go out directly. The builder copies
 * its options into the document without checking them. The other public functions are text
 * helpers: one cuts a process name out of a path, two recognise IP literals, and the domain
 * collector uses both of these to drop addresses that need no lookup. No state is kept between
 * calls, so their order is free.
 */
#include "tuq/tun.hpp"

#include "tuq/text.hpp"

namespace tuq {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An empty list gives []. Both callers test for that first and leave out the whole rule, so no
// rule is written with an empty match list.
Json text_array(const std::vector<std::string>& items) {
  Json arr = Json::array();
  for (const std::string& s : items) arr.push_back(s);
  return arr;
}

// Counts the 16-bit groups of one side of an IPv6 text ("" has none). A dotted IPv4 tail,
// worth two groups, is allowed only where `tail_allowed` says the text ends the address.
bool count_ipv6_groups(std::string_view part, bool tail_allowed, int& groups) {
  groups = 0;
  if (part.empty()) return true;
  while (true) {
    size_t colon = part.find(':');
    std::string_view piece = part.substr(0, colon);
    bool last = colon == std::string_view::npos;
    if (last && tail_allowed && piece.find('.') != std::string_view::npos) {
      if (!is_ipv4_text(piece)) return false;
      groups += 2;
      return true;
    }
    // The empty test refuses a stray colon: "1:" leaves "" for the second round, which the early
    // return above the loop no longer catches.
    if (piece.empty() || piece.size() > 4) return false;
    for (char c : piece) {
      if (!is_hex_digit(c)) return false;
    }
    ++groups;
    if (last) return true;
    part.remove_prefix(colon + 1);
  }
}

}  // namespace

// The sections refer to each other by tag: "remote" and "local" name DNS servers, "proxy" and
// "direct" name outbounds. A tag renamed in one place must be renamed wherever it is used.
Json build_tun_config(const TunOptions& options) {
  Json log = Json::object();
  log["level"] = "info";
  log["timestamp"] = true;
  if (options.log_path) log["output"] = *options.log_path;

  Json remote = Json::object();
  remote["type"] = "tcp";
  remote["tag"] = "remote";
  remote["server"] = "1.1.1.1";
  remote["detour"] = "proxy";
  Json local = Json::object();
  local["type"] = "local";
  local["tag"] = "local";
  Json dns_rules = Json::array();
  if (!options.direct_domains.empty()) {
    Json rule = Json::object();
    rule["domain"] = text_array(options.direct_domains);
    rule["server"] = "local";
    dns_rules.push_back(std::move(rule));
  }
  Json dns = Json::object();
  dns["servers"] = Json::array({std::move(remote), std::move(local)});
  dns["rules"] = std::move(dns_rules);
  dns["final"] = "remote";
  dns["strategy"] = "ipv4_only";

  Json address = Json::array({"172.19.0.1/30"});
  if (options.ipv6) address.push_back("fdfe:dcba:9876::1/126");
  Json tun = Json::object();
  tun["type"] = "tun";
  tun["tag"] = "tun-in";
  tun["interface_name"] = options.interface_name;
  tun["address"] = std::move(address);
  tun["mtu"] = 1500;
  tun["auto_route"] = true;
  tun["strict_route"] = options.strict_route;
  tun["stack"] = "mixed";

  Json socks = Json::object();
  socks["type"] = "socks";
  socks["tag"] = "proxy";
  socks["server"] = "127.0.0.1";
  socks["server_port"] = options.socks_port;
  socks["version"] = "5";
  Json direct = Json::object();
  direct["type"] = "direct";
  direct["tag"] = "direct";

  Json rules = Json::array();
  // The order of the pushes is the order of the rules. Sniffing goes first because the next rule
  // matches on the protocol that it detects.
  Json sniff = Json::object();
  sniff["action"] = "sniff";
  rules.push_back(std::move(sniff));
  Json hijack = Json::object();
  hijack["protocol"] = "dns";
  hijack["action"] = "hijack-dns";
  rules.push_back(std::move(hijack));
  // Placed after the DNS rule, so DNS queries of a bypassed process are still hijacked.
  if (!options.bypass_processes.empty()) {
    Json bypass = Json::object();
    bypass["process_name"] = text_array(options.bypass_processes);
    bypass["outbound"] = "direct";
    rules.push_back(std::move(bypass));
  }
  Json priv = Json::object();
  priv["ip_is_private"] = true;
  priv["outbound"] = "direct";
  rules.push_back(std::move(priv));
  Json route = Json::object();
  route["auto_detect_interface"] = true;
  route["default_domain_resolver"] = "local";
  route["rules"] = std::move(rules);
  route["final"] = "proxy";

  Json doc = Json::object();
  doc["log"] = std::move(log);
  doc["dns"] = std::move(dns);
  doc["inbounds"] = Json::array({std::move(tun)});
  doc["outbounds"] = Json::array({std::move(socks), std::move(direct)});
  doc["route"] = std::move(route);
  return doc;
}

// "C:\Tools\app.exe " gives "app.exe". A path that ends in a separator leaves nothing and gives
// nullopt, as does a name of 128 bytes or more.
std::optional<std::string> process_name_from_path(std::string_view path) {
  std::string_view p = trim(path);
  size_t sep = p.find_last_of("\\/");
  if (sep != std::string_view::npos) p.remove_prefix(sep + 1);
  p = trim(p);
  if (p.empty() || p.size() >= 128) return std::nullopt;
  if (p.find('"') != std::string_view::npos || p.find('\n') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(p);
}

bool is_ipv4_text(std::string_view text) {
  int parts = 0;
  while (true) {
    size_t dot = text.find('.');
    std::string_view num = text.substr(0, dot);
    // At most three digits get through, so value stays below 1000 and cannot overflow. The empty
    // test also refuses a trailing dot, as in "1.2.3.4.".
    if (num.empty() || num.size() > 3 || (num.size() > 1 && num[0] == '0')) return false;
    int value = 0;
    for (char c : num) {
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || ++parts > 4) return false;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool is_ipv6_text(std::string_view text) {
  size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    int groups = 0;
    return count_ipv6_groups(text, true, groups) && groups == 8;
  }
  // Searching from gap + 1 lets the matches overlap, so ":::" is refused too.
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  int head = 0;
  int tail = 0;
  if (!count_ipv6_groups(text.substr(0, gap), false, head)) return false;
  if (!count_ipv6_groups(text.substr(gap + 2), true, tail)) return false;
  // "::" stands for at least one group of zeros.
  return head + tail <= 7;
}

// Keeps the order of first appearance. Names are compared byte by byte, so two spellings that
// differ in case both stay.
std::vector<std::string> server_domains(
    std::span<const std::pair<std::string, uint16_t>> endpoints) {
  std::vector<std::string> out;
  for (const auto& [address, port] : endpoints) {
    (void)port;
    if (is_ipv4_text(address) || is_ipv6_text(address)) continue;
    bool seen = false;
    for (const std::string& s : out) {
      if (s == address) {
        seen = true;
        break;
      }
    }
    if (!seen) out.push_back(address);
  }
  return out;
}

}  // namespace tuq

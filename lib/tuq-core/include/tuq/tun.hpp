#pragma once
// Module tun: the sing-box configuration of the all-traffic mode and the two lists that the
// client hands to the TUN helper.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tuq/json.hpp"

namespace tuq {

struct TunOptions {
  std::string interface_name;
  std::vector<std::string> bypass_processes;
  std::vector<std::string> direct_domains;
  std::optional<std::string> log_path;
  uint16_t socks_port = 0;
  bool strict_route = false;
  bool ipv6 = false;
};

// The whole sing-box configuration; every text and list is copied unchanged.
Json build_tun_config(const TunOptions& options);

// The program file name of a path (after the last "\" or "/"), or nothing when it is empty,
// 128 bytes or longer, or holds a double quote or a line feed.
std::optional<std::string> process_name_from_path(std::string_view path);

// The distinct host names among the endpoints, in first-seen order; IP address texts are
// left out.
std::vector<std::string> server_domains(
    std::span<const std::pair<std::string, uint16_t>> endpoints);

// IPv4 dotted decimal without leading zeros; IPv6 in the RFC 4291 text form (no brackets,
// no zone).
bool is_ipv4_text(std::string_view text);
bool is_ipv6_text(std::string_view text);

}  // namespace tuq

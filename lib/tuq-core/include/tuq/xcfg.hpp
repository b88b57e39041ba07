#pragma once
// Module xcfg: a server's Xray configuration prepared for the local core, the one
// configuration that tests the latency of all servers, and Xray's traffic counters.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tuq/json.hpp"

namespace tuq {

// The two local ports of one Xray core.
struct CorePorts {
  uint16_t mixed = 0;    // first port of the local proxy inbounds
  uint16_t metrics = 0;  // Xray's metrics listener
};

inline constexpr std::string_view local_inbound_tag = "tuq-in";
inline constexpr std::string_view metrics_tag = "tuq-metrics";
inline constexpr std::string_view ping_block_tag = "tuq-ping-block";

struct NormalizedConfig {
  Json config;
  std::vector<std::string> proxy_tags;  // in outbound order, duplicates kept
};

struct PingConfig {
  Json config;
  std::vector<std::pair<size_t, uint16_t>> ports;  // (server position, local port)
};

struct OutboundTraffic {
  uint64_t uplink = 0;
  uint64_t downlink = 0;
  bool operator==(const OutboundTraffic&) const = default;
};

// Error texts. A port is never wrapped round past 65535: the call fails instead.
inline constexpr std::string_view xcfg_not_object = "config is not an object";
inline constexpr std::string_view xcfg_no_outbounds = "config has no outbounds";
inline constexpr std::string_view xcfg_local_ports_exhausted = "local ports pass 65535";
inline constexpr std::string_view xcfg_ping_ports_exhausted = "test ports pass 65535";

// The configuration rewritten for the local core (the input is not changed), or an error text.
std::variant<NormalizedConfig, std::string> normalize_xray_config(const Json& config,
                                                                  CorePorts ports);

// One configuration with an http inbound per usable server on ports base, base+1, ...;
// fails only when those ports would pass 65535.
std::variant<PingConfig, std::string> build_ping_config(std::span<const Json> configs,
                                                        uint16_t base_port);

// Sums of the "/stats/outbound" counters of the given tags; missing counters count as 0 and
// the sums stop at the largest 64-bit value instead of wrapping.
OutboundTraffic read_outbound_traffic(const Json& metrics, std::span<const std::string> tags);

std::vector<std::string> proxy_outbound_tags(const Json& config);

bool is_tun_inbound(const Json& inbound);

}  // namespace tuq

/*
 * Rewrites Xray JSON configs for use on the local machine and reads traffic counters back. One
 * path copies a single config, moves its inbounds onto loopback with assigned ports and switches
 * on outbound statistics and a metrics listener. A second merges many configs into one document in
 * which each usable config gets its own HTTP inbound, routed to its first proxy outbound. The last
 * step sums uplink and downlink for chosen outbound tags, for which the tags collected during
 * normalization are suitable input. No state is shared between calls, and the two builders return
 * a string in place of a result on failure.
 */
#include "tuq/xcfg.hpp"

#include <limits>
#include <unordered_set>

#include "tuq/sub.hpp"

namespace tuq {

namespace {

// Ports are counted in uint32_t, so stepping past this limit gives 65536, which can be tested,
// where a uint16_t would wrap to 0.
constexpr uint32_t max_port = 65535;

Json local_settings() { return Json{{"auth", "noauth"}, {"udp", true}}; }

// A missing key or a value of another type is simply no match. The is_string test has to come
// before get_ref, which throws on a type mismatch.
bool is_text(const Json& obj, std::string_view key, std::string_view value) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool is_local_protocol(const Json& inbound) {
  return is_text(inbound, "protocol", "http") || is_text(inbound, "protocol", "socks") ||
         is_text(inbound, "protocol", "mixed");
}

// Puts `prefix` in front of obj[a][b] when that value is a text.
void prefix_nested(Json& obj, const char* a, const char* b, const std::string& prefix) {
  // Any missing or wrongly typed step leaves obj untouched; operator[] would have created the
  // missing keys.
  auto outer = obj.find(a);
  if (outer == obj.end() || !outer->is_object()) return;
  auto inner = outer->find(b);
  if (inner == outer->end() || !inner->is_string()) return;
  *inner = prefix + inner->get_ref<const std::string&>();
}

uint64_t whole_count(const Json& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end()) return 0;
  // The unsigned case goes first because is_number_integer is also true for unsigned values, and
  // those above the int64_t range would turn negative in the branch below.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    return v > 0 ? static_cast<uint64_t>(v) : 0;
  }
  return 0;
}

// Subtracting from the maximum avoids the wrap that testing a + b would suffer. With a at max - 1,
// b = 1 gives max and b = 2 is held at max.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                       : a + b;
}

}  // namespace

bool is_tun_inbound(const Json& inbound) {
  return inbound.is_object() && is_text(inbound, "protocol", "tun");
}

// Tags come back in document order with repeats kept; a proxy outbound without a text tag is left
// out.
std::vector<std::string> proxy_outbound_tags(const Json& config) {
  std::vector<std::string> tags;
  if (!config.is_object()) return tags;
  auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return tags;
  for (const Json& ob : *outbounds) {
    if (!is_proxy_outbound(ob)) continue;
    auto tag = ob.find("tag");
    if (tag != ob.end() && tag->is_string()) tags.push_back(tag->get<std::string>());
  }
  return tags;
}

std::variant<NormalizedConfig, std::string> normalize_xray_config(const Json& config,
                                                                  CorePorts ports) {
  if (!config.is_object()) return std::string(xcfg_not_object);
  auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return std::string(xcfg_no_outbounds);

  // All edits go to this copy, so the caller's config stays as it was.
  Json out = config;
  json_remove(out, "remarks");
  json_remove(out, "meta");

  Json inbounds = Json::array();
  if (auto it = out.find("inbounds"); it != out.end() && it->is_array()) {
    for (Json& ib : *it) {
      // Moving leaves emptied values in the old array, which is harmless only because
      // out["inbounds"] is replaced as a whole further down.
      if (!is_tun_inbound(ib)) inbounds.push_back(std::move(ib));
    }
  }

  // Local inbounds are numbered upwards from ports.mixed. With 10808, a socks, an http and a
  // second socks inbound end up on 10808, 10809 and 10810; inbounds of other protocols keep their
  // own port.
  uint32_t next_port = ports.mixed;
  bool have_local = false;
  for (Json& ib : inbounds) {
    if (!ib.is_object()) continue;
    ib["listen"] = "127.0.0.1";
    if (!is_local_protocol(ib)) continue;
    // Just the first local inbound is turned into an open mixed one. It keeps its tag, so routing
    // rules that name it still match, and later ones keep their protocol and settings.
    if (!have_local) {
      ib["protocol"] = "mixed";
      ib["settings"] = local_settings();
      have_local = true;
    }
    // Tested before the port is used: starting at 65535, the first inbound still fits and the
    // second fails here.
    if (next_port > max_port) return std::string(xcfg_local_ports_exhausted);
    ib["port"] = next_port++;
  }
  // No port has been handed out in this case, so ports.mixed is still free for the added inbound.
  if (!have_local) {
    Json local = Json::object();
    local["tag"] = local_inbound_tag;
    local["listen"] = "127.0.0.1";
    local["port"] = ports.mixed;
    local["protocol"] = "mixed";
    local["settings"] = local_settings();
    local["sniffing"] = Json{{"enabled", true},
                             {"routeOnly", false},
                             {"destOverride", Json::array({"http", "tls", "quic"})}};
    inbounds.insert(inbounds.begin(), std::move(local));
  }
  out["inbounds"] = std::move(inbounds);

  if (!out.contains("stats")) out["stats"] = Json::object();
  if (!out.contains("policy")) out["policy"] = Json::object();
  // A policy or system value that is not an object is left alone and the counters are not switched
  // on.
  if (Json& policy = out["policy"]; policy.is_object()) {
    if (!policy.contains("system")) policy["system"] = Json::object();
    if (Json& system = policy["system"]; system.is_object()) {
      system["statsOutboundUplink"] = true;
      system["statsOutboundDownlink"] = true;
    }
  }

  Json metrics = Json::object();
  metrics["tag"] = metrics_tag;
  metrics["listen"] = "127.0.0.1:" + std::to_string(ports.metrics);
  out["metrics"] = std::move(metrics);

  NormalizedConfig result;
  // Tags must be read before out is moved into the result.
  result.proxy_tags = proxy_outbound_tags(out);
  result.config = std::move(out);
  return result;
}

// Each entry in result.ports pairs an index into configs with its port. Skipped configs use no
// port but keep their index: with base 20000 and config 1 skipped, the pairs are (0, 20000) and
// (2, 20001).
std::variant<PingConfig, std::string> build_ping_config(std::span<const Json> configs,
                                                        uint16_t base_port) {
  Json inbounds = Json::array();
  Json outbounds = Json::array();
  Json rules = Json::array();
  PingConfig result;
  uint32_t next_port = base_port;

  for (size_t i = 0; i < configs.size(); ++i) {
    const Json& cfg = configs[i];
    if (!cfg.is_object() || is_placeholder_config(cfg)) continue;
    auto obs = cfg.find("outbounds");
    if (obs == cfg.end() || !obs->is_array() || obs->empty()) continue;

    const Json* first_proxy = nullptr;
    for (const Json& ob : *obs) {
      if (is_proxy_outbound(ob)) {
        first_proxy = &ob;
        break;
      }
    }
    if (first_proxy == nullptr) continue;
    auto tag = first_proxy->find("tag");
    // A config whose first proxy has no text tag is skipped whole, even if a later proxy has one.
    if (tag == first_proxy->end() || !tag->is_string()) continue;

    if (next_port > max_port) return std::string(xcfg_ping_ports_exhausted);
    const std::string index = std::to_string(i);
    // Prefixes keep equal tags from different configs apart: "proxy" becomes "s0.proxy" and
    // "s2.proxy".
    const std::string prefix = "s" + index + ".";
    const std::string inbound_tag = "in" + index;

    // Outbounds other than the first proxy are copied too, since it may chain through them by tag;
    // those references get the same prefix below.
    for (const Json& ob : *obs) {
      if (!ob.is_object() || !ob.contains("tag")) continue;
      if (is_text(ob, "protocol", "dns") || is_text(ob, "protocol", "loopback")) continue;
      Json copy = ob;
      if (Json& t = copy["tag"]; t.is_string()) t = prefix + t.get_ref<const std::string&>();
      prefix_nested(copy, "proxySettings", "tag", prefix);
      if (auto ss = copy.find("streamSettings"); ss != copy.end() && ss->is_object()) {
        prefix_nested(*ss, "sockopt", "dialerProxy", prefix);
      }
      outbounds.push_back(std::move(copy));
    }

    Json inbound = Json::object();
    inbound["tag"] = inbound_tag;
    inbound["listen"] = "127.0.0.1";
    inbound["port"] = next_port;
    inbound["protocol"] = "http";
    inbound["settings"] = Json::object();
    inbounds.push_back(std::move(inbound));

    Json rule = Json::object();
    rule["type"] = "field";
    rule["inboundTag"] = Json::array({inbound_tag});
    rule["outboundTag"] = prefix + tag->get_ref<const std::string&>();
    rules.push_back(std::move(rule));

    result.ports.emplace_back(i, static_cast<uint16_t>(next_port));
    ++next_port;
  }

  // This catch-all rule has to stay last: Xray takes the first matching rule, so placed earlier it
  // would swallow the ping traffic.
  Json block = Json::object();
  block["tag"] = ping_block_tag;
  block["protocol"] = "blackhole";
  outbounds.push_back(std::move(block));
  Json block_rule = Json::object();
  block_rule["type"] = "field";
  block_rule["network"] = "tcp,udp";
  block_rule["outboundTag"] = ping_block_tag;
  rules.push_back(std::move(block_rule));

  Json doc = Json::object();
  doc["log"] = Json{{"loglevel", "error"}};
  doc["inbounds"] = std::move(inbounds);
  doc["outbounds"] = std::move(outbounds);
  Json routing = Json::object();
  routing["domainStrategy"] = "AsIs";
  routing["rules"] = std::move(rules);
  doc["routing"] = std::move(routing);
  result.config = std::move(doc);
  return result;
}

OutboundTraffic read_outbound_traffic(const Json& metrics, std::span<const std::string> tags) {
  OutboundTraffic sum;
  if (tags.empty()) return sum;
  const Json* outbound = json_pointer(metrics, "/stats/outbound");
  if (outbound == nullptr || !outbound->is_object()) return sum;
  // The views point into tags, which outlives this call. Being a set, it counts a repeated tag
  // once.
  std::unordered_set<std::string_view> wanted(tags.begin(), tags.end());
  for (const auto& [key, entry] : outbound->items()) {
    if (!entry.is_object() || !wanted.contains(key)) continue;
    sum.uplink = add_saturating(sum.uplink, whole_count(entry, "uplink"));
    sum.downlink = add_saturating(sum.downlink, whole_count(entry, "downlink"));
  }
  return sum;
}

}  // namespace tuq

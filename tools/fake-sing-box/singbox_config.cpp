/*
 * Checks a parsed sing-box configuration against fixed lists of allowed fields and returns either
 * the few settings the program uses or one error text that names the place. A single Checker walks
 * the document from root() down, and its methods return false as soon as something is wrong, which
 * ends the walk. Tags of DNS servers and outbounds are gathered on the way, and references to them
 * are looked up only after both sets are full. Field types are checked before values are read,
 * because reading a JSON value as the wrong type throws.
 */
#include "singbox_config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <set>

namespace tuq::fakesingbox {
namespace {

// Port is a UInt of at most 65535, and 0 passes. StringList takes a bare string or an array of
// strings. Any turns the type check off, so code that reads such a field must test its type
// itself.
enum class Type { Bool, String, UInt, Port, StringList, Object, Array, Any };

struct Field {
  const char* name;
  Type type;
};

// Wording for error messages only. Whatever matches none of the tests is reported as null.
const char* json_type_name(const Json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// A non-negative whole number, however the JSON value holds it.
bool is_whole(const Json& v) {
  // The parser stores non-negative integers as unsigned, while code may store them as signed, so
  // both forms are accepted. A number with a fraction part such as 1.0 is held as floating point
  // and fails.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

// True for an IPv4 or IPv6 address, a slash and a prefix length. The length may go up to 32 for
// IPv4 and 128 for IPv6, so /33 passes only with an IPv6 address. Host bits are not looked at.
bool is_prefix(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  std::string ip = text.substr(0, slash), bits = text.substr(slash + 1);
  // Large enough for an IPv6 address. The bytes are thrown away, as only the success of inet_pton
  // matters.
  unsigned char buf[16];
  int max = 0;
  if (::inet_pton(AF_INET, ip.c_str(), buf) == 1)
    max = 32;
  else if (::inet_pton(AF_INET6, ip.c_str(), buf) == 1)
    max = 128;
  else
    return false;
  int v = -1;
  // from_chars stops at the first character that is no digit, so the end pointer must reach the
  // end of the text: "24x" or a second slash fails. It does accept a minus sign, which is why v >=
  // 0 is tested too.
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), v);
  return !bits.empty() && ec == std::errc() && p == bits.data() + bits.size() && v >= 0 && v <= max;
}

// Fields every dialing outbound (and a DNS server with a detour) accepts.
constexpr std::initializer_list<Field> dial_fields = {{"detour", Type::String},
                                                      {"bind_interface", Type::String},
                                                      {"inet4_bind_address", Type::String},
                                                      {"inet6_bind_address", Type::String},
                                                      {"routing_mark", Type::Any},
                                                      {"reuse_addr", Type::Bool},
                                                      {"connect_timeout", Type::String},
                                                      {"tcp_fast_open", Type::Bool},
                                                      {"tcp_multi_path", Type::Bool},
                                                      {"udp_fragment", Type::Bool},
                                                      {"domain_resolver", Type::Any},
                                                      {"network_strategy", Type::String},
                                                      {"network_type", Type::StringList},
                                                      {"fallback_network_type", Type::StringList},
                                                      {"fallback_delay", Type::String},
                                                      {"domain_strategy", Type::String}};

// Holds the state of one walk. The tags and settings pile up and are never cleared, so each
// document needs a new Checker.
struct Checker {
  // Empty until the first failure.
  std::string error;
  SingBoxConfig cfg;
  // Filled by outbound() and read by known_outbound(), so all outbounds must be visited before any
  // reference is looked up.
  std::set<std::string> outbound_tags;
  // Filled by dns_server() and read by known_dns(), under the same rule of order.
  std::set<std::string> dns_tags;

  // Always returns false, so a caller can record the message and leave in one statement. Only the
  // first message is kept, so a later failure cannot hide the cause.
  bool fail(const std::string& path, const std::string& message) {
    if (error.empty()) error = path + ": " + message;
    return false;
  }

  // Compares one value with one type. The expected name in `want` is used only when the check
  // fails, and for Any that cannot happen.
  bool typed(const Json& v, Type t, const std::string& path) {
    bool ok = true;
    const char* want = "";
    switch (t) {
      case Type::Bool:
        ok = v.is_boolean();
        want = "bool";
        break;
      case Type::String:
        ok = v.is_string();
        want = "string";
        break;
      case Type::UInt:
        ok = is_whole(v);
        want = "uint";
        break;
      case Type::Port:
        // is_whole() has to come first, since a negative number read as uint64_t would turn into a
        // huge one.
        ok = is_whole(v) && v.get<uint64_t>() <= 65535;
        want = "uint16";
        break;
      case Type::StringList:
        // An empty array passes, because all_of is true when there is nothing to test.
        ok = v.is_string() || (v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) {
                                 return e.is_string();
                               }));
        want = "string or []string";
        break;
      case Type::Object:
        ok = v.is_object();
        want = "object";
        break;
      case Type::Array:
        ok = v.is_array();
        want = "array";
        break;
      case Type::Any:
        break;
    }
    if (ok) return true;
    return fail(path, std::string("json: cannot unmarshal ") + json_type_name(v) + " into " + want);
  }

  // Every key must be one of the listed ones (or of `more`), with the listed type.
  bool fields(const Json& obj, const std::string& path, std::initializer_list<Field> list,
              std::initializer_list<Field> more = {}) {
    if (!obj.is_object())
      return fail(path,
                  "json: cannot unmarshal " + std::string(json_type_name(obj)) + " into object");
    // The walk goes over the keys that are present, so a listed field that is missing is no error
    // here. Callers test for required fields themselves.
    for (const auto& [key, value] : obj.items()) {
      const Field* found = nullptr;
      for (const auto& f : list)
        if (key == f.name) found = &f;
      for (const auto& f : more)
        if (key == f.name) found = &f;
      // Names are matched exactly, so a misspelt or differently cased key is refused rather than
      // ignored.
      if (!found) return fail(path, "json: unknown field \"" + key + "\"");
      if (!typed(value, found->type, path + "." + key)) return false;
    }
    return true;
  }

  // Turns both forms of StringList into a vector, so "a" and ["a"] give the same result. The value
  // must have passed typed() as StringList, or get() throws.
  std::vector<std::string> list(const Json& v) {
    if (v.is_string()) return {v.get<std::string>()};
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.get<std::string>());
    return out;
  }

  // A missing key is fine. Call this only after fields() has accepted the key as a String, because
  // get_ref throws on any other type.
  bool one_of(const Json& obj, const char* key, std::initializer_list<const char*> values,
              const std::string& path) {
    if (!obj.contains(key)) return true;
    const std::string& v = obj[key].get_ref<const std::string&>();
    for (const char* allowed : values)
      if (v == allowed) return true;
    return fail(path + "." + key, "unknown value \"" + v + "\"");
  }

  bool log(const Json& j) {
    if (!fields(j, "log",
                {{"disabled", Type::Bool},
                 {"level", Type::String},
                 {"output", Type::String},
                 {"timestamp", Type::Bool}}))
      return false;
    if (!one_of(j, "level", {"trace", "debug", "info", "warn", "error", "fatal", "panic"}, "log"))
      return false;
    // A missing flag counts as false. The comparison with true is between JSON values, so it needs
    // no conversion.
    cfg.log_disabled = j.value("disabled", Json(false)) == true;
    cfg.timestamp = j.value("timestamp", Json(false)) == true;
    if (j.contains("level")) cfg.log_level = j["level"].get<std::string>();
    // Set only when the key is present, so the caller can tell a configuration without an output
    // from one that names a file.
    if (j.contains("output")) cfg.log_output = j["output"].get<std::string>();
    return true;
  }

  // Checks the fields of direct, socks, block and dns outbounds in full. Other known types are
  // accepted by name, with only their tag checked, so a wrong field in a vless outbound goes
  // unnoticed.
  bool outbound(const Json& j, const std::string& path) {
    if (!j.is_object()) return fail(path, "json: cannot unmarshal into object");
    // The type decides which field list applies, so it has to be tested by hand before fields()
    // can run.
    if (!j.contains("type") || !j["type"].is_string()) return fail(path, "missing outbound type");
    const std::string type = j["type"].get<std::string>();
    bool ok = true;
    if (type == "direct") {
      ok = fields(j, path,
                  {{"type", Type::String},
                   {"tag", Type::String},
                   {"override_address", Type::String},
                   {"override_port", Type::Port}},
                  dial_fields);
    } else if (type == "socks") {
      ok = fields(j, path,
                  {{"type", Type::String},
                   {"tag", Type::String},
                   {"server", Type::String},
                   {"server_port", Type::Port},
                   {"version", Type::String},
                   {"username", Type::String},
                   {"password", Type::String},
                   {"network", Type::String},
                   {"udp_over_tcp", Type::Any}},
                  dial_fields) &&
           one_of(j, "version", {"4", "4a", "5"}, path) &&
           one_of(j, "network", {"tcp", "udp"}, path);
      // The `ok` guard matters: if fields() has failed, "server" may not be a string, and get_ref
      // would throw.
      if (ok && (!j.contains("server") || j["server"].get_ref<const std::string&>().empty()))
        ok = fail(path, "missing server address");
      // The Port type lets 0 through, so a port that is present but zero is caught here.
      if (ok && (!j.contains("server_port") || j["server_port"] == 0))
        ok = fail(path, "missing server port");
    } else if (type == "block" || type == "dns") {
      // The dial fields are left out, so a "detour" on a block or dns outbound is an unknown
      // field.
      ok = fields(j, path, {{"type", Type::String}, {"tag", Type::String}});
    } else {
      static const std::set<std::string> others = {
          "http",     "shadowsocks", "vmess",    "trojan",    "naive",
          "hysteria", "shadowtls",   "tuic",     "hysteria2", "vless",
          "tor",      "ssh",         "selector", "urltest",   "anytls"};
      if (!others.count(type)) return fail(path + ".type", "unknown outbound type: " + type);
    }
    if (!ok) return false;
    // Types taken from the name list never went through fields(), so their tag may still be of any
    // type. Without this test the get() below would throw.
    if (j.contains("tag") && !j["tag"].is_string()) return fail(path + ".tag", "not a string");
    std::string tag = j.value("tag", Json("")).get<std::string>();
    // insert() reports false in `second` when the tag is already there. Empty or missing tags are
    // not stored, so several untagged outbounds may stand side by side, but nothing can refer to
    // them.
    if (!tag.empty() && !outbound_tags.insert(tag).second)
      return fail(path + ".tag", "duplicate outbound/endpoint tag: " + tag);
    return true;
  }

  bool tun(const Json& j, const std::string& path) {
    static const std::initializer_list<Field> tun_fields = {
        {"type", Type::String},
        {"tag", Type::String},
        {"interface_name", Type::String},
        {"address", Type::StringList},
        {"mtu", Type::UInt},
        {"auto_route", Type::Bool},
        {"strict_route", Type::Bool},
        {"stack", Type::String},
        {"route_address", Type::StringList},
        {"route_exclude_address", Type::StringList},
        {"iproute2_table_index", Type::UInt},
        {"iproute2_rule_index", Type::UInt},
        {"auto_redirect", Type::Bool},
        {"endpoint_independent_nat", Type::Bool},
        {"udp_timeout", Type::String},
        {"include_interface", Type::StringList},
        {"exclude_interface", Type::StringList},
        {"include_uid", Type::Any},
        {"exclude_uid", Type::Any},
        {"include_package", Type::StringList},
        {"exclude_package", Type::StringList},
        {"platform", Type::Object}};
    if (!fields(j, path, tun_fields)) return false;
    if (!one_of(j, "stack", {"system", "gvisor", "mixed"}, path)) return false;
    // Filled field by field and added to cfg only at the end, so an inbound that fails halfway
    // leaves no entry.
    TunInbound t;
    t.tag = j.value("tag", Json("")).get<std::string>();
    t.interface_name = j.value("interface_name", Json("")).get<std::string>();
    if (j.contains("address")) {
      // A single string becomes a list of one, so its error path ends in address[0] even though
      // the document has no array there.
      t.address = list(j["address"]);
      for (size_t i = 0; i < t.address.size(); ++i)
        if (!is_prefix(t.address[i]))
          return fail(path + ".address[" + std::to_string(i) + "]",
                      "invalid prefix \"" + t.address[i] + "\"");
    }
    // UInt admits 0, so it is ruled out here. A missing mtu is accepted.
    if (j.contains("mtu") && j["mtu"] == 0) return fail(path + ".mtu", "mtu must be positive");
    cfg.tuns.push_back(std::move(t));
    return true;
  }

  // Looks at the type before any other field, so an inbound of another kind is refused for its
  // type and not for some field that tun does not know.
  bool inbound(const Json& j, const std::string& path) {
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
      return fail(path, "missing inbound type");
    const std::string type = j["type"].get<std::string>();
    if (type != "tun") return fail(path + ".type", "fake-sing-box runs only tun inbounds");
    return tun(j, path);
  }

  bool dns_server(const Json& j, const std::string& path) {
    if (!j.is_object()) return fail(path, "json: cannot unmarshal into object");
    // Tested ahead of fields(), so an entry in the legacy form gets this message instead of an
    // unknown field "address".
    if (!j.contains("type"))
      return fail(path, "missing type (the legacy \"address\" form is not supported)");
    if (!fields(j, path,
                {{"type", Type::String},
                 {"tag", Type::String},
                 {"server", Type::String},
                 {"server_port", Type::Port},
                 {"path", Type::String},
                 {"headers", Type::Object},
                 {"tls", Type::Object},
                 {"prefer_go", Type::Bool},
                 {"predefined", Type::Object},
                 {"interface", Type::String},
                 {"inet4_range", Type::String},
                 {"inet6_range", Type::String}},
                dial_fields))
      return false;
    if (!one_of(j, "type",
                {"local", "hosts", "tcp", "udp", "tls", "quic", "https", "h3", "dhcp", "fakeip",
                 "tailscale", "resolved"},
                path))
      return false;
    const std::string type = j["type"].get<std::string>();
    // These types talk to a named server and need "server". The others, such as local or fakeip,
    // pass without it.
    bool remote = type == "tcp" || type == "udp" || type == "tls" || type == "quic" ||
                  type == "https" || type == "h3";
    if (remote && !j.contains("server")) return fail(path, "missing server");
    std::string tag = j.value("tag", Json("")).get<std::string>();
    // DNS tags have their own set, so a DNS server and an outbound may share a tag.
    if (!tag.empty() && !dns_tags.insert(tag).second)
      return fail(path + ".tag", "duplicate dns server tag: " + tag);
    return true;
  }

  // A missing key is fine, since whether it is required is the caller's matter. The value must
  // already be checked as a String, because get_ref throws otherwise.
  bool known_outbound(const Json& j, const char* key, const std::string& path) {
    if (!j.contains(key)) return true;
    const std::string& tag = j[key].get_ref<const std::string&>();
    if (outbound_tags.count(tag)) return true;
    return fail(path + "." + key, "outbound not found: " + tag);
  }

  // Accepts a plain tag or an object with the tag under "server", the two forms that
  // default_domain_resolver may take.
  bool known_dns(const Json& j, const char* key, const std::string& path) {
    if (!j.contains(key)) return true;
    const Json& v = j[key];
    // The two branches differ in kind, so the result is a temporary copy. Binding it to a const
    // reference keeps it alive to the end of the function, and `tag` below points into it.
    const Json& name = v.is_object() ? v.value("server", Json("")) : v;
    // default_domain_resolver is listed as Any, so a number or an array can get this far and must
    // be stopped before get_ref.
    if (!name.is_string()) return fail(path + "." + key, "bad DNS server reference");
    const std::string& tag = name.get_ref<const std::string&>();
    if (dns_tags.count(tag)) return true;
    return fail(path + "." + key, "DNS server not found: " + tag);
  }

  // First of two passes over the DNS section: it checks the servers and gathers their tags. Rules
  // are only known to be an array at this point, and dns_references() looks inside them.
  bool dns(const Json& j) {
    if (!fields(j, "dns",
                {{"servers", Type::Array},
                 {"rules", Type::Array},
                 {"final", Type::String},
                 {"strategy", Type::String},
                 {"disable_cache", Type::Bool},
                 {"disable_expire", Type::Bool},
                 {"independent_cache", Type::Bool},
                 {"cache_capacity", Type::UInt},
                 {"reverse_mapping", Type::Bool},
                 {"client_subnet", Type::String}}))
      return false;
    if (!one_of(j, "strategy", {"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"}, "dns"))
      return false;
    if (j.contains("servers"))
      for (size_t i = 0; i < j["servers"].size(); ++i)
        if (!dns_server(j["servers"][i], "dns.servers[" + std::to_string(i) + "]")) return false;
    // Detours are checked once the outbounds are known.
    return true;
  }

  // Second pass, valid only once dns() and every outbound() call have filled the tag sets.
  bool dns_references(const Json& j) {
    if (j.contains("servers"))
      for (size_t i = 0; i < j["servers"].size(); ++i)
        if (!known_outbound(j["servers"][i], "detour", "dns.servers[" + std::to_string(i) + "]"))
          return false;
    if (j.contains("rules"))
      for (size_t i = 0; i < j["rules"].size(); ++i) {
        std::string path = "dns.rules[" + std::to_string(i) + "]";
        const Json& r = j["rules"][i];
        if (!fields(r, path,
                    {{"domain", Type::StringList},
                     {"domain_suffix", Type::StringList},
                     {"domain_keyword", Type::StringList},
                     {"domain_regex", Type::StringList},
                     {"query_type", Type::Any},
                     {"inbound", Type::StringList},
                     {"outbound", Type::StringList},
                     {"rule_set", Type::StringList},
                     {"ip_cidr", Type::StringList},
                     {"invert", Type::Bool},
                     {"action", Type::String},
                     {"server", Type::String},
                     {"strategy", Type::String},
                     {"disable_cache", Type::Bool},
                     {"rewrite_ttl", Type::UInt},
                     {"client_subnet", Type::String}}))
          return false;
        if (!one_of(r, "action", {"route", "route-options", "reject", "predefined"}, path))
          return false;
        // A rule without an action is a route rule, so one that lists only a domain still needs a
        // server.
        bool route = r.value("action", Json("route")) == "route";
        if (route && !r.contains("server")) return fail(path, "missing server");
        // Applies to every action: a reject rule may leave out "server", but if it names one, that
        // server must exist.
        if (!known_dns(r, "server", path)) return false;
      }
    return known_dns(j, "final", "dns");
  }

  bool route_rule(const Json& r, const std::string& path) {
    if (!fields(r, path,
                {{"action", Type::String},
                 {"outbound", Type::String},
                 {"inbound", Type::StringList},
                 {"ip_version", Type::UInt},
                 {"network", Type::StringList},
                 {"auth_user", Type::StringList},
                 {"protocol", Type::StringList},
                 {"domain", Type::StringList},
                 {"domain_suffix", Type::StringList},
                 {"domain_keyword", Type::StringList},
                 {"domain_regex", Type::StringList},
                 {"source_ip_cidr", Type::StringList},
                 {"ip_cidr", Type::StringList},
                 {"ip_is_private", Type::Bool},
                 {"source_ip_is_private", Type::Bool},
                 {"source_port", Type::Any},
                 {"port", Type::Any},
                 {"port_range", Type::StringList},
                 {"process_name", Type::StringList},
                 {"process_path", Type::StringList},
                 {"process_path_regex", Type::StringList},
                 {"package_name", Type::StringList},
                 {"user", Type::StringList},
                 {"user_id", Type::Any},
                 {"rule_set", Type::StringList},
                 {"invert", Type::Bool},
                 {"sniffer", Type::StringList},
                 {"timeout", Type::String},
                 {"server", Type::String},
                 {"strategy", Type::String},
                 {"method", Type::String},
                 {"override_address", Type::String},
                 {"override_port", Type::Port}}))
      return false;
    if (!one_of(r, "action", {"route", "route-options", "reject", "hijack-dns", "sniff", "resolve"},
                path))
      return false;
    // As with DNS rules, a missing action means route, which makes "outbound" required.
    bool route = r.value("action", Json("route")) == "route";
    if (route && !r.contains("outbound")) return fail(path, "missing outbound");
    // Runs before the test below, so a reject rule with an unknown outbound is reported as not
    // found, and one with a known outbound as not allowed.
    if (!known_outbound(r, "outbound", path)) return false;
    // `route` can be false only when "action" is present, so reading r["action"] is valid here. On
    // a const object, operator[] must not be used with a missing key.
    if (!route && r.contains("outbound"))
      return fail(path + ".outbound", "not allowed with action " + r["action"].dump());
    return true;
  }

  // Must run after dns() and all outbounds, since both the rules and the two defaults refer to
  // tags. Entries of "rule_set" are not examined beyond the array itself.
  bool route(const Json& j) {
    if (!fields(j, "route",
                {{"rules", Type::Array},
                 {"rule_set", Type::Array},
                 {"final", Type::String},
                 {"auto_detect_interface", Type::Bool},
                 {"override_android_vpn", Type::Bool},
                 {"default_interface", Type::String},
                 {"default_mark", Type::Any},
                 {"default_domain_resolver", Type::Any},
                 {"find_process", Type::Bool},
                 {"default_network_strategy", Type::String}}))
      return false;
    if (j.contains("rules"))
      for (size_t i = 0; i < j["rules"].size(); ++i)
        if (!route_rule(j["rules"][i], "route.rules[" + std::to_string(i) + "]")) return false;
    return known_outbound(j, "final", "route") && known_dns(j, "default_domain_resolver", "route");
  }

  // The order of the steps is what makes references work. A DNS server's "detour" may name an
  // outbound, and the outbounds are read later, so DNS is visited twice: servers first, references
  // after the outbounds. Route comes last because it refers to both. The sections ntp,
  // certificate, endpoints and experimental are checked only for being an object or an array.
  bool root(const Json& doc) {
    if (!fields(doc, "config",
                {{"log", Type::Object},
                 {"dns", Type::Object},
                 {"ntp", Type::Object},
                 {"certificate", Type::Object},
                 {"endpoints", Type::Array},
                 {"inbounds", Type::Array},
                 {"outbounds", Type::Array},
                 {"route", Type::Object},
                 {"experimental", Type::Object}}))
      return false;
    // No section is required, so an empty object passes and gives the default settings.
    if (doc.contains("log") && !log(doc["log"])) return false;
    if (doc.contains("dns") && !dns(doc["dns"])) return false;
    if (doc.contains("inbounds"))
      for (size_t i = 0; i < doc["inbounds"].size(); ++i)
        if (!inbound(doc["inbounds"][i], "inbounds[" + std::to_string(i) + "]")) return false;
    if (doc.contains("outbounds"))
      for (size_t i = 0; i < doc["outbounds"].size(); ++i)
        if (!outbound(doc["outbounds"][i], "outbounds[" + std::to_string(i) + "]")) return false;
    if (doc.contains("dns") && !dns_references(doc["dns"])) return false;
    if (doc.contains("route") && !route(doc["route"])) return false;
    return true;
  }
};

}  // namespace

// The order of the alternatives is part of the contract: main() tests for index 1 to find the
// error and reads the settings from index 0.
std::variant<SingBoxConfig, std::string> check_config(const Json& doc) {
  Checker c;
  if (!c.root(doc)) return c.error;
  // cfg is a member and not a local variable, so without std::move it would be copied into the
  // variant.
  return std::move(c.cfg);
}

}  // namespace tuq::fakesingbox

/*
 * Turns a parsed JSON document into a Config, or into the text of the first error met, and then
 * answers routing questions about that Config. load_config runs a Loader whose section methods
 * fill one shared Config; outbounds must be read before routing, and balancers before rules,
 * because rules store positions in those lists instead of tags. route then tries the rules in
 * order against an inbound tag and a destination, follows loopback outbounds back into the rules,
 * and returns the chosen outbound's index. Conditions that cannot be evaluated here still load,
 * but are marked so that they never match.
 */
#include "xray_config.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

#include "tuq/text.hpp"

namespace tuq::fakexray {
namespace {

using Error = std::string;

// Wider than what inbound() can serve: "vless" passes this check and is refused later with a
// different message, while a misspelt name fails here as an unknown config id.
const std::set<std::string, std::less<>> known_inbounds = {
    "dokodemo-door", "tunnel", "http",  "mixed",     "socks", "shadowsocks",
    "trojan",        "vless",  "vmess", "wireguard", "tun",   "hysteria"};
// Each of these loads. Only "blackhole", "dns" and "loopback" are given a kind of their own in
// outbound(); the others keep the default kind of Outbound.
const std::set<std::string, std::less<>> known_outbounds = {
    "blackhole", "dns",    "freedom", "http",  "loopback",  "shadowsocks",
    "socks",     "trojan", "vless",   "vmess", "wireguard", "hysteria"};

// Xray's own list behind "geoip:private".
constexpr const char* private_nets[] = {"0.0.0.0/8",          "10.0.0.0/8",     "100.64.0.0/10",
                                        "127.0.0.0/8",        "169.254.0.0/16", "172.16.0.0/12",
                                        "192.0.0.0/24",       "192.0.2.0/24",   "192.88.99.0/24",
                                        "192.168.0.0/16",     "198.18.0.0/15",  "198.51.100.0/24",
                                        "203.0.113.0/24",     "224.0.0.0/4",    "240.0.0.0/4",
                                        "255.255.255.255/32", "::/128",         "::1/128",
                                        "fc00::/7",           "fe80::/10",      "ff00::/8"};

// stat follows symbolic links, so a link to a regular file counts and a directory does not. Read
// permission on the file itself is not tested.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty dir gives the bare name, which the system then looks up relative to the working
// directory.
std::string join_path(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

// The whole text must be decimal digits, so "80x", "+80" and " 80" fail. The limit of five
// characters fits "65535" and keeps the value far from overflow, but also refuses "000080". Zero
// is accepted; callers that need a real port check for it themselves.
std::optional<uint16_t> parse_u16(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<IpNet> parse_cidr(std::string_view text) {
  auto slash = text.find('/');
  auto ip = parse_ip(text.substr(0, slash));
  if (!ip) return std::nullopt;
  int max = ip->v4 ? 32 : 128;
  ip->prefix = max;
  if (slash != std::string_view::npos) {
    auto rest = text.substr(slash + 1);
    int v = -1;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // from_chars reads a minus sign into an int, so "/-1" parses and has to be caught by the range
    // test. Comparing p with the end refuses trailing text such as "/8x".
    if (rest.empty() || ec != std::errc() || p != rest.data() + rest.size() || v < 0 || v > max)
      return std::nullopt;
    ip->prefix = v;
  }
  return ip;
}

bool net_contains(const IpNet& net, const IpNet& ip) {
  if (net.v4 != ip.v4) return false;
  int full = net.prefix / 8, rest = net.prefix % 8;
  if (std::memcmp(net.bytes.data(), ip.bytes.data(), full) != 0) return false;
  // Must come before the masked compare: for a /128 net, full is 16, one past the last address
  // byte.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (net.bytes[full] & mask) == (ip.bytes[full] & mask);
}

// A JSON value that Xray reads as a list of strings: an array of texts or one text.
std::optional<std::vector<std::string>> string_list(const Json& v) {
  std::vector<std::string> out;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
    return out;
  }
  if (!v.is_array()) return std::nullopt;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// nlohmann::json stores parsed non-negative integers as unsigned, but a value built from a C++ int
// is signed, so both forms are accepted. Negative numbers and floats such as 80.0 are not whole.
bool is_whole(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

// Takes 443 or "443". Zero is refused in both forms, unlike in port_list, because the result is
// used as a port to listen on or forward to.
std::optional<uint16_t> json_port(const Json& v) {
  if (is_whole(v)) {
    auto n = v.get<uint64_t>();
    if (n == 0 || n > 65535) return std::nullopt;
    return static_cast<uint16_t>(n);
  }
  if (v.is_string()) {
    auto p = parse_u16(v.get<std::string>());
    if (!p || *p == 0) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

// A number gives one single-port range. Text is split at commas, so "80, 443,1000-2000" becomes
// {80,80}, {443,443}, {1000,2000}. One bad item makes the entire list fail, and 0 is allowed as a
// bound.
std::optional<std::vector<PortRange>> port_list(const Json& v) {
  std::vector<PortRange> out;
  if (is_whole(v)) {
    auto n = v.get<uint64_t>();
    if (n > 65535) return std::nullopt;
    out.push_back({static_cast<uint16_t>(n), static_cast<uint16_t>(n)});
    return out;
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_ref<const std::string&>();
  size_t start = 0;
  // With <= a trailing comma still yields a last, empty item: for "80," start becomes 3, equal to
  // the size, and the empty item is refused. An empty string fails the same way.
  while (start <= s.size()) {
    auto comma = s.find(',', start);
    auto item = trim(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    auto dash = item.find('-');
    auto lo = parse_u16(trim(item.substr(0, dash)));
    // Without a dash the item is a range of one port. "5-" and "-5" leave one side empty, which
    // parse_u16 refuses.
    auto hi = dash == std::string_view::npos ? lo : parse_u16(trim(item.substr(dash + 1)));
    if (!lo || !hi || *lo > *hi) return std::nullopt;
    out.push_back({*lo, *hi});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Each section method returns nullopt on success or the error text on failure, and the first error
// ends the load. cfg may be half filled at that point, so it is usable only after load() succeeds.
// asset_dir is a reference and must outlive the Loader.
struct Loader {
  const std::string& asset_dir;
  Config cfg;

  // Checks only that the data file is there; its contents are not read.
  std::optional<Error> need_asset(std::string_view file) {
    if (!file_exists(join_path(asset_dir, file)))
      return "failed to open file: " + join_path(asset_dir, file) + " (set XRAY_LOCATION_ASSET)";
    return std::nullopt;
  }

  // Fills a local Inbound and appends it only after every check has passed, so a refused entry
  // leaves cfg.inbounds unchanged.
  std::optional<Error> inbound(const Json& j) {
    // This test has to come first, since value() throws on anything but an object.
    if (!j.is_object()) return "inbound is not an object";
    auto proto = json_string(j.value("protocol", Json()));
    if (!proto) return "inbound has no protocol";
    if (!known_inbounds.count(*proto)) return "unknown config id: " + *proto;
    Inbound in;
    in.protocol = *proto;
    // Keys are tested with contains() before being indexed, here and in the other sections,
    // because operator[] on a const Json must not be given a missing key.
    if (j.contains("tag")) {
      auto tag = json_string(j["tag"]);
      if (!tag) return "inbound tag is not a string";
      in.tag = *tag;
    }
    if (*proto == "mixed" || *proto == "socks") {
      in.kind = InboundKind::Mixed;
    } else if (*proto == "http") {
      in.kind = InboundKind::Http;
    } else if (*proto == "dokodemo-door" || *proto == "tunnel") {
      in.kind = InboundKind::Forward;
    } else {
      return "fake-xray cannot serve inbound protocol " + *proto;
    }
    auto listen = j.value("listen", Json());
    if (!listen.is_string() || listen.get<std::string>() != "127.0.0.1")
      return "inbound " + in.tag + ": fake-xray listens on 127.0.0.1 only, not on " +
             (listen.is_null() ? std::string("0.0.0.0") : json_compact(listen));
    auto port = json_port(j.value("port", Json()));
    if (!port)
      return "inbound " + in.tag + ": invalid port " + json_compact(j.value("port", Json()));
    in.port = *port;

    const Json settings = j.value("settings", Json::object());
    if (!settings.is_object()) return "inbound " + in.tag + ": settings is not an object";
    if (in.kind == InboundKind::Forward) {
      auto addr = json_string(settings.value("address", Json()));
      auto fport = json_port(settings.value("port", Json()));
      if (!addr || addr->empty() || !fport) return "inbound " + in.tag + ": no destination";
      if (settings.value("followRedirect", Json(false)) == true)
        return "inbound " + in.tag + ": followRedirect is not supported";
      in.forward_host = *addr;
      in.forward_port = *fport;
    } else {
      // An http inbound reads its accounts whenever they are given. A mixed one reads them only
      // with auth "password", so under "noauth" a listed account is neither checked nor stored.
      bool with_accounts = true;
      if (in.kind == InboundKind::Mixed) {
        auto auth = settings.value("auth", Json("noauth"));
        if (auth != "noauth" && auth != "password")
          return "inbound " + in.tag + ": unknown auth " + json_compact(auth);
        with_accounts = auth == "password";
      }
      if (with_accounts && settings.contains("accounts")) {
        if (!settings["accounts"].is_array()) return "inbound " + in.tag + ": bad accounts";
        for (const auto& a : settings["accounts"]) {
          auto user = a.is_object() ? json_string(a.value("user", Json())) : std::nullopt;
          auto pass = a.is_object() ? json_string(a.value("pass", Json())) : std::nullopt;
          if (!user || !pass) return "inbound " + in.tag + ": bad account";
          in.accounts.push_back({*user, *pass});
        }
      }
      // An http inbound may have no accounts, but a mixed one that asks for passwords must have at
      // least one.
      if (in.kind == InboundKind::Mixed && with_accounts && in.accounts.empty())
        return "inbound " + in.tag + ": password auth without accounts";
    }
    // Tags must be unique among inbounds, yet any number of entries may go without a tag.
    for (const auto& other : cfg.inbounds)
      if (!in.tag.empty() && other.tag == in.tag) return "existing tag found: " + in.tag;
    cfg.inbounds.push_back(std::move(in));
    return std::nullopt;
  }

  // The order of entries matters: rules refer to outbounds by index, and pick_balancer returns
  // index 0 as its last resort.
  std::optional<Error> outbound(const Json& j) {
    if (!j.is_object()) return "outbound is not an object";
    auto proto = json_string(j.value("protocol", Json()));
    if (!proto) return "outbound has no protocol";
    if (!known_outbounds.count(*proto)) return "unknown config id: " + *proto;
    Outbound out;
    out.protocol = *proto;
    if (j.contains("tag")) {
      auto tag = json_string(j["tag"]);
      if (!tag) return "outbound tag is not a string";
      out.tag = *tag;
    }
    const Json settings = j.value("settings", Json::object());
    // "dns" shares the blackhole kind, but http_response is set only for a real "blackhole" whose
    // settings hold response.type equal to "http".
    if (*proto == "blackhole" || *proto == "dns") {
      out.kind = OutboundKind::Blackhole;
      if (*proto == "blackhole" && settings.is_object()) {
        const Json* type = json_pointer(settings, "/response/type");
        out.http_response = type && *type == "http";
      }
    } else if (*proto == "loopback") {
      out.kind = OutboundKind::Loopback;
      // The tag is not checked against the inbounds, since route() only compares it with the
      // inboundTag lists of rules. It may therefore name an inbound that is not configured.
      auto tag =
          settings.is_object() ? json_string(settings.value("inboundTag", Json())) : std::nullopt;
      if (!tag) return "loopback outbound " + out.tag + " has no inboundTag";
      out.loopback_inbound = *tag;
    }
    for (const auto& other : cfg.outbounds)
      if (!out.tag.empty() && other.tag == out.tag) return "existing tag found: " + out.tag;
    cfg.outbounds.push_back(std::move(out));
    return std::nullopt;
  }

  // Picks the matcher kind from the prefix of the entry and appends it to out.
  // "domain:Example.com" becomes a Subdomain matcher for "example.com"; text without a known
  // prefix is matched as a substring.
  std::optional<Error> domain_entry(const std::string& raw, std::vector<DomainMatcher>& out) {
    DomainMatcher m;
    // On a match this also stores the rest of the entry in lower case, as domain_matches compares
    // it with a lowercased host.
    auto take = [&](std::string_view prefix) {
      if (raw.rfind(prefix, 0) != 0) return false;
      m.value = ascii_lower(std::string_view(raw).substr(prefix.size()));
      return true;
    };
    if (take("geosite:")) {
      if (auto e = need_asset("geosite.dat")) return e;
      // The site list itself is not loaded, so the entry is valid once the file exists but matches
      // no host.
      m.kind = DomainMatcher::Kind::Never;
    } else if (raw.rfind("ext:", 0) == 0) {
      // "ext:file.dat:code" needs the asset "file.dat", the part up to the next colon.
      auto rest = std::string_view(raw).substr(4);
      if (auto e = need_asset(rest.substr(0, rest.find(':')))) return e;
      m.kind = DomainMatcher::Kind::Never;
    } else if (take("full:")) {
      m.kind = DomainMatcher::Kind::Full;
    } else if (take("domain:")) {
      m.kind = DomainMatcher::Kind::Subdomain;
    } else if (raw.rfind("regexp:", 0) == 0) {
      m.kind = DomainMatcher::Kind::Regexp;
      // The pattern keeps its case, because lowering it would change its meaning: "\D" would turn
      // into "\d".
      m.value = raw.substr(7);
      try {
        m.regex = std::regex(m.value, std::regex::ECMAScript);
      } catch (const std::regex_error&) {
        return "invalid regexp in domain rule: " + m.value;
      }
    } else {
      m.kind = DomainMatcher::Kind::Substring;
      m.value = ascii_lower(raw);
    }
    out.push_back(std::move(m));
    return std::nullopt;
  }

  // Turns one entry into a condition holding nets, a negation, or the mark that it never matches.
  // Only the "private" geoip code has real nets here; other codes and "ext:" entries need their
  // file to exist and then match nothing.
  std::optional<Error> ip_entry(const std::string& raw, std::vector<IpCondition>& out) {
    IpCondition c;
    if (raw.rfind("geoip:", 0) == 0) {
      if (auto e = need_asset("geoip.dat")) return e;
      std::string code = ascii_lower(std::string_view(raw).substr(6));
      // "geoip:!private" sets negate and leaves "private". With any other code never is set as
      // well and wins in ip_matches, so "geoip:!xx" matches nothing either.
      if (!code.empty() && code[0] == '!') {
        c.negate = true;
        code.erase(0, 1);
      }
      if (code == "private") {
        // The result is dereferenced unchecked, so every entry in private_nets must be a valid
        // CIDR.
        for (const char* n : private_nets) c.nets.push_back(*parse_cidr(n));
      } else {
        c.never = true;
      }
    } else if (raw.rfind("ext:", 0) == 0) {
      auto rest = std::string_view(raw).substr(4);
      if (auto e = need_asset(rest.substr(0, rest.find(':')))) return e;
      c.never = true;
    } else {
      auto net = parse_cidr(raw);
      if (!net) return "invalid IP in routing rule: " + raw;
      c.nets.push_back(*net);
    }
    out.push_back(std::move(c));
    return std::nullopt;
  }

  // The index stays valid because nothing is added to cfg.outbounds once routing is being read.
  std::optional<size_t> outbound_index(std::string_view tag) const {
    for (size_t i = 0; i < cfg.outbounds.size(); ++i)
      if (cfg.outbounds[i].tag == tag) return i;
    return std::nullopt;
  }

  // Collects the conditions from the keys, then resolves the target. A condition left unset puts
  // no limit on the rule, whereas an empty list is set and matches nothing. On success exactly one
  // of outbound and balancer is set, which route() relies on.
  std::optional<Error> rule(const Json& j) {
    if (!j.is_object()) return "routing rule is not an object";
    Rule r;
    bool any = false;
    // Keys not named below are skipped without setting any, so a rule holding only an outboundTag
    // is refused as having no effective fields.
    for (const auto& [key, v] : j.items()) {
      if (key == "inboundTag") {
        r.inbound_tags = string_list(v);
        if (!r.inbound_tags) return "bad inboundTag in routing rule";
        any = true;
      } else if (key == "network") {
        auto list = string_list(v);
        if (!list) return "bad network in routing rule";
        bool tcp = false;
        // Each item may itself be a comma list, so "tcp,udp" and ["tcp", "udp"] give the same
        // result. Only the presence of tcp is kept: a rule for udp alone stores false and never
        // matches in rule_matches.
        for (const auto& item : *list) {
          size_t start = 0;
          std::string_view s = item;
          while (start <= s.size()) {
            auto comma = s.find(',', start);
            auto word = trim(s.substr(start, comma == s.npos ? s.npos : comma - start));
            if (word == "tcp")
              tcp = true;
            else if (word != "udp")
              return "unknown network in routing rule: " + std::string(word);
            if (comma == s.npos) break;
            start = comma + 1;
          }
        }
        r.network_tcp = tcp;
        any = true;
      } else if (key == "port") {
        r.ports = port_list(v);
        if (!r.ports) return "invalid port in routing rule: " + json_compact(v);
        any = true;
      } else if (key == "domain" || key == "domains") {
        auto list = string_list(v);
        if (!list) return "bad domain list in routing rule";
        // "domain" and "domains" may both appear and add to one list, so the second key must not
        // reset it.
        if (!r.domains) r.domains.emplace();
        for (const auto& d : *list)
          if (auto e = domain_entry(d, *r.domains)) return e;
        any = true;
      } else if (key == "ip") {
        auto list = string_list(v);
        if (!list) return "bad ip list in routing rule";
        r.ips.emplace();
        for (const auto& d : *list)
          if (auto e = ip_entry(d, *r.ips)) return e;
        any = true;
      } else if (key == "source" || key == "sourceIP" || key == "sourcePort" || key == "user" ||
                 key == "protocol" || key == "attrs" || key == "localIP" || key == "localPort" ||
                 key == "process" || key == "vlessRoute") {
        // The rule still loads, and its target is still checked, but rule_matches rejects it for
        // all traffic.
        r.unsupported = true;
        any = true;
      }
    }
    if (!any) return "this rule has no effective fields";
    // When both targets are given, outboundTag wins and balancerTag is not looked at.
    if (j.contains("outboundTag")) {
      auto tag = json_string(j["outboundTag"]);
      if (!tag) return "outboundTag is not a string";
      r.outbound = outbound_index(*tag);
      if (!r.outbound) return "routing rule names unknown outbound: " + *tag;
    } else if (j.contains("balancerTag")) {
      auto tag = json_string(j["balancerTag"]);
      if (!tag) return "balancerTag is not a string";
      for (size_t i = 0; i < cfg.balancers.size(); ++i)
        if (cfg.balancers[i].tag == *tag) r.balancer = i;
      if (!r.balancer) return "routing rule names unknown balancer: " + *tag;
    } else {
      return "neither outboundTag nor balancerTag is specified in routing rule";
    }
    cfg.rules.push_back(std::move(r));
    return std::nullopt;
  }

  // Needs cfg.outbounds complete, as fallback and rule tags are looked up there. Balancers are
  // read before rules because rule() resolves balancerTag against cfg.balancers.
  std::optional<Error> routing(const Json& j) {
    if (!j.is_object()) return "routing is not an object";
    // The strategy is only recorded here. route() does not consult it and takes any resolved
    // address from its caller.
    auto strategy = j.value("domainStrategy", Json("AsIs"));
    if (strategy == "AsIs")
      cfg.strategy = DomainStrategy::AsIs;
    else if (strategy == "IPIfNonMatch")
      cfg.strategy = DomainStrategy::IPIfNonMatch;
    else if (strategy == "IPOnDemand")
      cfg.strategy = DomainStrategy::IPOnDemand;
    else
      return "unknown domainStrategy " + json_compact(strategy);
    if (j.contains("balancers")) {
      if (!j["balancers"].is_array()) return "balancers is not an array";
      for (const auto& b : j["balancers"]) {
        if (!b.is_object()) return "balancer is not an object";
        auto tag = json_string(b.value("tag", Json()));
        auto sel = string_list(b.value("selector", Json()));
        if (!tag || !sel) return "balancer needs a tag and a selector";
        Balancer bal{*tag, *sel, json_string(b.value("fallbackTag", Json())).value_or("")};
        // A fallback must name an existing outbound, while selectors are not checked: they are
        // prefixes tried by pick_balancer and may match none.
        if (!bal.fallback.empty() && !outbound_index(bal.fallback))
          return "balancer fallbackTag names unknown outbound: " + bal.fallback;
        cfg.balancers.push_back(std::move(bal));
      }
    }
    if (j.contains("rules")) {
      if (!j["rules"].is_array()) return "routing rules is not an array";
      for (const auto& r : j["rules"])
        if (auto e = rule(r)) return e;
    }
    return std::nullopt;
  }

  std::optional<Error> policy(const Json& j) {
    if (!j.is_object()) return "policy is not an object";
    if (!j.contains("system")) return std::nullopt;
    const Json& sys = j["system"];
    if (!sys.is_object()) return "policy system is not an object";
    // A missing key leaves the default in place; a value that is not a boolean is an error, not a
    // false.
    auto flag = [&](const char* key, bool& out) -> std::optional<Error> {
      if (!sys.contains(key)) return std::nullopt;
      if (!sys[key].is_boolean()) return std::string("policy ") + key + " is not a boolean";
      out = sys[key].get<bool>();
      return std::nullopt;
    };
    if (auto e = flag("statsOutboundUplink", cfg.stats.outbound_up)) return e;
    if (auto e = flag("statsOutboundDownlink", cfg.stats.outbound_down)) return e;
    if (auto e = flag("statsInboundUplink", cfg.stats.inbound_up)) return e;
    if (auto e = flag("statsInboundDownlink", cfg.stats.inbound_down)) return e;
    return std::nullopt;
  }

  std::optional<Error> metrics(const Json& j) {
    if (!j.is_object()) return "metrics is not an object";
    if (!j.contains("listen")) return std::nullopt;
    auto listen = json_string(j["listen"]);
    constexpr std::string_view host = "127.0.0.1:";
    if (!listen || listen->rfind(host, 0) != 0)
      return "metrics: fake-xray listens on 127.0.0.1 only, not on " + json_compact(j["listen"]);
    auto port = parse_u16(std::string_view(*listen).substr(host.size()));
    if (!port || *port == 0) return "metrics: invalid listen address " + *listen;
    cfg.metrics_port = *port;
    return std::nullopt;
  }

  std::optional<Error> log(const Json& j) {
    if (!j.is_object()) return "log is not an object";
    auto level = j.value("loglevel", Json("warning"));
    if (level != "debug" && level != "info" && level != "warning" && level != "error" &&
        level != "none")
      return "unknown log level " + json_compact(level);
    // get<std::string>() cannot throw here, since level has just compared equal to one of the
    // texts above.
    cfg.log.level = level.get<std::string>();
    for (const char* key : {"access", "error"}) {
      if (!j.contains(key)) continue;
      auto path = json_string(j[key]);
      if (!path) return std::string("log ") + key + " is not a string";
      (std::string_view(key) == "access" ? cfg.log.access : cfg.log.error) = *path;
    }
    return std::nullopt;
  }

  // Runs the sections in a fixed order, whatever their order in the document, and stops at the
  // first error. Only outbounds is required.
  std::optional<Error> load(const Json& doc) {
    if (!doc.is_object()) return "config is not a JSON object";
    if (doc.contains("log"))
      if (auto e = log(doc["log"])) return e;
    if (doc.contains("inbounds")) {
      if (!doc["inbounds"].is_array()) return "inbounds is not an array";
      for (const auto& in : doc["inbounds"])
        if (auto e = inbound(in)) return e;
    }
    // At least one outbound must exist, because route() indexes cfg.outbounds even when no rule
    // matched.
    if (!doc.contains("outbounds") || !doc["outbounds"].is_array() || doc["outbounds"].empty())
      return "no outbound";
    for (const auto& out : doc["outbounds"])
      if (auto e = outbound(out)) return e;
    if (doc.contains("routing"))
      if (auto e = routing(doc["routing"])) return e;
    // Presence alone turns statistics on, so an empty object is enough. Which directions are
    // counted is set separately in policy().
    if (doc.contains("stats")) {
      if (!doc["stats"].is_object()) return "stats is not an object";
      cfg.stats.enabled = true;
    }
    if (doc.contains("policy"))
      if (auto e = policy(doc["policy"])) return e;
    if (doc.contains("metrics"))
      if (auto e = metrics(doc["metrics"])) return e;
    return std::nullopt;
  }
};

// Expects host in lower case already; rule_matches sees to that.
bool domain_matches(const DomainMatcher& m, const std::string& host) {
  switch (m.kind) {
    case DomainMatcher::Kind::Full:
      return host == m.value;
    case DomainMatcher::Kind::Subdomain:
      // The dot test keeps the match on a label boundary. For "example.com", the host
      // "a.example.com" has '.' just before the suffix and matches, while "badexample.com" has 'd'
      // there and does not. The size test keeps that index from going below zero.
      return host == m.value || (host.size() > m.value.size() && host.ends_with(m.value) &&
                                 host[host.size() - m.value.size() - 1] == '.');
    case DomainMatcher::Kind::Substring:
      return host.find(m.value) != std::string::npos;
    case DomainMatcher::Kind::Regexp:
      // regex_search accepts a match anywhere in the host, so a pattern needs ^ and $ to cover the
      // whole name.
      return std::regex_search(host, m.regex);
    case DomainMatcher::Kind::Never:
      return false;
  }
  return false;
}

bool ip_matches(const IpCondition& c, const IpNet& ip) {
  // Tested before the negation, which would otherwise turn a condition without nets into one that
  // matches every address.
  if (c.never) return false;
  bool in = std::any_of(c.nets.begin(), c.nets.end(),
                        [&](const IpNet& n) { return net_contains(n, ip); });
  return in != c.negate;
}

// Every condition that is set must hold, while within one list a single match is enough.
bool rule_matches(const Rule& r, std::string_view inbound_tag, const Destination& dest,
                  const std::optional<IpNet>& dest_ip, const std::optional<IpNet>& resolved) {
  if (r.unsupported) return false;
  if (r.inbound_tags && std::find(r.inbound_tags->begin(), r.inbound_tags->end(), inbound_tag) ==
                            r.inbound_tags->end())
    return false;
  // The traffic is taken to be TCP, so a rule whose networks leave tcp out cannot match.
  if (r.network_tcp && !*r.network_tcp) return false;
  if (r.ports && std::none_of(r.ports->begin(), r.ports->end(), [&](const PortRange& p) {
        return dest.port >= p.lo && dest.port <= p.hi;
      }))
    return false;
  if (r.domains) {
    // A destination given as an IP address has no name to compare, so a rule with domain
    // conditions fails for it.
    if (dest_ip) return false;
    std::string host = ascii_lower(dest.host);
    if (std::none_of(r.domains->begin(), r.domains->end(),
                     [&](const DomainMatcher& m) { return domain_matches(m, host); }))
      return false;
  }
  if (r.ips) {
    // The destination's own address comes before the resolved one. If neither is known the rule
    // fails; the ip condition is not skipped.
    const std::optional<IpNet>& ip = dest_ip ? dest_ip : resolved;
    if (!ip) return false;
    if (std::none_of(r.ips->begin(), r.ips->end(),
                     [&](const IpCondition& c) { return ip_matches(c, *ip); }))
      return false;
  }
  return true;
}

// The outer loop runs over the outbounds, so their order decides, not that of the selectors. With
// outbounds "b1", "a1" and selectors "a", "b" the result is index 0, "b1". If no prefix matches,
// the fallback tag is tried, then index 0. The choice is the same on each call.
size_t pick_balancer(const Config& cfg, const Balancer& b) {
  for (size_t i = 0; i < cfg.outbounds.size(); ++i)
    for (const auto& prefix : b.selector)
      if (cfg.outbounds[i].tag.rfind(prefix, 0) == 0) return i;
  for (size_t i = 0; i < cfg.outbounds.size(); ++i)
    if (!b.fallback.empty() && cfg.outbounds[i].tag == b.fallback) return i;
  return 0;
}

}  // namespace

std::optional<IpNet> parse_ip(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  std::string s(text);
  IpNet ip;
  // An IPv4 address fills only the first four bytes, so v4 must be checked before bytes are
  // compared, as net_contains does.
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    ip.prefix = 32;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = false;
    ip.prefix = 128;
    return ip;
  }
  return std::nullopt;
}

// Returns the finished Config, or only the error text; a partly filled Config is dropped with the
// loader. asset_dir is not kept after the call.
std::variant<Config, std::string> load_config(const Json& doc, const std::string& asset_dir) {
  Loader loader{asset_dir, {}};
  if (auto e = loader.load(doc)) return *e;
  return std::move(loader.cfg);
}

// The ip condition is the only one that reads the resolved address, so when this is false, passing
// one to route() changes nothing.
bool has_ip_rules(const Config& cfg) {
  return std::any_of(cfg.rules.begin(), cfg.rules.end(),
                     [](const Rule& r) { return r.ips.has_value(); });
}

// The first matching rule decides. If it leads to a loopback outbound, the rules are tried again
// from the top with that outbound's inbound tag and the same destination.
RouteResult route(const Config& cfg, std::string_view inbound_tag, const Destination& dest,
                  const std::optional<IpNet>& resolved) {
  auto dest_ip = parse_ip(dest.host);
  std::string tag(inbound_tag);
  RouteResult result;
  // The limit ends loops, such as two loopback outbounds that lead to each other. After eight
  // passes the result still names a loopback outbound.
  for (int hop = 0; hop < 8; ++hop) {
    // Clears the match of the previous pass. Otherwise, when no rule matches the new tag, the
    // loopback outbound would stay selected and matched would stay true.
    result = RouteResult{};
    for (const auto& r : cfg.rules) {
      if (!rule_matches(r, tag, dest, dest_ip, resolved)) continue;
      result.matched = true;
      result.outbound = r.outbound ? *r.outbound : pick_balancer(cfg, cfg.balancers[*r.balancer]);
      break;
    }
    const Outbound& out = cfg.outbounds[result.outbound];
    if (out.kind != OutboundKind::Loopback) break;
    tag = out.loopback_inbound;
  }
  return result;
}

}  // namespace tuq::fakexray

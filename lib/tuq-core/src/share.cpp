#include "tuq/share.hpp"

#include "tuq/base64.hpp"
#include "tuq/text.hpp"
#include "tuq/url.hpp"

namespace tuq {

namespace {

Json obj() { Json j = Json::object(); j.get_ref<Json::object_t&>().reserve(8); return j; }

// Below this many names a linear scan beats hashing.
constexpr size_t kIndexThreshold = 16;

std::string decoded_text(std::string_view percent_encoded) {
  return utf8_lossy(percent_decode(percent_encoded));
}

std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

// (method, password) from the user name of an ss link.
std::optional<std::pair<std::string, std::string>> ss_credentials(std::string_view user) {
  while (!user.empty() && user.back() == '=') user.remove_suffix(1);
  std::optional<std::string> bytes = b64_decode(user, B64Alphabet::UrlSafe);
  if (!bytes) bytes = b64_decode(user, B64Alphabet::Standard);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  size_t colon = bytes->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{bytes->substr(0, colon), bytes->substr(colon + 1)};
}

Json split_alpn(std::string_view text) {
  Json list = Json::array();
  while (true) {
    size_t comma = text.find(',');
    list.push_back(std::string(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

Json vless_outbound(std::string_view host, uint16_t port, const std::string& user,
                    const QueryMap& query) {
  const std::string& encryption = query_param(query, "encryption");
  Json user_obj = obj();
  user_obj["id"] = user;
  user_obj["encryption"] = encryption.empty() ? std::string("none") : encryption;
  user_obj["flow"] = query_param(query, "flow");
  Json server = obj();
  server["address"] = host;
  server["port"] = port;
  server["users"] = Json::array({std::move(user_obj)});
  Json out = obj();
  out["tag"] = "proxy";
  out["protocol"] = "vless";
  out["settings"] = obj();
  out["settings"]["vnext"] = Json::array({std::move(server)});
  out["streamSettings"] = build_stream_settings(query);
  return out;
}

Json trojan_outbound(std::string_view host, uint16_t port, const std::string& user,
                     const QueryMap& query) {
  Json server = obj();
  server["address"] = host;
  server["port"] = port;
  server["password"] = user;
  Json out = obj();
  out["tag"] = "proxy";
  out["protocol"] = "trojan";
  out["settings"] = obj();
  out["settings"]["servers"] = Json::array({std::move(server)});
  out["streamSettings"] = build_stream_settings(query);
  return out;
}

std::optional<Json> ss_outbound(std::string_view host, uint16_t port, std::string_view user) {
  auto creds = ss_credentials(user);
  if (!creds) return std::nullopt;
  Json server = obj();
  server["address"] = host;
  server["port"] = port;
  server["method"] = std::move(creds->first);
  server["password"] = std::move(creds->second);
  Json out = obj();
  out["tag"] = "proxy";
  out["protocol"] = "shadowsocks";
  out["settings"] = obj();
  out["settings"]["servers"] = Json::array({std::move(server)});
  return out;
}

Json hysteria_outbound(std::string_view host, uint16_t port, const std::string& user,
                       const QueryMap& query) {
  Json settings = obj();
  settings["address"] = host;
  settings["port"] = port;
  settings["version"] = 2;

  Json hysteria = obj();
  hysteria["version"] = 2;
  hysteria["auth"] = user;

  Json tls = obj();
  tls["serverName"] = query_param(query, "sni");
  tls["alpn"] = Json::array({"h3"});
  const std::string& pin = query_param(query, "pinSHA256");
  if (!pin.empty()) tls["pinnedPeerCertSha256"] = pin;

  Json stream = obj();
  stream["network"] = "hysteria";
  stream["hysteriaSettings"] = std::move(hysteria);
  stream["security"] = "tls";
  stream["tlsSettings"] = std::move(tls);
  if (query_param(query, "obfs") == "salamander") {
    Json salamander = obj();
    salamander["type"] = "salamander";
    salamander["settings"] = obj();
    salamander["settings"]["password"] = query_param(query, "obfs-password");
    stream["finalmask"] = obj();
    stream["finalmask"]["udp"] = Json::array({std::move(salamander)});
  }

  Json out = obj();
  out["tag"] = "proxy";
  out["protocol"] = "hysteria";
  out["settings"] = std::move(settings);
  out["streamSettings"] = std::move(stream);
  return out;
}

// Everything of the one-link configuration but the remarks and the proxy outbound.
Json config_template() {
  Json dns = obj();
  dns["servers"] = Json::array({"1.1.1.1", "1.0.0.1"});
  dns["queryStrategy"] = "UseIP";

  Json inbound = obj();
  inbound["tag"] = "socks";
  inbound["port"] = 10808;
  inbound["listen"] = "127.0.0.1";
  inbound["protocol"] = "socks";
  inbound["settings"] = obj();
  inbound["settings"]["udp"] = true;
  inbound["settings"]["auth"] = "noauth";
  inbound["sniffing"] = obj();
  inbound["sniffing"]["enabled"] = true;
  inbound["sniffing"]["routeOnly"] = false;
  inbound["sniffing"]["destOverride"] = Json::array({"http", "tls", "quic"});

  Json direct = obj();
  direct["tag"] = "direct";
  direct["protocol"] = "freedom";
  Json block = obj();
  block["tag"] = "block";
  block["protocol"] = "blackhole";

  Json private_rule = obj();
  private_rule["type"] = "field";
  private_rule["ip"] = Json::array({"geoip:private"});
  private_rule["outboundTag"] = "direct";
  Json proxy_rule = obj();
  proxy_rule["type"] = "field";
  proxy_rule["network"] = "tcp,udp";
  proxy_rule["outboundTag"] = "proxy";
  Json routing = obj();
  routing["domainStrategy"] = "AsIs";
  routing["rules"] = Json::array({std::move(private_rule), std::move(proxy_rule)});

  Json config = obj();
  config["remarks"] = "";
  config["log"] = obj();
  config["log"]["loglevel"] = "warning";
  config["dns"] = std::move(dns);
  config["inbounds"] = Json::array({std::move(inbound)});
  config["outbounds"] = Json::array({nullptr, std::move(direct), std::move(block)});
  config["routing"] = std::move(routing);
  return config;
}

}  // namespace

void QueryMap::set(std::string name, std::string value) {
  if (index_.empty() && entries_.size() < kIndexThreshold) {
    for (auto& entry : entries_) {
      if (entry.first == name) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(name), std::move(value));
    if (entries_.size() == kIndexThreshold) {
      for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    }
    return;
  }
  auto [it, inserted] = index_.try_emplace(name, entries_.size());
  if (!inserted) {
    entries_[it->second].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

const std::string* QueryMap::find(std::string_view name) const {
  if (index_.empty()) {
    for (const auto& entry : entries_) {
      if (entry.first == name) return &entry.second;
    }
    return nullptr;
  }
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

QueryMap query_map(std::string_view query) {
  QueryMap map;
  for (auto& [name, value] : form_urlencoded_parse(query)) map.set(std::move(name), std::move(value));
  return map;
}

const std::string& query_param(const QueryMap& query, std::string_view name) {
  static const std::string empty;
  const std::string* value = query.find(name);
  return value ? *value : empty;
}

Json build_stream_settings(const QueryMap& query) {
  const std::string& type = query_param(query, "type");
  std::string network;
  if (type.empty() || type == "tcp" || type == "raw") {
    network = "tcp";
  } else if (type == "xhttp" || type == "splithttp") {
    network = "xhttp";
  } else {
    network = type;
  }

  Json stream = obj();
  stream["network"] = network;

  auto path = [&] {
    const std::string& p = query_param(query, "path");
    return p.empty() ? std::string("/") : p;
  };
  if (network == "ws" || network == "httpupgrade") {
    Json transport = obj();
    transport["path"] = path();
    transport["host"] = query_param(query, "host");
    stream[network == "ws" ? "wsSettings" : "httpupgradeSettings"] = std::move(transport);
  } else if (network == "grpc") {
    Json transport = obj();
    transport["serviceName"] = query_param(query, "serviceName");
    transport["authority"] = query_param(query, "authority");
    stream["grpcSettings"] = std::move(transport);
  } else if (network == "xhttp") {
    const std::string& mode = query_param(query, "mode");
    Json transport = obj();
    transport["mode"] = mode.empty() ? std::string("auto") : mode;
    transport["host"] = query_param(query, "host");
    transport["path"] = path();
    stream["xhttpSettings"] = std::move(transport);
  }

  const std::string& security = query_param(query, "security");
  const std::string& fp = query_param(query, "fp");
  if (security == "tls") {
    Json tls = obj();
    tls["serverName"] = query_param(query, "sni");
    if (!fp.empty()) tls["fingerprint"] = fp;
    const std::string& alpn = query_param(query, "alpn");
    if (!alpn.empty()) tls["alpn"] = split_alpn(alpn);
    stream["security"] = "tls";
    stream["tlsSettings"] = std::move(tls);
  } else if (security == "reality") {
    Json reality = obj();
    reality["serverName"] = query_param(query, "sni");
    reality["publicKey"] = query_param(query, "pbk");
    reality["fingerprint"] = fp.empty() ? std::string("chrome") : fp;
    const std::string& sid = query_param(query, "sid");
    if (!sid.empty()) reality["shortId"] = sid;
    const std::string& spx = query_param(query, "spx");
    if (!spx.empty()) reality["spiderX"] = spx;
    stream["security"] = "reality";
    stream["realitySettings"] = std::move(reality);
  }

  const std::string& fm = query_param(query, "fm");
  if (!fm.empty()) {
    // The mask ends up six levels deep in servers.json; deeper nesting would make that file
    // unreadable at the next start and lose the whole server list.
    constexpr int stored_nesting = 6;
    std::optional<Json> mask = json_parse(fm, json_max_depth - stored_nesting);
    if (mask && mask->is_object()) stream["finalmask"] = std::move(*mask);
  }
  return stream;
}

std::optional<ShareLink> parse_share_link(std::string_view link) {
  size_t sep = link.find("://");
  std::string scheme = ascii_lower(link.substr(0, sep));
  bool hysteria = scheme == "hysteria2" || scheme == "hy2";
  if (scheme != "ss" && scheme != "vless" && scheme != "trojan" && !hysteria) return std::nullopt;

  std::optional<Url> url = url_parse(link);
  if (!url || !url->host || !url->port) return std::nullopt;
  std::string_view host = strip_brackets(*url->host);
  uint16_t port = *url->port;

  std::string user = decoded_text(url->username);
  ShareLink out;
  out.display_name = url->fragment ? decoded_text(*url->fragment) : std::string();

  if (scheme == "ss") {
    std::optional<Json> outbound = ss_outbound(host, port, user);
    if (!outbound) return std::nullopt;
    out.outbound = std::move(*outbound);
    return out;
  }
  QueryMap query = query_map(url->query ? std::string_view(*url->query) : std::string_view());
  if (scheme == "vless") {
    out.outbound = vless_outbound(host, port, user, query);
  } else if (scheme == "trojan") {
    out.outbound = trojan_outbound(host, port, user, query);
  } else if (hysteria) {
    out.outbound = hysteria_outbound(host, port, user, query);
  }
  return out;
}

std::optional<Json> link_to_xray_config(std::string_view text) {
  std::optional<ShareLink> link = parse_share_link(trim(text));
  if (!link) return std::nullopt;
  static const Json base = config_template();
  Json config = base;
  config["remarks"] = std::move(link->display_name);
  config["outbounds"][0] = std::move(link->outbound);
  return config;
}

}  // namespace tuq

/*
 * Turns proxy share links into JSON outbounds and, on request, into a complete Xray configuration.
 * parse_share_link picks the scheme, splits the URL and hands its parts to one writer per
 * protocol; link_to_xray_config places the result in a copy of a fixed template. Query values
 * travel as pointers in Params and are moved into the document, so the parsed pairs must outlive
 * Params and a value must be read before it is taken. QueryMap holds its own copies, and
 * build_stream_settings feeds those to the same writer.
 */
#include "tuq/share.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "tuq/base64.hpp"
#include "tuq/text.hpp"
#include "tuq/url.hpp"

namespace tuq {

namespace {

// How often `c` occurs; a loop the compiler vectorizes.
size_t count_of(std::string_view text, char c) {
  size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

// Writers of the documents below: every key is new where it is put, so it is appended without
// the ordered map's search for it, and containers get their final size up front.
Json obj(size_t size) {
  // The size is more than a hint: references returned by put stay valid only while the object does
  // not outgrow it. Whoever adds a key to a writer should raise its count too.
  Json j(Json::value_t::object);
  j.get_ref<Json::object_t&>().reserve(size);
  return j;
}

// Returns the stored value so that calls can nest: put(put(out, "settings", obj(1)), "servers",
// list) fills the inner object in its final place.
template <class V>
Json& put(Json& object, std::string_view key, V&& value) {
  return object.get_ref<Json::object_t&>()
      .emplace_back(std::piecewise_construct, std::forward_as_tuple(key.data(), key.size()),
                    std::forward_as_tuple(std::forward<V>(value)))
      .second;
}

// Elements are emplaced one after another in argument order. A braced list would copy them, and
// the library may read a list of string-led pairs as an object.
template <class... V>
Json array_of(V&&... values) {
  Json j(Json::value_t::array);
  auto& items = j.get_ref<Json::array_t&>();
  items.reserve(sizeof...(values));
  (items.emplace_back(std::forward<V>(values)), ...);
  return j;
}

// Below this many names a linear scan beats hashing.
constexpr size_t kIndexThreshold = 16;

// Percent decoding can yield arbitrary bytes; the replacement pass is needed only when they are
// not valid UTF-8.
std::string decoded_text(std::string_view percent_encoded) {
  std::string bytes = percent_decode(percent_encoded);
  if (is_valid_utf8(bytes)) return bytes;
  return utf8_lossy(bytes);
}

// Unwraps an IPv6 literal, "[::1]" to "::1". The result is a view into the argument, which must
// stay alive while it is used.
std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

// (method, password) from the user name of an ss link.
std::optional<std::pair<std::string, std::string>> ss_credentials(std::string_view user) {
  while (!user.empty() && user.back() == '=') user.remove_suffix(1);
  // The two alphabets agree on all but two characters, so the second attempt matters only for text
  // with '+' or '/'. "YWVzOnB3" decodes to "aes:pw" at the first.
  std::optional<std::string> bytes = b64_decode(user, B64Alphabet::UrlSafe);
  if (!bytes) bytes = b64_decode(user, B64Alphabet::Standard);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  // Splitting at the first colon lets a password contain colons: "m:a:b" gives "m" and "a:b".
  size_t colon = bytes->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{bytes->substr(0, colon), bytes->substr(colon + 1)};
}

// Splits at each comma and keeps empty pieces, so "h2,,h3" gives three entries. An empty text
// would give one empty entry; the caller skips the call then.
Json split_alpn(std::string_view text) {
  Json list(Json::value_t::array);
  auto& items = list.get_ref<Json::array_t&>();
  items.reserve(count_of(text, ',') + 1);
  while (true) {
    size_t comma = text.find(',');
    // For the last piece comma is npos, and substr then takes the whole remainder.
    items.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

// The parameters the writers read, found in one pass over the parsed pairs rather than by one
// search per read; a repeated name gives its last value, as in QueryMap. Values are moved from
// the pairs into the document that takes them.
class Params {
 public:
  // The enumerators index values_, so kCount has to stay last to give the array its size.
  enum Name {
    Type, Path, Host, ServiceName, Authority, Mode, Security, Fp, Sni, Alpn, Pbk, Sid, Spx, Fm,
    Encryption, Flow, PinSha256, Obfs, ObfsPassword, kCount
  };

  // Stores addresses of the caller's strings; the vector must not grow or be destroyed while this
  // object is in use.
  explicit Params(std::vector<std::pair<std::string, std::string>>& pairs) {
    for (auto& [name, value] : pairs) {
      int n = index_of(name);
      // Overwriting the pointer is what makes the last of several equal names win.
      if (n >= 0) values_[n] = &value;
    }
  }

  // The value, or the empty text when the parameter is absent.
  const std::string& operator[](Name name) const { return values_[name] ? *values_[name] : empty(); }

  // The value for a document; each parameter is taken at most once, after its last read.
  std::string take(Name name) { return values_[name] ? std::move(*values_[name]) : std::string(); }

 private:
  // Length and then first letter narrow the choice to a few comparisons. Names are case-sensitive,
  // and unknown ones give -1 and are ignored. A new parameter needs both an enumerator and a line
  // under its length.
  static int index_of(std::string_view n) {
    switch (n.size()) {
      case 2: return n == "fp" ? Fp : n == "fm" ? Fm : -1;
      case 3: return n == "sni" ? Sni : n == "sid" ? Sid : n == "spx" ? Spx : n == "pbk" ? Pbk : -1;
      case 4:
        switch (n[0]) {
          case 't': return n == "type" ? Type : -1;
          case 'p': return n == "path" ? Path : -1;
          case 'h': return n == "host" ? Host : -1;
          case 'm': return n == "mode" ? Mode : -1;
          case 'a': return n == "alpn" ? Alpn : -1;
          case 'f': return n == "flow" ? Flow : -1;
          case 'o': return n == "obfs" ? Obfs : -1;
        }
        return -1;
      case 8: return n == "security" ? Security : -1;
      case 9: return n == "authority" ? Authority : n == "pinSHA256" ? PinSha256 : -1;
      case 10: return n == "encryption" ? Encryption : -1;
      case 11: return n == "serviceName" ? ServiceName : -1;
      case 13: return n == "obfs-password" ? ObfsPassword : -1;
    }
    return -1;
  }

  // Gives operator[] something lasting to refer to when a parameter is absent.
  static const std::string& empty() {
    static const std::string text;
    return text;
  }

  // A null entry means the link did not have the parameter.
  std::string* values_[kCount] = {};
};

// The streamSettings object of a vless or trojan outbound.
Json stream_settings(Params& query) {
  // This view points into the parameter's own string, so Type and Security must not be taken while
  // the function runs.
  const std::string_view type = query[Params::Type];
  // A type that matches no case below is passed on as written, without a transport object: "kcp"
  // gives only "network": "kcp".
  std::string_view network = type;
  if (type.empty() || type == "tcp" || type == "raw") {
    network = "tcp";
  } else if (type == "xhttp" || type == "splithttp") {
    network = "xhttp";
  }
  const std::string_view transport_key = network == "ws"            ? "wsSettings"
                                        : network == "httpupgrade" ? "httpupgradeSettings"
                                        : network == "grpc"        ? "grpcSettings"
                                        : network == "xhttp"       ? "xhttpSettings"
                                                                   : "";
  const std::string_view security = query[Params::Security];
  const bool tls = security == "tls", reality = security == "reality";
  const std::string& fm = query[Params::Fm];

  // The count mirrors the puts below. For "ws" with "tls" and no fm it is 1 + 1 + 2 + 0 = 4:
  // network, transport settings, security and TLS settings.
  Json stream = obj(1 + (transport_key.empty() ? 0 : 1) + (tls || reality ? 2 : 0) + (fm.empty() ? 0 : 1));
  put(stream, "network", network);

  // Moves the path out, so only one branch may call it, and once; a second call would see a string
  // already moved from.
  auto path = [&] { return query[Params::Path].empty() ? std::string("/") : query.take(Params::Path); };
  if (network == "ws" || network == "httpupgrade") {
    Json& transport = put(stream, transport_key, obj(2));
    put(transport, "path", path());
    put(transport, "host", query.take(Params::Host));
  } else if (network == "grpc") {
    Json& transport = put(stream, transport_key, obj(2));
    put(transport, "serviceName", query.take(Params::ServiceName));
    put(transport, "authority", query.take(Params::Authority));
  } else if (network == "xhttp") {
    Json& transport = put(stream, transport_key, obj(3));
    // The emptiness test runs before the move, so a missing or empty mode becomes "auto".
    put(transport, "mode", query[Params::Mode].empty() ? std::string("auto") : query.take(Params::Mode));
    put(transport, "host", query.take(Params::Host));
    put(transport, "path", path());
  }

  // A reference to the very string that take empties later, so each test of fp has to come before
  // its take.
  const std::string& fp = query[Params::Fp];
  if (tls) {
    const std::string& alpn = query[Params::Alpn];
    put(stream, "security", "tls");
    Json& settings = put(stream, "tlsSettings", obj(1 + (fp.empty() ? 0 : 1) + (alpn.empty() ? 0 : 1)));
    put(settings, "serverName", query.take(Params::Sni));
    if (!fp.empty()) put(settings, "fingerprint", query.take(Params::Fp));
    // alpn is split into copies and not taken, because the document needs a list and not the
    // original text.
    if (!alpn.empty()) put(settings, "alpn", split_alpn(alpn));
  } else if (reality) {
    const std::string& sid = query[Params::Sid];
    const std::string& spx = query[Params::Spx];
    put(stream, "security", "reality");
    // Three keys are written in any case, as empty text when the link lacks them, except the
    // fingerprint, which falls back to "chrome". The short id and spiderX appear only when given.
    Json& settings = put(stream, "realitySettings", obj(3 + (sid.empty() ? 0 : 1) + (spx.empty() ? 0 : 1)));
    put(settings, "serverName", query.take(Params::Sni));
    put(settings, "publicKey", query.take(Params::Pbk));
    put(settings, "fingerprint", fp.empty() ? std::string("chrome") : query.take(Params::Fp));
    if (!sid.empty()) put(settings, "shortId", query.take(Params::Sid));
    if (!spx.empty()) put(settings, "spiderX", query.take(Params::Spx));
  }

  if (!fm.empty()) {
    // The mask ends up six levels deep in servers.json; deeper nesting would make that file
    // unreadable at the next start and lose the whole server list.
    constexpr int stored_nesting = 6;
    std::optional<Json> mask = json_parse(fm, json_max_depth - stored_nesting);
    // A mask that is malformed, too deep or not an object is left out, and the rest of the link
    // still counts.
    if (mask && mask->is_object()) put(stream, "finalmask", std::move(*mask));
  }
  return stream;
}

// The outbound object with its "settings" still to be put.
Json proxy_outbound(std::string_view protocol, bool with_stream) {
  Json out = obj(with_stream ? 4 : 3);
  put(out, "tag", "proxy");
  put(out, "protocol", protocol);
  return out;
}

// Builds from the inside out: the user goes into the server, the server into "vnext". The user
// text is moved into "id" without further checks, so an empty one is stored as it is.
Json vless_outbound(std::string_view host, uint16_t port, std::string&& user, Params& query) {
  Json user_obj = obj(3);
  put(user_obj, "id", std::move(user));
  put(user_obj, "encryption", query[Params::Encryption].empty() ? std::string("none") : query.take(Params::Encryption));
  put(user_obj, "flow", query.take(Params::Flow));
  Json server = obj(3);
  put(server, "address", host);
  put(server, "port", port);
  put(server, "users", array_of(std::move(user_obj)));
  Json out = proxy_outbound("vless", true);
  // The inner put returns the new "settings" object, and the outer one fills it before the next
  // key goes into out.
  put(put(out, "settings", obj(1)), "vnext", array_of(std::move(server)));
  put(out, "streamSettings", stream_settings(query));
  return out;
}

// Differs from the vless writer in shape: the user text is the password and sits directly on the
// server entry, with no list of users.
Json trojan_outbound(std::string_view host, uint16_t port, std::string&& user, Params& query) {
  Json server = obj(3);
  put(server, "address", host);
  put(server, "port", port);
  put(server, "password", std::move(user));
  Json out = proxy_outbound("trojan", true);
  put(put(out, "settings", obj(1)), "servers", array_of(std::move(server)));
  put(out, "streamSettings", stream_settings(query));
  return out;
}

// Takes no query, so parameters on such a link have no effect. Fails when the user text does not
// decode to "method:password".
std::optional<Json> ss_outbound(std::string_view host, uint16_t port, std::string_view user) {
  auto creds = ss_credentials(user);
  if (!creds) return std::nullopt;
  Json server = obj(4);
  put(server, "address", host);
  put(server, "port", port);
  put(server, "method", std::move(creds->first));
  put(server, "password", std::move(creds->second));
  Json out = proxy_outbound("shadowsocks", false);
  put(put(out, "settings", obj(1)), "servers", array_of(std::move(server)));
  return out;
}

// Does not go through stream_settings: transport and TLS are fixed here, so type, security, fp,
// alpn and fm in the link are ignored.
Json hysteria_outbound(std::string_view host, uint16_t port, std::string&& user, Params& query) {
  Json settings = obj(3);
  put(settings, "address", host);
  put(settings, "port", port);
  put(settings, "version", 2);

  Json hysteria = obj(2);
  put(hysteria, "version", 2);
  put(hysteria, "auth", std::move(user));

  // Remembered as a flag because it is needed twice, for the size and for the key, before the
  // value is moved out.
  const bool pin = !query[Params::PinSha256].empty();
  Json tls = obj(pin ? 3 : 2);
  put(tls, "serverName", query.take(Params::Sni));
  put(tls, "alpn", array_of("h3"));
  if (pin) put(tls, "pinnedPeerCertSha256", query.take(Params::PinSha256));

  // Any other obfs value is dropped and the link is still accepted.
  const bool salamander = std::string_view(query[Params::Obfs]) == "salamander";
  Json stream = obj(salamander ? 5 : 4);
  put(stream, "network", "hysteria");
  put(stream, "hysteriaSettings", std::move(hysteria));
  put(stream, "security", "tls");
  put(stream, "tlsSettings", std::move(tls));
  if (salamander) {
    Json mask = obj(2);
    put(mask, "type", "salamander");
    put(put(mask, "settings", obj(1)), "password", query.take(Params::ObfsPassword));
    // The mask list is nested under "udp", which accounts for the fifth key reserved above.
    put(put(stream, "finalmask", obj(1)), "udp", array_of(std::move(mask)));
  }

  Json out = proxy_outbound("hysteria", true);
  put(out, "settings", std::move(settings));
  put(out, "streamSettings", std::move(stream));
  return out;
}

// Everything of the one-link configuration but the remarks and the proxy outbound.
Json config_template() {
  // Parts are finished first and then moved into config, so each is built once and not copied.
  Json dns = obj(2);
  put(dns, "servers", array_of("1.1.1.1", "1.0.0.1"));
  put(dns, "queryStrategy", "UseIP");

  Json inbound = obj(6);
  put(inbound, "tag", "socks");
  put(inbound, "port", 10808);
  put(inbound, "listen", "127.0.0.1");
  put(inbound, "protocol", "socks");
  Json& inbound_settings = put(inbound, "settings", obj(2));
  put(inbound_settings, "udp", true);
  put(inbound_settings, "auth", "noauth");
  Json& sniffing = put(inbound, "sniffing", obj(3));
  put(sniffing, "enabled", true);
  put(sniffing, "routeOnly", false);
  put(sniffing, "destOverride", array_of("http", "tls", "quic"));

  Json direct = obj(2);
  put(direct, "tag", "direct");
  put(direct, "protocol", "freedom");
  Json block = obj(2);
  put(block, "tag", "block");
  put(block, "protocol", "blackhole");

  Json private_rule = obj(3);
  put(private_rule, "type", "field");
  put(private_rule, "ip", array_of("geoip:private"));
  put(private_rule, "outboundTag", "direct");
  Json proxy_rule = obj(3);
  put(proxy_rule, "type", "field");
  put(proxy_rule, "network", "tcp,udp");
  put(proxy_rule, "outboundTag", "proxy");
  Json routing = obj(2);
  put(routing, "domainStrategy", "AsIs");
  // Rules are tried in order. The second matches all TCP and UDP traffic, so private addresses
  // reach "direct" only because their rule stands first.
  put(routing, "rules", array_of(std::move(private_rule), std::move(proxy_rule)));

  Json config = obj(6);
  // Has to be a string, even though it is replaced: link_to_xray_config asks for a string
  // reference, which throws on another type.
  put(config, "remarks", "");
  put(put(config, "log", obj(1)), "loglevel", "warning");
  put(config, "dns", std::move(dns));
  put(config, "inbounds", array_of(std::move(inbound)));
  // The null keeps index 0 free for the outbound of the link; the tags of all three are what the
  // routing rules and the core refer to.
  put(config, "outbounds", array_of(nullptr, std::move(direct), std::move(block)));
  put(config, "routing", std::move(routing));
  return config;
}

}  // namespace

// Works in two phases: a linear scan while there are few entries, an index from the threshold on.
// In both, a repeated name keeps its first place and gets the new value.
void QueryMap::set(std::string name, std::string value) {
  if (index_.empty() && entries_.size() < kIndexThreshold) {
    for (auto& entry : entries_) {
      if (entry.first == name) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(name), std::move(value));
    // Reaching the threshold indexes everything stored so far; a non-empty index then sends later
    // calls to the second half of the function.
    if (entries_.size() == kIndexThreshold) {
      for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    }
    return;
  }
  // The size before appending is the place the new entry will get. The name is passed as an
  // lvalue, so the index copies it and it can still be moved into the entry.
  auto [it, inserted] = index_.try_emplace(name, entries_.size());
  if (!inserted) {
    entries_[it->second].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into entries_, so a later set that adds a name can invalidate it. Null means
// absent, which differs from a present but empty value.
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
  // "a=1&b=2&a=3" ends up as a=3, b=2, in that order.
  for (auto& [name, value] : form_urlencoded_parse(query)) map.set(std::move(name), std::move(value));
  return map;
}

// Absent and empty look the same to the caller; use find where the difference matters.
const std::string& query_param(const QueryMap& query, std::string_view name) {
  static const std::string empty;
  const std::string* value = query.find(name);
  return value ? *value : empty;
}

Json build_stream_settings(const QueryMap& query) {
  // A copy, since the writer moves values out and the caller's map is const.
  std::vector<std::pair<std::string, std::string>> pairs = query.entries();
  Params params(pairs);
  return stream_settings(params);
}

// Gives nothing for an unknown scheme, an unparsable URL, or a missing host or port; no default
// port is filled in.
std::optional<ShareLink> parse_share_link(std::string_view link) {
  enum class Scheme { Ss, Vless, Trojan, Hysteria };
  // A cheap test before the URL is parsed. Without "://" the whole text is compared, which rules
  // out nearly everything else.
  const std::string_view written = link.substr(0, link.find("://"));
  std::optional<Scheme> known;
  switch (written.size()) {
    case 2: if (iequals_ascii(written, "ss")) known = Scheme::Ss; break;
    case 3: if (iequals_ascii(written, "hy2")) known = Scheme::Hysteria; break;
    case 5: if (iequals_ascii(written, "vless")) known = Scheme::Vless; break;
    case 6: if (iequals_ascii(written, "trojan")) known = Scheme::Trojan; break;
    case 9: if (iequals_ascii(written, "hysteria2")) known = Scheme::Hysteria; break;
  }
  if (!known) return std::nullopt;
  const Scheme scheme = *known;

  std::optional<Url> url = url_parse(link);
  // Also guards the dereferences of host and port that follow.
  if (!url || !url->host || !url->port) return std::nullopt;
  std::string_view host = strip_brackets(*url->host);
  uint16_t port = *url->port;

  // Decoding here lets percent-encoded Base64 padding in an ss link, "%3D", reach ss_credentials
  // as plain '='.
  std::string user = decoded_text(url->username);
  ShareLink out;
  if (url->fragment) out.display_name = decoded_text(*url->fragment);

  if (scheme == Scheme::Ss) {
    // The only writer that can fail; the others accept whatever user text they get.
    std::optional<Json> outbound = ss_outbound(host, port, user);
    if (!outbound) return std::nullopt;
    out.outbound = std::move(*outbound);
    return out;
  }
  // A named local, because Params points into it until the writer is done. A link without a query
  // gives no pairs, and the writers use their defaults.
  std::vector<std::pair<std::string, std::string>> pairs =
      form_urlencoded_parse(url->query ? std::string_view(*url->query) : std::string_view());
  Params query(pairs);
  if (scheme == Scheme::Vless) {
    out.outbound = vless_outbound(host, port, std::move(user), query);
  } else if (scheme == Scheme::Trojan) {
    out.outbound = trojan_outbound(host, port, std::move(user), query);
  } else {
    out.outbound = hysteria_outbound(host, port, std::move(user), query);
  }
  return out;
}

std::optional<Json> link_to_xray_config(std::string_view text) {
  std::optional<ShareLink> link = parse_share_link(trim(text));
  if (!link) return std::nullopt;
  // Built once on first use; every call fills in its own copy, so the shared template stays
  // unchanged.
  static const Json base = config_template();
  Json config = base;
  // Into the template's own slots: the remarks text and the null first outbound.
  config["remarks"].get_ref<std::string&>() = std::move(link->display_name);
  // Index 0 is the null placeholder of the template; assigning over it leaves "direct" and "block"
  // in their places.
  config["outbounds"][0] = std::move(link->outbound);
  return config;
}

}  // namespace tuq

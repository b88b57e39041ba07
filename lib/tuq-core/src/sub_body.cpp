// Subscription bodies (JSON, share-link lines, base64 of lines) to Server records.
#include <algorithm>
#include <array>
#include <cstring>

#include "tuq/base64.hpp"
#include "tuq/crypto.hpp"
#include "tuq/share.hpp"
#include "tuq/sub.hpp"
#include "tuq/text.hpp"

namespace tuq {

namespace {

constexpr std::string_view kMiddleDot = " \xC2\xB7 ";  // " · "
constexpr std::string_view kBom = "\xEF\xBB\xBF";

using EndpointView = std::pair<std::string_view, uint16_t>;

// The result points into obj and is good only while obj is neither moved nor changed. A non-object
// gives null just as a missing key does, so look-ups can be chained without type checks. A key
// holding JSON null still gives a non-null pointer.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The value at the JSON Pointer "/outer/inner". Both tokens are plain names, so two member
// look-ups give what json_pointer gives, without building the tokens for every server.
const Json* at_path(const Json& doc, std::string_view outer, std::string_view inner) {
  const Json* v = member(doc, outer);
  return v ? member(*v, inner) : nullptr;
}

const std::string* string_at(const Json& doc, std::string_view outer, std::string_view inner) {
  const Json* v = at_path(doc, outer, inner);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

const Json* outbounds_array(const Json& config) {
  const Json* v = member(config, "outbounds");
  return v && v->is_array() ? v : nullptr;
}

// Views into the outbound; valid while it lives.
std::optional<EndpointView> outbound_address_view(const Json& outbound) {
  const Json* settings = member(outbound, "settings");
  if (!settings) return std::nullopt;
  // The address may stand in settings itself, so that is the default. A non-empty "vnext" array
  // wins over "servers", and only the front entry of either is read. An empty array counts as
  // absent.
  const Json* target = settings;
  const Json* vnext = member(*settings, "vnext");
  const Json* servers = member(*settings, "servers");
  if (vnext && vnext->is_array() && !vnext->empty()) {
    target = &vnext->front();
  } else if (servers && servers->is_array() && !servers->empty()) {
    target = &servers->front();
  }
  const std::string* address = string_member(*target, "address");
  if (!address || address->empty()) return std::nullopt;
  const Json* port = member(*target, "port");
  // Only whole numbers count: "443" and 443.0 do not.
  if (!port || !port->is_number_integer()) return std::nullopt;
  uint64_t value;
  if (port->is_number_unsigned()) {
    value = port->get<uint64_t>();
  } else {
    int64_t signed_value = port->get<int64_t>();
    if (signed_value < 0) return std::nullopt;
    value = static_cast<uint64_t>(signed_value);
  }
  // The range is checked before narrowing to 16 bits: 65979 would otherwise wrap to 443 and pass
  // for a real port.
  if (value < 1 || value > 65535) return std::nullopt;
  return EndpointView{*address, static_cast<uint16_t>(value)};
}

std::vector<EndpointView> proxy_endpoint_views(const Json& config) {
  std::vector<EndpointView> out;
  const Json* outbounds = outbounds_array(config);
  if (!outbounds) return out;
  for (const Json& outbound : *outbounds) {
    if (!is_proxy_outbound(outbound)) continue;
    auto endpoint = outbound_address_view(outbound);
    if (!endpoint) continue;
    // Address and port are compared together, so one host on two ports gives two entries. The
    // linear search keeps the order of first appearance.
    if (std::find(out.begin(), out.end(), *endpoint) == out.end()) out.push_back(*endpoint);
  }
  return out;
}

bool local_port_one(const EndpointView& e) {
  return e.second == 1 && (e.first == "0.0.0.0" || e.first == "127.0.0.1");
}

// What parsing needs of the endpoints: the first address and the placeholder test. Neither
// depends on repeated endpoints, so no list is built.
struct EndpointSummary {
  std::string_view first_address;  // empty without any endpoint (an address is never empty)
  bool placeholder = false;
  const Json* first_proxy = nullptr;  // the first proxy outbound, with or without an endpoint
};

// Gathers in one pass what add() and describe() need. The summary holds a view and a pointer into
// the outbounds, so it must not outlive them or be read after the entry is moved.
EndpointSummary summarize_outbounds(const Json& outbounds) {
  EndpointSummary summary;
  bool all_local = true;
  for (const Json& outbound : outbounds) {
    if (!is_proxy_outbound(outbound)) continue;
    // Set before the endpoint test, so a proxy without a readable address still supplies the
    // protocol label.
    if (!summary.first_proxy) summary.first_proxy = &outbound;
    auto endpoint = outbound_address_view(outbound);
    if (!endpoint) continue;
    if (summary.first_address.empty()) summary.first_address = endpoint->first;
    all_local = all_local && local_port_one(*endpoint);
  }
  // Without the address test, a configuration with no endpoint at all would count as a
  // placeholder, because all_local would still be true.
  summary.placeholder = !summary.first_address.empty() && all_local;
  return summary;
}

EndpointSummary summarize_endpoints(const Json& config) {
  const Json* outbounds = outbounds_array(config);
  return outbounds ? summarize_outbounds(*outbounds) : EndpointSummary{};
}

// The protocol label of a proxy outbound ("" without one).
std::string proxy_label(const Json* proxy) {
  if (!proxy) return {};
  // The dereference relies on the caller passing an outbound that is_proxy_outbound accepted,
  // since that requires a string "protocol".
  const std::string& protocol = *string_member(*proxy, "protocol");
  // Returned without network or security parts. describe() compares the label with exactly this
  // text to choose the Games group.
  if (std::string_view(protocol) == "hysteria") return "hysteria2";
  const Json* stream = member(*proxy, "streamSettings");
  const std::string* network = stream ? string_member(*stream, "network") : nullptr;
  const std::string* security = stream ? string_member(*stream, "security") : nullptr;
  // The plain transports "tcp" and "raw" are left out of the label, as is security "none". So
  // vless with ws and tls reads "vless · ws · tls", while vless with tcp and none reads just
  // "vless".
  const bool with_network = network && std::string_view(*network) != "tcp" && std::string_view(*network) != "raw";
  const bool with_security = security && !security->empty() && std::string_view(*security) != "none";
  std::string label;
  label.reserve(protocol.size() + (with_network ? kMiddleDot.size() + network->size() : 0) +
                (with_security ? kMiddleDot.size() + security->size() : 0));
  label += protocol;
  if (with_network) {
    label += kMiddleDot;
    label += *network;
  }
  if (with_security) {
    label += kMiddleDot;
    label += *security;
  }
  return label;
}

// The joiner U+200D and the variation selector U+FE0F belong to the set because they stand inside
// composed emoji. Without them split_flag_prefix would cut such an emoji in the middle.
bool in_flag_set(char32_t cp) {
  return (cp >= 0x1F300 && cp <= 0x1FAFF) || (cp >= 0x1F1E6 && cp <= 0x1F1FF) ||
         (cp >= 0x2600 && cp <= 0x27BF) || cp == 0x200D || cp == 0xFE0F;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The trimmed remarks text (empty when absent or no text).
std::string_view remarks_of(const Json& config) {
  const std::string* remarks = string_member(config, "remarks");
  return remarks ? trim(*remarks) : std::string_view{};
}

// Only the remarks feed the id, so it survives changes to the rest of the configuration. Servers
// with equal remarks, or with none, get the same six bytes and are told apart later by an "x"
// suffix.
std::array<uint8_t, 6> id_bytes(std::string_view remarks) {
  auto digest = sha256(remarks);
  std::array<uint8_t, 6> out{};
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

std::string id_hex(const std::array<uint8_t, 6>& bytes) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Every field but id and config.
Server describe(const Json& config, std::string_view remarks, bool is_first, const EndpointSummary& endpoints) {
  const std::string_view first_address = endpoints.first_address;
  Server server;
  auto [flag, name] = split_flag_prefix(remarks);
  // Remarks that are empty or consist only of flag characters leave no name. The first endpoint
  // address stands in, then the word "Server".
  if (name.empty()) name = first_address.empty() ? std::string("Server") : std::string(first_address);
  if (const std::string* description = string_at(config, "meta", "serverDescription")) {
    server.description = std::string(trim(*description));
  }
  server.protocol = proxy_label(endpoints.first_proxy);
  server.balancer = has_balancers(config);

  // The tests below run in order of priority and the first match wins: a name with both "mobile"
  // and "game" goes to Mobile, and "Auto game" goes to Games. The words are looked for in the
  // lower-cased name, so their case does not matter.
  const std::string lower = unicode_lower(name);
  // The whole flag must equal this pair, whereas the game controller further down may stand
  // anywhere among the flag characters.
  if (flag == "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB2") {  // regional indicators F, M
    server.group = ServerGroup::Mobile;
  } else if (contains(lower, "\xD0\xBC\xD0\xBE\xD0\xB1. \xD0\xB8\xD0\xBD\xD1\x82\xD0\xB5\xD1\x80\xD0\xBD\xD0\xB5\xD1\x82") ||
             contains(lower, "mobile") || contains(lower, "lte")) {  // "моб. интернет"
    server.group = ServerGroup::Mobile;
  } else if (contains(flag, "\xF0\x9F\x8E\xAE")) {  // U+1F3AE game controller
    server.group = ServerGroup::Games;
  } else if (contains(lower, "\xD0\xB4\xD0\xBB\xD1\x8F \xD0\xB8\xD0\xB3\xD1\x80") ||  // "для игр"
             contains(lower, "game")) {
    server.group = ServerGroup::Games;
  } else if (std::string_view(server.protocol) == "hysteria2") {
    server.group = ServerGroup::Games;
  } else if ((lower.starts_with("\xD0\xB0\xD0\xB2\xD1\x82\xD0\xBE") || lower.starts_with("auto")) &&  // "авто"
             (is_first || server.balancer)) {
    server.group = ServerGroup::Auto;
  } else {
    server.group = ServerGroup::Countries;
  }
  // Moved only now, because the group tests above still read flag.
  server.flag = std::move(flag);
  server.name = std::move(name);
  return server;
}

SubError error(SubError::Kind kind) { return SubError{kind, {}}; }

// Takes the entries of one body in order and handles each while it is still in the cache:
// whether a server comes first or a notice is kept only depends on the entries before it.
class BodyReader {
 public:
  // Room for this many entries at most, so the records are not moved while the list grows.
  void expect(size_t entries) {
    // The line count comes from the body, so the cap keeps a body of countless newlines from
    // reserving memory for records that add() would not store.
    entries = std::min(entries, max_servers_per_body);
    servers_.reserve(entries);
    keys_.reserve(entries);
  }

  // The entry is emptied on the way out: its tree then goes without asking for memory, which
  // may have run out meanwhile.
  void add(Json&& entry) {
    struct Release {
      Json& entry;
      ~Release() { json_release(entry); }
    } release{entry};
    const Json* outbounds = outbounds_array(entry);
    if (!outbounds) return;  // no configuration at all
    ++configs_;
    EndpointSummary endpoints = summarize_outbounds(*outbounds);
    if (endpoints.placeholder) {
      if (servers_.empty()) {
        if (const std::string* remarks = string_member(entry, "remarks")) notices_.emplace_back(trim(*remarks));
      }
      return;
    }
    if (servers_.size() >= max_servers_per_body) {
      ++left_out_;
      return;
    }
    std::string_view remarks = remarks_of(entry);
    Server server = describe(entry, remarks, servers_.empty(), endpoints);
    auto bytes = id_bytes(remarks);
    server.id = id_hex(bytes);
    uint64_t key = 0;
    for (uint8_t b : bytes) key = (key << 8) | b;
    keys_.emplace_back(key, static_cast<uint32_t>(servers_.size()));
    server.config = std::move(entry);
    servers_.push_back(std::move(server));
  }

  size_t left_out() const { return left_out_; }

  // Moves the collected lists out, so it is meant to be called once, after the last add().
  std::variant<std::vector<Server>, SubError> finish() {
    if (configs_ == 0) return error(SubError::Kind::Format);
    if (servers_.empty()) return SubError{SubError::Kind::Notice, std::move(notices_)};
    // Ids of one body are only ever given here, so the ids taken for one 6-byte prefix are that
    // prefix followed by 0..n-1 "x": the k-th server of a prefix, in body order, gets k of them.
    std::sort(keys_.begin(), keys_.end());
    size_t run = 0;
    for (size_t i = 1; i < keys_.size(); ++i) {
      run = keys_[i].first == keys_[i - 1].first ? run + 1 : 0;
      // Three servers with the same remarks get run 0, 1 and 2, hence the id, the id with "x" and
      // the id with "xx". As "x" is not a hex digit, a suffixed id cannot equal the id of another
      // prefix.
      servers_[keys_[i].second].id.append(run, 'x');
    }
    // The explicit move is needed because a member converted to the variant would otherwise be
    // copied.
    return std::move(servers_);
  }

 private:
  size_t configs_ = 0;
  size_t left_out_ = 0;
  std::vector<Server> servers_;
  std::vector<std::string> notices_;
  std::vector<std::pair<uint64_t, uint32_t>> keys_;  // id prefix, server index
};

}  // namespace

std::string_view server_group_text(ServerGroup group) {
  switch (group) {
    case ServerGroup::Auto: return "auto";
    case ServerGroup::Countries: return "countries";
    case ServerGroup::Games: return "games";
    case ServerGroup::Mobile: return "mobile";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// The inverse of server_group_text. The match is exact, so "Auto" gives no group, and new groups
// must be added to both functions.
std::optional<ServerGroup> server_group_from_text(std::string_view text) {
  if (text == "auto") return ServerGroup::Auto;
  if (text == "countries") return ServerGroup::Countries;
  if (text == "games") return ServerGroup::Games;
  if (text == "mobile") return ServerGroup::Mobile;
  return std::nullopt;
}

std::string_view subscription_error_code(const SubError& error) {
  switch (error.kind) {
    case SubError::Kind::Empty: return "empty";
    case SubError::Kind::Notice: return "notice";
    case SubError::Kind::Format: return "format";
  }
  return "format";
}

// Works by exclusion: a string protocol that is not in the list counts as a proxy, even an unknown
// one. The comparison is case-sensitive, and an outbound without a string protocol is not a proxy.
bool is_proxy_outbound(const Json& outbound) {
  const std::string* protocol = string_member(outbound, "protocol");
  if (!protocol) return false;
  static constexpr std::string_view not_proxies[] = {"freedom", "blackhole", "dns", "loopback", "block"};
  return std::find(std::begin(not_proxies), std::end(not_proxies), *protocol) == std::end(not_proxies);
}

// Copies the address, so the result may outlive the outbound, unlike the view it is made from.
std::optional<std::pair<std::string, uint16_t>> outbound_address(const Json& outbound) {
  auto view = outbound_address_view(outbound);
  if (!view) return std::nullopt;
  return std::pair<std::string, uint16_t>(std::string(view->first), view->second);
}

std::vector<std::pair<std::string, uint16_t>> proxy_endpoints(const Json& config) {
  std::vector<std::pair<std::string, uint16_t>> out;
  for (const auto& [address, port] : proxy_endpoint_views(config)) out.emplace_back(std::string(address), port);
  return out;
}

// A configuration without an outbounds array gets the default summary and so is not a placeholder.
bool is_placeholder_config(const Json& config) { return summarize_endpoints(config).placeholder; }

bool has_balancers(const Json& config) {
  const Json* balancers = at_path(config, "routing", "balancers");
  return balancers && balancers->is_array() && !balancers->empty();
}

std::string outbound_label(const Json& config) {
  const Json* outbounds = outbounds_array(config);
  if (!outbounds) return {};
  auto it = std::find_if(outbounds->begin(), outbounds->end(), [](const Json& o) { return is_proxy_outbound(o); });
  return proxy_label(it == outbounds->end() ? nullptr : &*it);
}

std::pair<std::string, std::string> split_flag_prefix(std::string_view text) {
  text = trim(text);
  size_t end = 0;
  while (end < text.size()) {
    size_t next = end;
    if (!in_flag_set(next_code_point(text, next))) break;
    // The position advances only after a code point has passed the test, so the first other
    // character stays in the name. A space ends the flag too: U+1F1E9 U+1F1EA followed by "
    // Berlin" splits into the two indicators and "Berlin".
    end = next;
  }
  return {std::string(text.substr(0, end)), std::string(trim(text.substr(end)))};
}

// Collects from every placeholder in the list, whereas BodyReader stops at the first server.
// Placeholders without text remarks add nothing.
std::vector<std::string> placeholder_notices(const std::vector<Json>& configs) {
  std::vector<std::string> notices;
  for (const Json& config : configs) {
    if (!is_placeholder_config(config)) continue;
    if (const std::string* remarks = string_member(config, "remarks")) notices.emplace_back(trim(*remarks));
  }
  return notices;
}

// The caller keeps ids across calls. Starting from an empty list and passing servers in body order
// gives the same suffixes as BodyReader::finish. The configuration is copied here, not moved.
Server server_from_config(const Json& config, bool is_first, std::vector<std::string>& ids) {
  std::string_view remarks = remarks_of(config);
  Server server = describe(config, remarks, is_first, summarize_endpoints(config));
  server.id = id_hex(id_bytes(remarks));
  while (std::find(ids.begin(), ids.end(), server.id) != ids.end()) server.id += 'x';
  ids.push_back(server.id);
  server.config = config;
  return server;
}

std::variant<std::vector<Server>, SubError> parse_subscription(std::string_view body, size_t* left_out) {
  std::string_view text = trim(body);
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (text.empty()) return error(SubError::Kind::Empty);

  BodyReader reader;
  if (text.front() == '[') {
    // Element by element: a hostile array of millions of tiny values never becomes a document.
    if (!json_parse_array_elements(text, [&reader](Json&& element) { reader.add(std::move(element)); })) {
      return error(SubError::Kind::Format);
    }
  } else if (text.front() == '{') {
    std::optional<Json> doc = json_parse(text);
    if (!doc || !doc->is_object()) return error(SubError::Kind::Format);
    reader.add(std::move(*doc));
  } else {
    std::string decoded;
    std::string_view lines_text = text;
    if (!contains(text, "://")) {
      // White space is passed over while decoding: a copy of the body without it would cost
      // as much again as the body.
      auto bytes = b64_decode_spaced(text, B64Alphabet::Standard);
      if (!bytes) bytes = b64_decode_spaced(text, B64Alphabet::UrlSafe);
      if (!bytes || !is_valid_utf8(*bytes)) return error(SubError::Kind::Format);
      decoded = std::move(*bytes);
      lines_text = decoded;
    }
    // One line at a time, as split_lines cuts them, without a list of every line of the body.
    size_t lines = 1;
    for (size_t nl = lines_text.find('\n'); nl != std::string_view::npos; nl = lines_text.find('\n', nl + 1)) ++lines;
    reader.expect(lines);
    size_t pos = 0;
    while (pos <= lines_text.size()) {
      size_t nl = std::min(lines_text.find('\n', pos), lines_text.size());
      std::string_view line = lines_text.substr(pos, nl - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto config = link_to_xray_config(line)) reader.add(std::move(*config));
      pos = nl + 1;
    }
  }
  if (left_out) *left_out = reader.left_out();
  return reader.finish();
}

}  // namespace tuq

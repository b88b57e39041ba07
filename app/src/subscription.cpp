// Subscription fetch, import and automatic refresh.
#include "subscription.hpp"

#include <algorithm>
#include <initializer_list>
#include <new>
#include <variant>

#include "api.hpp"
#include "core.hpp"
#include "tuq/links.hpp"
#include "tuq/text.hpp"
#include "tuq/url.hpp"

namespace tuq {

namespace {

using namespace std::chrono_literals;

// Tab and printable ASCII pass. An empty value passes too, since all_of is true for no characters.
// One other byte, such as a raw UTF-8 one, fails the whole value.
bool is_plain_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == 0x09 || (b >= 0x20 && b <= 0x7E);
  });
}

// Sign and representation decide in which C++ type two numbers can be compared without loss.
enum class NumberKind { NonNegative, Negative, Float };

// The caller has to pass a number, as get throws on other types. The unsigned test comes first
// because a value of 2^63 or more would turn negative through int64_t.
NumberKind number_kind(const Json& v) {
  if (v.is_number_float()) return NumberKind::Float;
  if (v.is_number_unsigned() || v.get<int64_t>() >= 0) return NumberKind::NonNegative;
  return NumberKind::Negative;
}

// Numbers of different kinds are never equal, so 1 and 1.0 differ. An integer 5 held as signed
// equals a 5 held as unsigned, because both are NonNegative and compared as uint64_t.
bool numbers_equal(const Json& a, const Json& b) {
  NumberKind kind = number_kind(a);
  if (kind != number_kind(b)) return false;
  switch (kind) {
    case NumberKind::Float:
      return a.get<double>() == b.get<double>();
    case NumberKind::Negative:
      return a.get<int64_t>() == b.get<int64_t>();
    case NumberKind::NonNegative:
      break;
  }
  auto as_unsigned = [](const Json& v) {
    return v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
  };
  return as_unsigned(a) == as_unsigned(b);
}

// Keeps a transport error free of the paths and queries of the URLs it was made for (the
// candidate and the URL it came from), whatever the HTTP layer says.
std::string scrub_error(std::string message, const std::string& origin,
                        std::initializer_list<std::string_view> urls) {
  // An empty search text is found at every position, so without the guard the loop would insert
  // forever. The search resumes behind the inserted text, so a replacement that contains the
  // search text is not replaced again.
  auto replace_all = [&message](std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (size_t at = message.find(what); at != std::string::npos; at = message.find(what, at + with.size())) {
      message.replace(at, what.size(), with);
    }
  };
  // Whole URLs go before their parts, while they still match. The caller lists the longer
  // candidate before its mirror; the other way round, replacing the mirror would leave "/json"
  // behind the origin.
  for (std::string_view url : urls) replace_all(url, origin);
  for (std::string_view text : urls) {
    auto url = url_parse(text);
    if (!url) continue;
    // A path of just "/" is skipped, because removing it would strip every slash from the message.
    if (url->path.size() > 1) replace_all(url->path, "");
    if (url->query) replace_all(*url->query, "");
    if (url->fragment) replace_all(*url->fragment, "");
  }
  return message;
}

// The sizes have to agree with what append_utf8 writes, since body_text checks its limit against
// them. U+FFFD counts as 3.
size_t utf8_length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// The body as text with each invalid UTF-8 sequence replaced by U+FFFD. A valid body (every
// real one) becomes the text without a copy; none when the text would pass `limit`.
std::optional<std::string> body_text(std::string body, uint64_t limit) {
  // The limit is not compared here, as a valid body keeps the size it arrived with; the fetch
  // gives the same number to the request as max_body.
  if (is_valid_utf8(body)) return body;
  // The first pass only measures. Repair can make the text longer: ten bad bytes replaced one by
  // one become 30. The limit is therefore tested before anything is allocated.
  uint64_t size = 0;
  for (size_t i = 0; i < body.size();) size += utf8_length(next_code_point(body, i));
  if (size > limit) return std::nullopt;
  std::string text;
  text.reserve(static_cast<size_t>(size));
  for (size_t i = 0; i < body.size();) append_utf8(text, next_code_point(body, i));
  return text;
}

std::string too_large_error() {
  return "network: the answer is larger than " + std::to_string(max_subscription_bytes) + " bytes";
}

// One route for a fetch. The flag goes to transport.send so that a custom sender can tell the two
// routes apart.
struct FetchClient {
  std::shared_ptr<HttpClient> http;
  bool proxied = false;
};

// "network: {}" with the HTTP client's own words for the same failure.
std::string out_of_memory_error() { return "network: out of memory"; }

// Both stores change nothing when memory runs out before the new list is in place
// (std::bad_alloc); what follows needs none that matters.
void store_notice(const AppHandle& app, const std::string& url, SubMeta meta, std::vector<std::string> notices) {
  AppState& st = *app.state;
  Subscription record{url, std::move(meta), unix_now(), std::move(notices), std::nullopt};
  replace_servers(st, {}, [&](Persist& p, const std::vector<Server>&, const std::vector<Server>&) {
    p.subscription = std::move(record);
  });
  emit_state(app);
}

void store_servers(const AppHandle& app, const std::string& url, SubMeta meta, std::vector<Server> list) {
  AppState& st = *app.state;
  std::optional<ServerConfig> old_config;
  std::optional<ServerConfig> new_config;
  Subscription record{url, std::move(meta), unix_now(), {}, std::nullopt};
  replace_servers(st, std::move(list), [&](Persist& p, const std::vector<Server>& current,
                                           const std::vector<Server>& fresh) {
    old_config.reset();
    new_config.reset();
    if (p.selected) {
      for (const auto& s : current) {
        if (s.id == *p.selected) {
          old_config = s.config;
          break;
        }
      }
    }
    const Server* chosen = nullptr;
    if (p.selected) {
      for (const auto& s : fresh) {
        if (s.id == *p.selected) {
          chosen = &s;
          break;
        }
      }
    }
    if (!chosen && !fresh.empty()) chosen = &fresh.front();
    if (chosen) {
      p.selected = chosen->id;
      new_config = chosen->config;
    } else {
      p.selected.reset();
    }
    p.subscription = std::move(record);
  });
  emit_state(app);

  try {
    if (!new_config) return;
    if (old_config) {
      if (*old_config == *new_config) return;
      Json old_tree = old_config->tree();
      Json new_tree = new_config->tree();
      const bool same = json_value_equal(old_tree, new_tree);
      json_release(old_tree);  // trees let go without asking for memory
      json_release(new_tree);
      if (same) return;
    }
    bool connected = st.status.with([](const Status& s) { return s.state == "connected"; });
    if (!connected) return;
    log_line(st.data_dir, "subscription changed the running config: restarting the core");
    spawn_task(app.executor, restart_core_after_refresh(app));
  } catch (const std::bad_alloc&) {
    // The servers are stored; the core keeps its config until the next connect.
  }
}

// The URL has to match, so a fallback announced by one subscription is not used when fetching
// another.
std::optional<std::string> copy_fallback(AppState& st, const std::string& url) {
  return st.persist.with([&](const Persist& p) -> std::optional<std::string> {
    if (p.subscription && p.subscription->url == url) return p.subscription->meta.fallback_url;
    return std::nullopt;
  });
}

}  // namespace

// Names come out in lower case, which parse_sub_headers relies on for its exact comparisons.
// Headers A: 1, B: 2, a: 3 become a: 1, a: 3, b: 2. The groups hold pointers into `headers`, which
// outlives them.
HeaderPairs header_pairs(const HttpHeaders& headers) {
  // The values of one name go together, names in the order they first appeared.
  std::vector<std::pair<std::string, std::vector<const std::string*>>> groups;
  for (const auto& [name, value] : headers) {
    std::string lower = ascii_lower(name);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == lower; });
    if (it == groups.end()) {
      groups.emplace_back(std::move(lower), std::vector<const std::string*>{&value});
    } else {
      it->second.push_back(&value);
    }
  }
  HeaderPairs out;
  for (const auto& [name, values] : groups) {
    for (const std::string* value : values) {
      // Only the unfit value is dropped; other values of the same name stay.
      if (is_plain_header_value(*value)) out.emplace_back(name, *value);
    }
  }
  return out;
}

// Takes digits with at most one leading plus: "+24" gives 24, while "", "0", "-3", "1.5" and "++5"
// give none.
std::optional<uint32_t> parse_update_interval(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so n is at most UINT32_MAX before the next multiplication and the
    // 64-bit value cannot wrap. "4294967296" is rejected at its last digit.
    if (n > UINT32_MAX) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// If a name repeats, the last value that is not blank wins, even when it does not parse: an
// interval of "12" followed by "x" ends as none. Unknown names are ignored.
SubMeta parse_sub_headers(const HeaderPairs& pairs) {
  SubMeta m;
  for (const auto& [name, raw] : pairs) {
    std::string_view v = trim(raw);
    if (v.empty()) continue;
    if (name == "profile-title") {
      m.title = decode_header_text(v);
    } else if (name == "subscription-userinfo") {
      m.userinfo = parse_userinfo_header(v);
    } else if (name == "profile-update-interval") {
      m.update_interval_h = parse_update_interval(v);
    } else if (name == "announce") {
      m.announce = decode_header_text(v);
    } else if (name == "support-url") {
      m.support_url = https_url_or_none(v);
    } else if (name == "profile-web-page-url") {
      m.web_page_url = https_url_or_none(v);
    } else if (name == "fallback-url") {
      m.fallback_url = https_url_or_none(v);
    } else if (name == "ping-type") {
      m.ping_type = std::string(v);
    } else if (name == "sub-info-text") {
      std::string text = decode_header_text(v);
      // A text of "0" stands for no text at all.
      m.info_text = text == "0" ? std::nullopt : std::optional<std::string>(std::move(text));
    } else if (name == "sub-info-color") {
      m.info_color = std::string(v);
    } else if (name == "sub-info-button-text") {
      m.info_button_text = decode_header_text(v);
    } else if (name == "sub-info-button-link") {
      m.info_button_link = https_url_or_none(v);
    } else if (name == "sub-expire") {
      // Both "1" and "true" switch this on, and other values set it to false. The device limit
      // flag below takes only "true".
      m.expire_notice = v == "1" || iequals_ascii(v, "true");
    } else if (name == "sub-expire-button-link") {
      m.expire_button_link = https_url_or_none(v);
    } else if (name == "x-hwid-max-devices-reached") {
      m.device_limit_reached = iequals_ascii(v, "true");
    }
  }
  return m;
}

// Lets a plain http loopback URL through only if the API base is itself plain http, the ports
// agree and the path starts with /__qa/sub/. With a base on port 8080, a localhost URL on 8080
// passes and one on 8081 does not.
std::optional<std::string> qa_subscription_url(std::string_view input) {
  const std::string base = api_base();
  constexpr std::string_view scheme = "http://";
  constexpr std::string_view suffix = "/api/v1";
  if (!base.starts_with(scheme) || !base.ends_with(suffix) || base.size() < scheme.size() + suffix.size()) {
    return std::nullopt;
  }
  std::string_view authority = std::string_view(base).substr(scheme.size(), base.size() - scheme.size() - suffix.size());
  size_t colon = authority.rfind(':');
  std::string_view port = colon == std::string_view::npos ? authority : authority.substr(colon + 1);

  std::string_view t = trim(input);
  std::string_view rest;
  for (std::string_view prefix : {std::string_view("http://127.0.0.1:"), std::string_view("http://localhost:")}) {
    if (t.starts_with(prefix)) {
      rest = t.substr(prefix.size());
      break;
    }
  }
  // The path must follow the port directly, so port 80801 does not pass as 8080.
  if (rest.empty() || !rest.starts_with(port) || !rest.substr(port.size()).starts_with("/__qa/sub/")) {
    return std::nullopt;
  }
  return std::string(t);
}

// Numbers are handled before the type test, because signed and unsigned integers have different
// JSON types and would be rejected there. Object keys may come in any order, while array items are
// compared by position.
bool json_value_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      // With equal sizes, finding every key of a in b is enough to show that b has no extra ones.
      auto other = b.find(it.key());
      if (other == b.end() || !json_value_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_value_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Keeps scheme, host and an explicit port, so log lines and errors show where a request went
// without its path or query.
std::string url_origin(std::string_view url) {
  auto parsed = url_parse(url);
  if (!parsed) return "(bad url)";
  std::string out = parsed->scheme + "://" + parsed->host.value_or("");
  if (parsed->port) out += ":" + std::to_string(*parsed->port);
  return out;
}

namespace {

// One candidate's answer: an error of that candidate (the fetch goes on with the next), or
// the fetch's result once servers or notices are stored.
std::variant<std::string, SubResult> take_answer(const AppHandle& app, const std::string& url,
                                                 const std::string& candidate, const std::string& mirror,
                                                 HttpResult& result) {
  HttpResponse* response = std::get_if<HttpResponse>(&result);
  if (!response) {
    const HttpError& failure = std::get<HttpError>(result);
    if (failure.out_of_memory) return out_of_memory_error();
    return "network: " + scrub_error(failure.message, url_origin(candidate), {candidate, mirror, url});
  }
  if (response->status < 200 || response->status > 299) return "http_" + std::to_string(response->status);
  std::optional<std::string> text = body_text(std::move(response->body), max_subscription_bytes);
  if (!text) return too_large_error();

  SubMeta meta = parse_sub_headers(header_pairs(response->headers));
  size_t left_out = 0;
  auto parsed = parse_subscription(*text, &left_out);
  text.reset();
  if (auto* failure = std::get_if<SubError>(&parsed)) {
    if (failure->kind == SubError::Kind::Notice) {
      store_notice(app, url, std::move(meta), std::move(failure->notices));
      return SubResult("notice");
    }
    return "format: " + std::string(subscription_error_code(*failure));
  }
  if (left_out > 0) {
    log_line(app.state->data_dir, "subscription: " + std::to_string(left_out) + " servers past the first " +
                                      std::to_string(max_servers_per_body) + " left out");
  }
  store_servers(app, url, std::move(meta), std::move(std::get<std::vector<Server>>(parsed)));
  return SubResult();
}

// Memory that runs out anywhere in a fetch ends it with that error, not the process.
Task<SubResult> fetch_candidates(AppHandle app, std::string url, SubTransport transport) {
  AppState& st = *app.state;
  const std::string hwid = hwid_or_empty(st);
  const std::optional<std::string> fallback = copy_fallback(st, url);
  std::string last_error = "network";

  std::vector<FetchClient> clients{{st.http_client, false}};
  const uint16_t mixed_port = st.persist.with([](const Persist& p) { return p.settings.mixed_port; });
  const bool connected = st.status.with([](const Status& s) { return s.state == "connected"; });
  if (connected) {
    HttpOptions options;
    options.proxy = "http://127.0.0.1:" + std::to_string(mixed_port);
    options.connect_timeout = 0ms;
    options.timeout = 25s;
    if (auto proxied = HttpClient::create(std::move(options))) clients.push_back({std::move(proxied), true});
  }

  const bool qa = qa_subscription_url(url).has_value();
  const std::vector<std::string> mirrors =
      subscription_mirrors(url, fallback ? std::optional<std::string_view>(*fallback) : std::nullopt,
                           transport.hosts);

  for (const FetchClient& client : clients) {
    for (const std::string& mirror : mirrors) {
      std::vector<std::string> candidates;
      if (!qa) candidates.push_back(mirror + "/json");
      candidates.push_back(mirror);
      for (const std::string& candidate : candidates) {
        HttpRequest request;
        request.url = candidate;
        request.headers = subscription_headers(hwid, os_version(), device_name());
        request.https_only = true;
        request.plain_origin = qa_plain_origin();
        request.max_body = max_subscription_bytes;
        // Not a conditional expression: g++ 12 destroys a co_await temporary there twice.
        HttpResult result = HttpError{};
        if (transport.send) {
          result = co_await transport.send(*client.http, client.proxied, std::move(request));
        } else {
          result = co_await client.http->send(std::move(request));
        }

        std::optional<std::string> error;
        try {
          auto taken = take_answer(app, url, candidate, mirror, result);
          if (auto* done = std::get_if<SubResult>(&taken)) co_return std::move(*done);
          error = std::move(std::get<std::string>(taken));
        } catch (const std::bad_alloc&) {
          error = out_of_memory_error();
        }
        // A body that is not a subscription is not logged.
        if (!error->starts_with("format: ")) log_line(st.data_dir, "sub " + url_origin(candidate) + ": " + *error);
        last_error = std::move(*error);
        if (last_error.starts_with("http_404")) break;
      }
    }
  }

  st.persist.with([&](Persist& p) {
    if (p.subscription && p.subscription->url == url) p.subscription->last_error = last_error;
  });
  emit_state(app);
  co_return last_error;
}

}  // namespace

Task<SubResult> fetch_subscription(AppHandle app, std::string url, SubTransport transport) {
  try {
    co_return co_await fetch_candidates(std::move(app), std::move(url), std::move(transport));
  } catch (const std::bad_alloc&) {
    co_return out_of_memory_error();
  }
}

// No value means 12 hours, 0 means one hour, and the rest is capped at 168 hours: 200 gives 168 *
// 3600 = 604800 seconds.
std::chrono::seconds refresh_interval(std::optional<uint32_t> update_interval_h) {
  uint64_t hours = update_interval_h.value_or(12);
  if (hours == 0) return std::chrono::seconds(3600);
  return std::chrono::seconds(std::min<uint64_t>(hours, 168) * 3600);
}

// If the clock was set back behind updated_at, the elapsed time is 0 instead of a huge wrapped
// number. With a 24 hour interval and updated_at 1000, the refresh is due from 87400 on.
bool refresh_due(const Subscription& subscription, uint64_t now) {
  uint64_t elapsed = now > subscription.updated_at ? now - subscription.updated_at : 0;
  return elapsed >= static_cast<uint64_t>(refresh_interval(subscription.meta.update_interval_h).count());
}

// The first round after first_delay refreshes whatever the age of the record; later rounds ask
// refresh_due. The loop has no exit of its own.
Task<> run_subscription_updater(AppHandle app, UpdaterTiming timing) {
  co_await sleep_for(timing.first_delay);
  bool forced = true;
  for (;;) {
    const uint64_t now = timing.now();
    // The URL is copied out, so nothing from the record is held while the fetch is awaited.
    std::optional<std::string> url = app.state->persist.with([&](const Persist& p) -> std::optional<std::string> {
      if (!p.subscription) return std::nullopt;
      if (!forced && !refresh_due(*p.subscription, now)) return std::nullopt;
      return p.subscription->url;
    });
    // Cleared even if there was no subscription yet, so one added later follows its interval.
    forced = false;
    // Failures are already in the log through the fetch.
    if (url) co_await fetch_subscription(app, std::move(*url), timing.transport);
    // A failed fetch does not touch updated_at, so an overdue subscription is tried again after
    // every period.
    co_await sleep_for(timing.period);
  }
}

// Owns its copy of `app` for as long as the restart runs, since store_servers has returned by
// then.
Task<> restart_core_after_refresh(AppHandle app) { co_await restart_core(app); }

// A bad link ends with a "link:" code before any request. The current subscription is replaced
// only once the fetch gets servers or a notice, so a failed add leaves it in place.
Task<SubResult> add_subscription(AppHandle app, std::string input, SubTransport transport) {
  std::string url;
  if (auto qa = qa_subscription_url(input)) {
    url = std::move(*qa);
  } else {
    auto parsed = parse_import_link(input, transport.hosts);
    if (auto* error = std::get_if<LinkError>(&parsed)) co_return "link:" + std::string(link_error_code(*error));
    url = std::move(std::get<std::string>(parsed));
  }
  SubResult result = co_await fetch_subscription(app, std::move(url), std::move(transport));
  if (result) log_line(app.state->data_dir, "add subscription: " + *result);
  co_return result;
}

// Fetches at once, without asking refresh_due.
Task<SubResult> refresh_subscription(AppHandle app, SubTransport transport) {
  auto url = app.state->persist.with([](const Persist& p) -> std::optional<std::string> {
    if (!p.subscription) return std::nullopt;
    return p.subscription->url;
  });
  if (!url) co_return "no_subscription";
  co_return co_await fetch_subscription(app, std::move(*url), std::move(transport));
}

// The core is disconnected first, while the selection and servers it was started from still exist.
// Both stores are then cleared and saved before the state is emitted.
Task<SubResult> remove_subscription(AppHandle app) {
  co_await disconnect_core(app);
  AppState& st = *app.state;
  st.persist.with([](Persist& p) {
    p.subscription.reset();
    p.selected.reset();
    p.pings.clear();
  });
  st.servers.with([](std::vector<Server>& list) { list.clear(); });
  save_state(st);
  save_servers(st);
  emit_state(app);
  co_return std::nullopt;
}

// The flag is set before the disconnect is awaited, so code that reads it meanwhile sees the new
// value. Freezing also stops a connection still being made; unfreezing does not reconnect.
Task<SubResult> set_frozen(AppHandle app, bool frozen) {
  app.state->frozen.store(frozen);
  std::string state = app.state->status.with([](const Status& s) { return s.state; });
  if (frozen && (state == "connected" || state == "connecting")) co_await disconnect_core(app);
  co_return std::nullopt;
}

}  // namespace tuq

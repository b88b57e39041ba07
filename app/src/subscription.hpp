#pragma once
// Module subscription: downloads the user's subscription over every client, mirror and URL
// form until one answer yields servers or a notice, stores it, and refreshes it in the
// background on the interval the subscription announces. Also the page's four subscription
// commands.
//
// Privacy: a subscription URL's path holds the user's token. Log lines name a candidate by
// its origin (scheme, host, port) only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http.hpp"
#include "runtime.hpp"
#include "state.hpp"
#include "tuq/hosts.hpp"
#include "tuq/json.hpp"
#include "tuq/sub.hpp"

namespace tuq {

// Success, or an error text ("network", "network: …", "http_404", "format: empty", "notice",
// "link:not_tuq", "no_subscription").
using SubResult = std::optional<std::string>;

// The largest subscription body read: far above what the body parser takes (10,000 servers).
inline constexpr uint64_t max_subscription_bytes = uint64_t{32} << 20;

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// How a fetch reaches the network. Tests point the service's hosts elsewhere or record the
// attempts; the default sends each request with the client it is given.
struct SubTransport {
  SubHosts hosts = build_sub_hosts();
  // `proxied` tells the local-proxy client from the shared one. Empty: client.send(request).
  std::function<Task<HttpResult>(const HttpClient& client, bool proxied, HttpRequest request)> send;
};

// Fetches `url` (used unchanged) and stores the result: servers, or a notice (answered with
// the error "notice"). When every candidate fails the stored state is left alone except the
// stored subscription's last_error, and the last error is returned.
Task<SubResult> fetch_subscription(AppHandle app, std::string url, SubTransport transport = {});

// The headers whose values are plain text (tab or 0x20 to 0x7E only), names in lower case,
// the values of a repeated name together in the order received.
HeaderPairs header_pairs(const HttpHeaders& headers);

// The subscription's metadata from its response headers; later headers of a name replace
// earlier ones, empty values are skipped.
SubMeta parse_sub_headers(const HeaderPairs& pairs);

// "+"? digits, 1 to 4294967295; anything else (0 included) is none.
std::optional<uint32_t> parse_update_interval(std::string_view value);

// The trimmed input when it is a subscription URL of the local test back end that TUQ_QA_API
// names ("http://127.0.0.1:<port>/__qa/sub/…" or the same on localhost); else none.
std::optional<std::string> qa_subscription_url(std::string_view input);

// JSON value equality in which key order does not matter and numbers are equal only when of
// the same kind (non-negative integer, negative integer, floating point): 1 and 1.0 differ.
bool json_value_equal(const Json& a, const Json& b);

// The scheme, host and (when written) port of a URL, for log lines.
std::string url_origin(std::string_view url);

// ---- automatic refresh ----

// The time between refreshes for an announced interval: absent 12 h, 0 1 h, at most 168 h.
std::chrono::seconds refresh_interval(std::optional<uint32_t> update_interval_h);

// Whether a stored subscription fetched at `updated_at` is due at `now` (Unix seconds).
bool refresh_due(const Subscription& subscription, uint64_t now);

struct UpdaterTiming {
  std::chrono::steady_clock::duration first_delay = std::chrono::seconds(2);
  std::chrono::steady_clock::duration period = std::chrono::seconds(300);
  std::function<uint64_t()> now = [] { return unix_now(); };  // Unix seconds
  SubTransport transport;
};

// The endless background task: a forced refresh after `first_delay`, then a check every
// `period`.
Task<> run_subscription_updater(AppHandle app, UpdaterTiming timing = {});

// Awaits restart_core and drops its result.
Task<> restart_core_after_refresh(AppHandle app);

// ---- commands (null on success, else the error text) ----

Task<SubResult> add_subscription(AppHandle app, std::string input, SubTransport transport = {});
Task<SubResult> refresh_subscription(AppHandle app, SubTransport transport = {});
Task<SubResult> remove_subscription(AppHandle app);
Task<SubResult> set_frozen(AppHandle app, bool frozen);

}  // namespace tuq

#pragma once
// Module api: the client of the service's back-end account API. The base address, one request
// function, the account's tokens with their renewal and the device sign-in, the device's
// identity, and the four account commands. The tokens and the device key never leave this
// module except towards the back end: they are not logged and never reach the page.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime.hpp"
#include "state.hpp"
#include "tuq/hosts.hpp"
#include "tuq/json.hpp"

namespace tuq {

// An account operation's outcome: the answer's JSON value, or the ApiError object
// {"code": HTTP status or 0, "detail": text}.
struct ApiResult {
  bool ok = false;
  Json value;

  static ApiResult success(Json answer) { return {true, std::move(answer)}; }
  static ApiResult failure(Json error) { return {false, std::move(error)}; }
};

// An access token, or the ApiError object.
using TokenResult = std::variant<std::string, Json>;

// TUQ_QA_API when it names a local test back end ("http://localhost…" or "http://127.0.0.1…",
// at least 17 characters), else "https://" + the API host + "/api/v1". Reads the environment on
// every call.
std::string api_base(const ServiceHosts& hosts = build_service_hosts());

// The origin of the local test back end when TUQ_QA_API names one ("http://127.0.0.1:8090"):
// the one place that service requests may reach in clear text. None in normal use.
std::optional<std::string> qa_plain_origin();

// The largest API answer the client reads.
inline constexpr uint64_t max_api_answer_bytes = uint64_t{1} << 20;

// {"code": code, "detail": detail}, in this key order.
Json api_error(uint16_t code, std::string_view detail);

// True when token renewal must hand the error back instead of trying the next way to a token:
// no answer, 429, 5xx, 403 "blocked", and anything that is not a well-formed error object.
bool is_pass_through_error(const Json& error);

// One request to the back end with the shared client: POST and DELETE when `method` is exactly
// that, GET otherwise; every method but "GET" carries `body` (or {}) as JSON.
Task<ApiResult> api_request(AppHandle app, std::string method, std::string path,
                            std::optional<Json> body, std::optional<std::string> token);

// The access token, renewed when it expires within 60 s or when `force` is set; falls back to
// signing the device in, and signs the client out when both are refused. `now_ms` replaces the
// clock (Unix milliseconds) for tests.
Task<TokenResult> ensure_access_token(AppHandle app, bool force,
                                      std::optional<uint64_t> now_ms = std::nullopt);

// Keeps the token set of a sign-in, renewal or device sign-in answer and saves state.json.
// None (and nothing changed) when the answer has no "access_token" text.
std::optional<std::string> store_tokens(AppState& state, const Json& answer);

// Forgets both tokens and the expiry (the device key stays) and saves state.json.
void clear_tokens(AppState& state);

// The stored device key, or a new one of 64 lower-case hex digits.
std::string get_device_key(AppState& state);

// {"hwid", "platform", "model", "device_key"} in this order.
Json device_record(AppState& state);

// The kernel release as "major.minor.patch"; "10" when it cannot be read.
std::string os_version();
// The same rule over a given uname() release text (none: the call failed).
std::string os_version_from_release(const std::optional<std::string>& release);

// COMPUTERNAME, else the host-name file, else "PC"; trimmed ("PC" when empty), then only the
// characters U+0020 to U+007E, at most 48 of them.
std::string device_name(const std::filesystem::path& hostname_file = "/etc/hostname");

// ---- commands ----

// With the account's token; a 401 forces one renewal and one retry.
Task<ApiResult> api_call(AppHandle app, std::string method, std::string path, std::optional<Json> body);
// Without a token; nothing is stored or emitted.
Task<ApiResult> api_public(AppHandle app, std::string method, std::string path, std::optional<Json> body);
// "auth/email/verify" or "auth/password" with the device record merged under `body`; answers
// {"new_user": bool}.
Task<ApiResult> api_sign_in(AppHandle app, std::string path, Json body);
// Tells the back end, forgets the tokens (keeps the device key); always answers null.
Task<ApiResult> api_sign_out(AppHandle app);

}  // namespace tuq

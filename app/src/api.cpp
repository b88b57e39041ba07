// The back-end account API client.
#include "api.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <new>

#include "platform/os_release.hpp"
#include "tuq/crypto.hpp"
#include "tuq/platform.hpp"
#include "tuq/sub.hpp"
#include "tuq/text.hpp"

namespace tuq {

namespace {

// Counts code points, not bytes: next_code_point moves `i` past one code point each round, so a
// two-byte letter adds 1.
size_t code_point_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    next_code_point(s, i);
    ++n;
  }
  return n;
}

// unix_now() counts whole seconds, so without an override the result is a multiple of 1000.
uint64_t now_ms_or(std::optional<uint64_t> now_ms) { return now_ms ? *now_ms : unix_now() * 1000; }

// The test runs before the sum, because an unsigned sum would wrap round to a small number and
// make a far expiry look long past.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Zero is tested first because it would otherwise be the divisor; with `a` at 0 the product is
// plainly 0.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// A JSON number that is a whole number of zero or more, written without fraction or exponent.
std::optional<uint64_t> non_negative_integer(const Json& v) {
  // Unsigned goes first: is_number_integer is true for unsigned numbers too, and reading one above
  // the int64_t range as signed would turn it negative.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n >= 0) return static_cast<uint64_t>(n);
  }
  // Null, text, fractions and negative numbers all end here, so callers need no type check of
  // their own.
  return std::nullopt;
}


// Not a coroutine: g++ 12 cannot keep array temporaries (string literals) inside co_await.
Task<ApiResult> post_without_token(AppHandle app, std::string path, Json body) {
  return api_request(std::move(app), "POST", std::move(path), std::move(body), std::nullopt);
}

// Identifies a token set by both texts; the expiry is left out. Two empty sets count as the same.
bool same_tokens(const Auth& a, const Auth& b) { return a.access == b.access && a.refresh == b.refresh; }

// Leaves device_key alone, so a later sign-in still names the same device. Both callers run it
// inside persist.with and save the state afterwards.
void forget_tokens(Auth& auth) {
  auth.access.reset();
  auth.refresh.reset();
  auth.access_exp_ms = 0;
}

// Null stands for a missing code as well as for an error that is no object; neither caller takes
// null for a number.
Json error_code_of(const Json& error) {
  if (error.is_object()) {
    auto it = error.find("code");
    if (it != error.end()) return *it;
  }
  return nullptr;
}

}  // namespace

std::string api_base(const ServiceHosts& hosts) {
  if (const char* env = std::getenv("TUQ_QA_API")) {
    std::string_view v(env);
    // The text must be valid UTF-8 before its code points are counted, hence the order of the
    // tests.
    if (is_valid_utf8(v) && code_point_count(v) >= 17 &&
        (v.starts_with("http://localhost") || v.starts_with("http://127.0.0.1"))) {
      // Returned as it stands, without "/api/v1" being added, so the variable has to hold any path
      // prefix itself.
      return std::string(v);
    }
  }
  return "https://" + hosts.api + "/api/v1";
}

std::optional<std::string> qa_plain_origin() {
  const std::string base = api_base();
  constexpr std::string_view scheme = "http://";
  if (!base.starts_with(scheme)) return std::nullopt;
  return base.substr(0, base.find('/', scheme.size()));
}

Json api_error(uint16_t code, std::string_view detail) {
  Json e = Json::object();
  e["code"] = code;
  e["detail"] = std::string(detail);
  return e;
}

bool is_pass_through_error(const Json& error) {
  if (!error.is_object()) return true;
  auto code = non_negative_integer(error_code_of(error));
  // A missing, negative or fractional code says nothing about the tokens, so renewal stops with
  // them intact.
  if (!code) return true;
  // 401, 404 and 499 fall through to false and let renewal try its next step; 0, 429 and 500 stop
  // it.
  if (*code == 0 || *code == 429 || *code > 499) return true;
  if (*code == 403) {
    auto it = error.find("detail");
    // Only the exact text "blocked" stops renewal; a 403 with another detail, or none, counts as
    // an ordinary refusal.
    return it != error.end() && it->is_string() && it->get_ref<const std::string&>() == "blocked";
  }
  return false;
}

namespace {

// Memory that ran out: no answer was had, so code 0 as for a transport failure, which never
// clears tokens either.
ApiResult out_of_memory() { return ApiResult::failure(api_error(0, "out_of_memory")); }

Task<ApiResult> send_api_request(AppHandle app, std::string method, std::string path,
                                 std::optional<Json> body, std::optional<std::string> token) {
  // Leading slashes go, so "/auth/refresh" and "auth/refresh" give the same URL. The view stays
  // valid because `path` lives in the coroutine frame.
  std::string_view rest(path);
  while (rest.starts_with('/')) rest.remove_prefix(1);

  HttpRequest req;
  req.url = api_base() + "/" + std::string(rest);
  req.method = method == "POST" ? "POST" : method == "DELETE" ? "DELETE" : "GET";
  // A redirect would carry the token, the password or the device's identity elsewhere: a 3xx
  // is an answer like any other status outside 2xx.
  req.follow_redirects = false;
  req.https_only = true;
  req.plain_origin = qa_plain_origin();
  req.max_body = max_api_answer_bytes;
  req.headers.emplace_back("User-Agent", user_agent());
  if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
  if (method != "GET") {
    // An absent body and a JSON null are both sent as {}, so the content is always JSON as the
    // header below says.
    req.body = json_compact(body && !body->is_null() ? *body : Json::object());
    req.headers.emplace_back("Content-Type", "application/json");
  }

  HttpResult result = co_await app.state->http_client->send(std::move(req));
  auto* response = std::get_if<HttpResponse>(&result);
  if (!response) {
    // Both failures carry code 0 and differ only in the detail, so renewal treats them alike.
    if (std::get<HttpError>(result).out_of_memory) co_return out_of_memory();
    co_return ApiResult::failure(api_error(0, "network"));
  }

  // An empty or unreadable body becomes null instead of an error. On success that turns into {},
  // and on failure the detail stays empty while the status is still reported.
  Json value = json_parse(response->body).value_or(Json(nullptr));
  if (response->status >= 200 && response->status <= 299) {
    co_return ApiResult::success(value.is_null() ? Json::object() : std::move(value));
  }
  std::string detail;
  if (value.is_object()) {
    if (auto it = value.find("detail"); it != value.end()) {
      // A detail that is not text is kept as compact JSON: a list of 1 and 2 becomes the text
      // "[1,2]".
      detail = it->is_string() ? it->get<std::string>() : json_compact(*it);
    }
  }
  // Clamped before the cast, which would otherwise wrap: 65536 would become 0 and read as a
  // transport failure, while the clamp makes it 65535.
  auto status = static_cast<uint16_t>(std::clamp<long>(response->status, 0, 65535));
  co_return ApiResult::failure(api_error(status, detail));
}

}  // namespace

Task<ApiResult> api_request(AppHandle app, std::string method, std::string path,
                            std::optional<Json> body, std::optional<std::string> token) {
  try {
    // Awaited here rather than returned, so that a bad_alloc thrown while the request is built,
    // sent or parsed arrives inside this try block and becomes an ordinary failure.
    co_return co_await send_api_request(std::move(app), std::move(method), std::move(path), std::move(body),
                                        std::move(token));
  } catch (const std::bad_alloc&) {
    co_return out_of_memory();
  }
}

// Everything is read from the answer before the state is touched, so an answer without an access
// token changes nothing.
std::optional<std::string> store_tokens(AppState& state, const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto access = answer.find("access_token");
  if (access == answer.end() || !access->is_string()) return std::nullopt;
  std::string token = access->get<std::string>();
  std::optional<std::string> refresh;
  if (auto it = answer.find("refresh_token"); it != answer.end() && it->is_string()) {
    refresh = it->get<std::string>();
  }
  uint64_t expires_in = 1800;
  if (auto it = answer.find("expires_in"); it != answer.end()) {
    // A lifetime that is missing or not a whole number of zero or more counts as 1800 seconds.
    expires_in = non_negative_integer(*it).value_or(1800);
  }
  // Seconds become milliseconds last: at 1,700,000,000 with 1800 to go, the expiry is
  // 1,700,001,800,000. A huge lifetime stops at the largest value instead of wrapping into the
  // past.
  uint64_t exp_ms = saturating_mul(saturating_add(unix_now(), expires_in), 1000);
  state.persist.with([&](Persist& p) {
    p.auth.access = token;
    // An answer without a refresh token leaves the stored one in place.
    if (refresh) p.auth.refresh = std::move(refresh);
    p.auth.access_exp_ms = exp_ms;
  });
  save_state(state);
  return token;
}

void clear_tokens(AppState& state) {
  state.persist.with([](Persist& p) { forget_tokens(p.auth); });
  save_state(state);
}

std::string get_device_key(AppState& state) {
  // Looking up and creating happen in one with call, and the key is returned as a copy. A new key
  // is only put into the state here; it reaches the disk with a later save_state, such as the one
  // in store_tokens.
  return state.persist.with([](Persist& p) {
    // A stored key shorter than 32 code points is replaced by a new one.
    if (p.auth.device_key && code_point_count(*p.auth.device_key) > 31) return *p.auth.device_key;
    // Two random 128-bit numbers, 32 hex digits each.
    p.auth.device_key = hex_lower(random_bytes(32));
    return *p.auth.device_key;
  });
}

Json device_record(AppState& state) {
  Json r = Json::object();
  r["hwid"] = hwid_or_empty(state);
  r["platform"] = std::string(os_id());
  r["model"] = device_name();
  r["device_key"] = get_device_key(state);
  return r;
}

std::string os_version_from_release(const std::optional<std::string>& release) {
  if (!release) return "10";
  // "6.1.0-18-amd64" → 6, 1, 0; missing parts are 0.
  std::string_view rest(*release);
  unsigned parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // Fails on a missing number and on one too large for unsigned. In the first part that means
    // "10"; later it ends the scan and leaves zeros, so "6." gives "6.0.0".
    if (ec != std::errc()) {
      if (i == 0) return "10";
      break;
    }
    parts[i] = v;
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    // Anything but a dot ends the version: in "5.15-rc1" the scan stops at the hyphen and the
    // result is "5.15.0".
    if (!rest.starts_with('.')) break;
    rest.remove_prefix(1);
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string os_version() { return os_version_from_release(kernel_release()); }

std::string device_name(const std::filesystem::path& hostname_file) {
  std::string name;
  const char* env = std::getenv("COMPUTERNAME");
  // A variable that is set but empty still wins over the file, and the name then becomes "PC"
  // below.
  if (env && is_valid_utf8(env)) {
    name = env;
  } else if (auto text = read_file_text(hostname_file)) {
    name = std::move(*text);
  } else {
    name = "PC";
  }
  std::string_view trimmed = trim(name);
  if (trimmed.empty()) return "PC";
  std::string out;
  for (char c : trimmed) {
    // Bytes of multi-byte characters fail this test whether char is signed or not, so "Büro-PC"
    // becomes "Bro-PC". What is left is ASCII, which makes the 48 bytes below 48 characters.
    if (c >= 0x20 && c <= 0x7E) {
      out += c;
      if (out.size() == 48) break;
    }
  }
  return out;
}

namespace {

// Renewal, then device sign-in, then signing out; `held` is the token set as read under the
// renewal lock.
Task<TokenResult> renew(AppHandle app, Auth held) {
  Json renewal = Json::object();
  // Needs a refresh token in `held`; obtain_token checks that right before the call.
  renewal["refresh_token"] = *held.refresh;
  ApiResult renewed = co_await post_without_token(app, "auth/refresh", std::move(renewal));
  if (renewed.ok) {
    // A successful answer without an access token is no way out either, so control goes on to the
    // device sign-in, as after a refusal.
    if (auto token = store_tokens(*app.state, renewed.value)) co_return *token;
  } else if (is_pass_through_error(renewed.value)) {
    co_return renewed.value;
  }

  ApiResult device = co_await post_without_token(app, "auth/device", device_record(*app.state));
  if (device.ok) {
    if (auto token = store_tokens(*app.state, device.value)) co_return *token;
  } else if (is_pass_through_error(device.value)) {
    co_return device.value;
  }

  // Only the tokens that were refused are forgotten: a sign-in meanwhile keeps its own.
  std::optional<std::string> kept;
  // Comparing and forgetting share one with call, so no sign-in can slip in between. If other
  // tokens have arrived during the requests, their access token is the result.
  const bool cleared = app.state->persist.with([&](Persist& p) {
    if (!same_tokens(p.auth, held)) {
      kept = p.auth.access;
      return false;
    }
    forget_tokens(p.auth);
    return true;
  });
  if (cleared) save_state(*app.state);
  if (kept) co_return *kept;
  co_return api_error(401, "signed_out");
}

// `refused`: the access token the back end has just refused, which a renewal must replace.
// Renewals run one at a time: a refresh token is good once, and a second renewal with it would
// be refused and sign the client out. A caller that waited for another's renewal takes its
// outcome instead of renewing again.
Task<TokenResult> obtain_token(AppHandle app, bool force, std::optional<uint64_t> now_ms,
                               std::optional<std::string> refused) {
  Auth read = app.state->persist.with([](const Persist& p) { return p.auth; });
  // The margin is strict: at 1,000,000 ms an expiry of 1,060,000 is renewed and one of 1,060,001
  // is still used.
  if (!force && read.access && read.access_exp_ms > saturating_add(now_ms_or(now_ms), 60'000)) {
    co_return *read.access;
  }
  // Without a refresh token the client counts as signed out, and not even the device sign-in is
  // tried.
  if (!read.refresh) co_return api_error(401, "signed_out");
  // Another caller may have renewed between the refusal and the read above. If T1 was refused and
  // T2 is already stored, `read` now holds T1, so the comparison under the lock sees a difference
  // and returns T2 instead of renewing again.
  if (refused) read.access = std::move(refused);

  RenewalSlot& slot = app.state->renewal;
  // Taken before waiting for the lock, so a higher count afterwards means that a renewal ended
  // meanwhile. The plain mutex is held only for the copy, never across a co_await.
  const uint64_t seen = [&] {
    std::lock_guard lock(slot.mutex);
    return slot.finished;
  }();
  // Held until this coroutine ends, so the whole renewal and the recording of its outcome are
  // covered.
  AsyncMutex::Guard guard = co_await slot.lock.lock();

  Auth held = app.state->persist.with([](const Persist& p) { return p.auth; });
  // Stored since this call read the tokens, by another renewal or a sign-in.
  if (held.access && !same_tokens(held, read)) co_return *held.access;
  std::optional<TokenResult> waited_for;
  {
    std::lock_guard lock(slot.mutex);
    // Reached with no newer access token stored, as after a network failure. If the count went
    // from 4 to 5 during the wait, the fifth outcome is handed on, so a queue of callers does not
    // repeat a failing request one by one.
    if (slot.finished != seen) waited_for = slot.outcome;
  }
  if (waited_for) co_return std::move(*waited_for);
  // The tokens may have been forgotten during the wait; this also keeps the precondition of renew.
  if (!held.refresh) co_return api_error(401, "signed_out");

  TokenResult result = co_await renew(app, std::move(held));
  {
    std::lock_guard lock(slot.mutex);
    // Count and outcome change together while the renewal lock is still held, so the next waiter
    // finds both.
    ++slot.finished;
    slot.outcome = result;
  }
  co_return result;
}

}  // namespace

// Not a coroutine, so that the absent token is no temporary inside the caller's co_await.
Task<TokenResult> ensure_access_token(AppHandle app, bool force, std::optional<uint64_t> now_ms) {
  return obtain_token(std::move(app), force, now_ms, std::nullopt);
}

Task<ApiResult> api_call(AppHandle app, std::string method, std::string path, std::optional<Json> body) {
  TokenResult token = co_await ensure_access_token(app, false);
  if (auto* error = std::get_if<Json>(&token)) co_return ApiResult::failure(std::move(*error));

  std::optional<std::string> used = std::get<std::string>(token);
  // Method, path and body are copied, not moved, because the retry below sends them again.
  ApiResult first = co_await api_request(app, method, path, body, used);
  if (first.ok) co_return first;
  const Json code = error_code_of(first.value);
  // Only a 401 speaks against the token; every other failure goes back as it is.
  if (!(code.is_number_integer() && code.get<int64_t>() == 401)) co_return first;

  // Forced, because the stored expiry may still lie ahead although the back end refused the token.
  TokenResult renewed = co_await obtain_token(app, true, std::nullopt, used);
  if (auto* error = std::get_if<Json>(&renewed)) {
    // The renewal may have forgotten the tokens, so the state is emitted before the error goes
    // back.
    emit_state(app);
    co_return ApiResult::failure(std::move(*error));
  }
  ApiResult second = co_await api_request(app, method, path, body, std::get<std::string>(renewed));
  // There is no third attempt: a second 401 is returned like any other error.
  if (!second.ok) emit_state(app);
  co_return second;
}

Task<ApiResult> api_public(AppHandle app, std::string method, std::string path, std::optional<Json> body) {
  co_return co_await api_request(app, std::move(method), std::move(path), std::move(body), std::nullopt);
}

Task<ApiResult> api_sign_in(AppHandle app, std::string path, Json body) {
  if (path != "auth/email/verify" && path != "auth/password") {
    co_return ApiResult::failure(api_error(400, "bad_path"));
  }
  Json request = device_record(*app.state);
  if (body.is_object()) {
    // Keys of `body` win over the device record: a "model" in it replaces the device's own. A body
    // that is no object is ignored.
    for (auto& [key, value] : body.items()) request[key] = value;
  }
  ApiResult answer = co_await post_without_token(app, path, std::move(request));
  if (!answer.ok) co_return answer;
  // A 2xx answer without an access token is reported as a failure, and nothing has been stored or
  // emitted.
  if (!store_tokens(*app.state, answer.value)) co_return ApiResult::failure(api_error(502, "no_token"));
  emit_state(app);
  bool new_user = false;
  // The value is known to be an object here, since store_tokens accepted it. A "new_user" that is
  // not a boolean counts as false.
  if (auto it = answer.value.find("new_user"); it != answer.value.end() && it->is_boolean()) {
    new_user = it->get<bool>();
  }
  // A fresh object is built so that the tokens in the answer are not handed to the caller.
  Json reply = Json::object();
  reply["new_user"] = new_user;
  co_return ApiResult::success(std::move(reply));
}

Task<ApiResult> api_sign_out(AppHandle app) {
  // Read before clear_tokens, which would leave nothing to send; "-" stands in when no refresh
  // token is stored.
  std::string refresh =
      app.state->persist.with([](const Persist& p) { return p.auth.refresh.value_or("-"); });
  Json body = Json::object();
  body["refresh_token"] = refresh;
  body["hwid"] = hwid_or_empty(*app.state);
  body["device_key"] = get_device_key(*app.state);
  // The result is dropped on purpose: the client signs out locally even when the back end cannot
  // be reached.
  co_await post_without_token(app, "auth/logout", std::move(body));
  clear_tokens(*app.state);
  emit_state(app);
  co_return ApiResult::success(nullptr);
}

}  // namespace tuq

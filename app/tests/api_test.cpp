// The account API client against the local test back end.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <future>
#include <map>

#include "api.hpp"
#include "qa_backend.hpp"
#include "state.hpp"
#include "test_util.hpp"
#include "tuq/build_settings.hpp"
#include "tuq/platform.hpp"
#include "tuq/sub.hpp"
#include "tuq/text.hpp"

using namespace tuq;
using tuq::test::answer;
using tuq::test::answer_json;
using tuq::test::QaBackend;
using tuq::test::ScopedEnv;
using tuq::test::TempDir;

namespace {

// Spawns the task on the runtime's threads and blocks the test thread on the future, so a test
// reads as straight-line code. An exception that leaves the task is rethrown by get() and fails
// the test.
template <class T>
T run(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Puts the outcome and the whole body in one string, so a single comparison checks both, as in "ok
// {}" or "error {...}".
std::string text_of(const ApiResult& r) { return (r.ok ? "ok " : "error ") + json_compact(r.value); }

// The variant holds either the token or an error object. The prefix keeps the two apart, so an
// error can't pass for a token in a comparison.
std::string text_of(const TokenResult& r) {
  if (auto* token = std::get_if<std::string>(&r)) return "token " + *token;
  return "error " + json_compact(std::get<Json>(r));
}

// Whole seconds scaled to milliseconds, so the result may lie up to 999 ms behind the clock. The
// tests that use it put the expiry an hour ahead, where that does not matter.
uint64_t now_ms() { return unix_now() * 1000; }

// Members are built in the order they are declared, and the order matters: the back end has to
// exist before its address goes into the environment, the folder before the state is loaded from
// it, and state, shell and runtime before the handle that joins them. They are destroyed in
// reverse, so the runtime goes before the state its tasks use.
class Api : public ::testing::Test {
 protected:
  QaBackend backend;
  ScopedEnv qa{"TUQ_QA_API", backend.base()};
  // A fixed computer name makes the "model" field of the device record predictable; Renewal
  // compares it with "test-box".
  ScopedEnv computer{"COMPUTERNAME", "test-box"};
  TempDir dir;
  std::shared_ptr<AppState> state = load_app_state(dir / "data", dir / "cores", {});
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  Runtime rt{2};
  AppHandle app{state, shell, rt.executor()};

  // Drops whatever was recorded while the fixture was built, so state_events() counts from zero in
  // each test.
  void SetUp() override { shell->clear(); }

  // Writes the three token fields straight into the state, with no request and no event. The
  // device key is left alone, so one made earlier in a test survives. An exp_ms of 0 is long past
  // and forces a renewal.
  void sign_in_as(std::optional<std::string> access, std::optional<std::string> refresh, uint64_t exp_ms) {
    state->persist.with([&](Persist& p) {
      p.auth.access = std::move(access);
      p.auth.refresh = std::move(refresh);
      p.auth.access_exp_ms = exp_ms;
    });
  }
  // The lambda returns Auth by value, so the result is a snapshot that later calls can't change.
  // Tests compare one taken before a call with one taken after.
  Auth auth() { return state->persist.with([](const Persist& p) { return p.auth; }); }
  std::string api_path(std::string_view path) { return "/api/v1/" + std::string(path); }
  int state_events() { return static_cast<int>(shell->events_named("tuq://state").size()); }
};

// ---- base, device facts ----

TEST(ApiBase, LocalTestBaseOnlyFromALongEnoughLocalHttpAddress) {
  const std::string built_in = std::string("https://") + build::api_host + "/api/v1";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, built_in},
      {"http://localhost", built_in},  // 16 characters
      {"http://localhost:", "http://localhost:"},
      {"http://127.0.0.1:8090/api/v1", "http://127.0.0.1:8090/api/v1"},
      {"http://localhost:9/api/v1", "http://localhost:9/api/v1"},
      {"https://127.0.0.1:8090/api/v1", built_in},
      {"http://LOCALHOST:8090/api/v1", built_in},
      {"http://example.com:8090/api/v1", built_in},
      {"http://127.0.0.1:8090/\xff", built_in},
  };
  for (const auto& [env, expected] : cases) {
    ScopedEnv e("TUQ_QA_API", env);
    EXPECT_EQ(api_base(), expected) << env.value_or("(unset)");
  }
  ServiceHosts hosts;
  hosts.api = "api.test";
  // The variable has to be unset here, because a local address in it would win over the host
  // passed in.
  ScopedEnv e("TUQ_QA_API", std::nullopt);
  EXPECT_EQ(api_base(hosts), "https://api.test/api/v1");
}

TEST(OsVersion, KernelReleaseAsThreeNumbers) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"6.1.0-18-amd64", "6.1.0"}, {"5.15.167.4-microsoft-standard-WSL2", "5.15.167"},
      {"6.8", "6.8.0"},           {"4", "4.0.0"},
      {"6.x", "6.0.0"},           {"", "10"},
      {"abc", "10"},              {std::nullopt, "10"},
  };
  for (const auto& [release, expected] : cases) {
    EXPECT_EQ(os_version_from_release(release), expected) << release.value_or("(failed)");
  }
  // The fallback "10" has no dots, so two dots also show that the release of the running kernel
  // was really read.
  std::string live = os_version();
  EXPECT_EQ(std::count(live.begin(), live.end(), '.'), 2) << live;
}

TEST(DeviceName, ComputerNameThenHostnameFileThenPc) {
  TempDir dir;
  const auto hostname = dir / "hostname";
  const auto missing = dir / "missing";
  test::write_text(hostname, "  file-host\n");
  const std::string sixty(60, 'n');
  struct Case {
    std::optional<std::string> env;
    std::filesystem::path file;
    std::string expected;
  };
  // A variable that is set wins over the file even when it is blank, and then gives PC. Characters
  // outside ASCII and control characters are dropped, and a name that loses all of them gives an
  // empty string, not PC. Blanks at the ends go too, and 60 characters are cut to 48.
  const Case cases[] = {
      {"desk-1", hostname, "desk-1"},
      {std::nullopt, hostname, "file-host"},
      {std::nullopt, missing, "PC"},
      {"   \t ", hostname, "PC"},
      {sixty, hostname, std::string(48, 'n')},
      {"Ком\x01пьютер", hostname, ""},
      {"Büro-PC \xe2\x80\x83", hostname, "Bro-PC"},
      {"a\xff", hostname, "file-host"},  // not valid Unicode: the file is used
  };
  for (const auto& c : cases) {
    ScopedEnv e("COMPUTERNAME", c.env);
    EXPECT_EQ(device_name(c.file), c.expected) << c.env.value_or("(unset)");
  }
}

// ---- requests ----

TEST_F(Api, PathSlashesMethodsAndBodies) {
  // One rule serves all the rows, because each spelling of the path has to reach the server as
  // /api/v1/things/1.
  backend.rules(Json::array({answer_json("/api/v1/things/1", 200, Json{{"ok", true}})}));
  struct Case {
    std::string method;
    std::string path;
    std::optional<Json> body;
    std::string sent_method;
    std::optional<std::string> sent_body;  // none: no body at all
  };
  // POST and DELETE keep their names, while "post" and "PUT" go out as GET. Whether a body is sent
  // depends on the name the caller gave: "GET" drops it, but "post" still sends {"d":4}. For the
  // other methods an absent or null body becomes {}.
  const Case cases[] = {
      {"POST", "things/1", Json{{"a", 1}}, "POST", R"({"a":1})"},
      {"POST", "///things/1", std::nullopt, "POST", "{}"},
      {"POST", "/things/1", Json(nullptr), "POST", "{}"},
      {"DELETE", "things/1", Json{{"b", 2}}, "DELETE", R"({"b":2})"},
      {"GET", "things/1", Json{{"c", 3}}, "GET", std::nullopt},
      {"post", "things/1", Json{{"d", 4}}, "GET", R"({"d":4})"},
      {"PUT", "things/1", std::nullopt, "GET", "{}"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    ApiResult r = run(rt, api_request(app, c.method, c.path, c.body, std::nullopt));
    EXPECT_EQ(text_of(r), R"(ok {"ok":true})") << c.method << " " << c.path;
    auto requests = backend.requests();
    // Exactly one new request per call. Stopping here on a mismatch also keeps back() from being
    // called on an empty list.
    ASSERT_EQ(requests.size(), seen + 1);
    const Json& sent = requests.back();
    ++seen;
    EXPECT_EQ(sent["path"], "/api/v1/things/1");
    EXPECT_EQ(sent["method"], c.sent_method) << c.method;
    EXPECT_EQ(QaBackend::header(sent, "User-Agent"), user_agent());
    EXPECT_EQ(QaBackend::header(sent, "Authorization"), std::nullopt);
    if (!c.sent_body) {
      // A request without a body may leave Content-Length out or send 0; both are accepted.
      EXPECT_EQ(QaBackend::header(sent, "Content-Length").value_or("0"), "0") << c.method;
      EXPECT_EQ(QaBackend::header(sent, "Content-Type"), std::nullopt) << c.method;
      continue;
    }
    EXPECT_EQ(QaBackend::header(sent, "Content-Type"), "application/json") << c.method;
    EXPECT_EQ(QaBackend::header(sent, "Content-Length"), std::to_string(c.sent_body->size())) << c.method;
    // The test server does not read GET bodies; their length above shows what went out.
    if (c.sent_method != "GET") {
      EXPECT_EQ(sent["body"], *c.sent_body) << c.method;
    }
  }
}

TEST_F(Api, BearerTokenWhenGiven) {
  // No rule is set for this path and the answer is ignored; the test looks only at the request the
  // server recorded.
  run(rt, api_request(app, "GET", "me", std::nullopt, std::string("tok-1")));
  EXPECT_EQ(QaBackend::header(backend.requests().back(), "Authorization"), "Bearer tok-1");
}

TEST_F(Api, AnswersAndErrorObjects) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // A 2xx answer gives its JSON, or {} when the body is empty, null or not JSON. An error gives
  // the HTTP status and the body's "detail": a string as it is, another value as its compact JSON
  // text, so 7 becomes "7" and null becomes "null". Without such a field, or when the body is not
  // an object, the detail is empty.
  const Case cases[] = {
      {200, R"({"a":[1,2]})", R"(ok {"a":[1,2]})"},
      {201, "[1]", "ok [1]"},
      {200, "", "ok {}"},
      {204, "", "ok {}"},
      {200, "not json", "ok {}"},
      {200, "null", "ok {}"},
      {404, R"({"detail":"not_found"})", R"(error {"code":404,"detail":"not_found"})"},
      {422, R"({"detail":[{"loc":["body","email"],"msg":"bad"}]})",
       R"(error {"code":422,"detail":"[{\"loc\":[\"body\",\"email\"],\"msg\":\"bad\"}]"})"},
      {400, R"({"detail":null})", R"(error {"code":400,"detail":"null"})"},
      {400, R"({"detail":7})", R"(error {"code":400,"detail":"7"})"},
      {500, "<html><body>Internal</body></html>", R"(error {"code":500,"detail":""})"},
      {502, "", R"(error {"code":502,"detail":""})"},
      {401, R"({"message":"x"})", R"(error {"code":401,"detail":""})"},
      {403, R"(["detail"])", R"(error {"code":403,"detail":""})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A path of its own for each row keeps an earlier rule from answering it.
    std::string path = "/api/v1/case/" + std::to_string(n++);
    backend.rule(answer(path, c.status, c.body));
    // substr(8) cuts off "/api/v1/", which the client adds again: "/api/v1/case/0" is requested as
    // "case/0".
    EXPECT_EQ(text_of(run(rt, api_public(app, "GET", path.substr(8), std::nullopt))), c.expected)
        << c.status << " " << c.body;
  }
}

TEST_F(Api, NoResponseIsNetwork) {
  // Covers the fixture's address for this test. With nothing listening on that port the connection
  // is refused, and code 0 marks an error that has no HTTP status.
  ScopedEnv closed("TUQ_QA_API", "http://127.0.0.1:1/api/v1");
  EXPECT_EQ(text_of(run(rt, api_public(app, "GET", "x", std::nullopt))), R"(error {"code":0,"detail":"network"})");
}

TEST(ApiErrors, ObjectShapeAndPassThroughRule) {
  EXPECT_EQ(json_compact(api_error(401, "signed_out")), R"({"code":401,"detail":"signed_out"})");
  // A pass-through error goes back to the caller and leaves the sign-in alone; the others let a
  // renewal go on to the device sign-in. Integer codes pass when they are 0 or below, 429, or 500
  // and up, and 403 passes only with the exact detail "blocked". A code that is missing or not an
  // integer passes too, so 401.0 and "401" are handed back while 401 is not.
  const std::pair<const char*, bool> cases[] = {
      {R"({"code":0,"detail":"network"})", true},
      {R"({"code":429,"detail":""})", true},
      {R"({"code":500,"detail":""})", true},
      {R"({"code":503,"detail":"x"})", true},
      {R"({"code":499,"detail":""})", false},
      {R"({"code":403,"detail":"blocked"})", true},
      {R"({"code":403,"detail":"Blocked"})", false},
      {R"({"code":403,"detail":"other"})", false},
      {R"({"code":403})", false},
      {R"({"code":400,"detail":""})", false},
      {R"({"code":401,"detail":"x"})", false},
      {R"({"code":404})", false},
      {R"({"code":1})", false},
      {R"({"code":-1})", true},
      {R"({"code":401.0})", true},
      {R"({"code":"401"})", true},
      {R"({"detail":"x"})", true},
      {R"([401])", true},
      {R"("error")", true},
      {"null", true},
  };
  for (const auto& [text, pass] : cases) EXPECT_EQ(is_pass_through_error(Json::parse(text)), pass) << text;
}

// ---- tokens ----

TEST_F(Api, AccessTokenUsedUntilSixtySecondsBeforeExpiry) {
  // The clock is passed in as a fixed value, so the margin can be tested to the exact millisecond.
  const uint64_t now = 1'700'000'000'000;
  backend.rule(answer_json("/api/v1/auth/refresh", 200, Json{{"access_token", "new"}, {"refresh_token", "r2"}}));
  // 61,000 ms are left, more than the margin, so the stored token is returned without a request.
  // At exactly 60,000 ms, below, it is already renewed.
  sign_in_as("old", "r1", now + 61'000);
  EXPECT_EQ(text_of(run(rt, ensure_access_token(app, false, now))), "token old");
  sign_in_as("old", "r1", now + 60'000);
  EXPECT_EQ(text_of(run(rt, ensure_access_token(app, false, now))), "token new");
  EXPECT_EQ(backend.paths(), std::vector<std::string>{"/api/v1/auth/refresh"});
  EXPECT_EQ(backend.requests().back()["body"], R"({"refresh_token":"r1"})");
  EXPECT_EQ(auth().refresh, "r2");

  // The tokens are set again before each step, because the renewal before it replaced them.
  sign_in_as("old", "r1", now + 59'000);
  EXPECT_EQ(text_of(run(rt, ensure_access_token(app, false, now))), "token new");
  sign_in_as("old", "r1", now + 3'600'000);
  EXPECT_EQ(text_of(run(rt, ensure_access_token(app, true, now))), "token new") << "forced";
  sign_in_as(std::nullopt, "r1", now + 3'600'000);
  EXPECT_EQ(text_of(run(rt, ensure_access_token(app, false, now))), "token new") << "refresh token only";
  // Four renewals for five calls; the first call was answered from the state.
  EXPECT_EQ(backend.paths().size(), 4u);
}

TEST_F(Api, WithoutARefreshTokenSignedOutAndNothingCleared) {
  // The access token has expired and there is no refresh token. That ends the call at once: the
  // device sign-in, which follows a refused refresh token, is not tried here.
  sign_in_as("old", std::nullopt, 0);
  EXPECT_EQ(text_of(run(rt, ensure_access_token(app, false))), R"(error {"code":401,"detail":"signed_out"})");
  EXPECT_EQ(auth().access, "old");
  EXPECT_TRUE(backend.requests().empty());
}

// One way a renewal can go. Each rule is a [status, body] pair for the back end, and "what" also
// supplies the test's name.
struct RenewCase {
  const char* what;
  Json refresh_rule;  // status and body of auth/refresh
  Json device_rule;   // of auth/device; null: never asked
  std::string expected;
  // True when the tokens must be gone afterwards. False together with an expected error means that
  // the old pair must still be there.
  bool cleared;
};

// GoogleTest finds this by its name and uses it to print the parameter; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const RenewCase& c, std::ostream* os) { *os << c.what; }

class Renewal : public Api, public ::testing::WithParamInterface<RenewCase> {};

TEST_P(Renewal, PassThroughDeviceSignInOrSignOut) {
  const RenewCase& c = GetParam();
  backend.rule(answer("/api/v1/auth/refresh", c.refresh_rule[0], c.refresh_rule[1]));
  // The rule is set only when the device sign-in is expected. The comparison of paths below
  // catches a request that should not have been made.
  if (!c.device_rule.is_null()) backend.rule(answer("/api/v1/auth/device", c.device_rule[0], c.device_rule[1]));
  sign_in_as("old", "r1", 0);
  // Makes the key before the renewal, so that the checks below can show it stays the same and is
  // the one sent to auth/device.
  const std::string key = get_device_key(*state);

  EXPECT_EQ(text_of(run(rt, ensure_access_token(app, false))), c.expected);

  std::vector<std::string> expected_paths{"/api/v1/auth/refresh"};
  if (!c.device_rule.is_null()) expected_paths.push_back("/api/v1/auth/device");
  EXPECT_EQ(backend.paths(), expected_paths);
  Auth a = auth();
  EXPECT_EQ(a.device_key, key) << "the device key always stays";
  if (c.cleared) {
    EXPECT_EQ(a.access, std::nullopt);
    EXPECT_EQ(a.refresh, std::nullopt);
    EXPECT_EQ(a.access_exp_ms, 0u);
  } else if (c.expected.starts_with("error")) {
    EXPECT_EQ(a.access, "old");
    EXPECT_EQ(a.refresh, "r1");
  }
  if (!c.device_rule.is_null()) {
    // Index 1 is the device sign-in, since the refresh always comes first; the comparison of paths
    // above has confirmed both.
    Json sent = Json::parse(backend.requests()[1]["body"].get<std::string>());
    Json record = Json::object();
    record["hwid"] = hwid_or_empty(*state);
    record["platform"] = std::string(os_id());
    record["model"] = "test-box";
    record["device_key"] = key;
    EXPECT_EQ(json_compact(sent), json_compact(record));
  }
  EXPECT_EQ(state_events(), 0) << "renewal emits nothing";
}

const Json no_device = nullptr;
// Serves as the answer of auth/refresh and of auth/device alike. Both then give "token a2", so the
// recorded paths show which way was taken.
const Json tokens_body = Json::array({200, R"({"access_token":"a2","refresh_token":"r2","expires_in":60})"});

INSTANTIATE_TEST_SUITE_P(
    Table, Renewal,
    ::testing::Values(
        RenewCase{"renewed", tokens_body, no_device, "token a2", false},
        RenewCase{"503 is handed back", Json::array({503, R"({"detail":"maintenance"})"}), no_device,
                  R"(error {"code":503,"detail":"maintenance"})", false},
        RenewCase{"429 is handed back", Json::array({429, ""}), no_device, R"(error {"code":429,"detail":""})", false},
        RenewCase{"403 blocked is handed back", Json::array({403, R"({"detail":"blocked"})"}), no_device,
                  R"(error {"code":403,"detail":"blocked"})", false},
        RenewCase{"403 other signs the device in", Json::array({403, R"({"detail":"nope"})"}), tokens_body,
                  "token a2", false},
        RenewCase{"401 then device sign-in", Json::array({401, ""}), tokens_body, "token a2", false},
        RenewCase{"no access_token then device sign-in", Json::array({200, R"({"refresh_token":"x"})"}),
                  tokens_body, "token a2", false},
        RenewCase{"401 then device 404 signs out", Json::array({401, ""}), Json::array({404, ""}),
                  R"(error {"code":401,"detail":"signed_out"})", true},
        RenewCase{"401 then device without token signs out", Json::array({400, ""}), Json::array({200, "{}"}),
                  R"(error {"code":401,"detail":"signed_out"})", true},
        RenewCase{"401 then device 500 is handed back", Json::array({401, ""}), Json::array({500, ""}),
                  R"(error {"code":500,"detail":""})", false},
        RenewCase{"401 then device 403 blocked", Json::array({401, ""}), Json::array({403, R"({"detail":"blocked"})"}),
                  R"(error {"code":403,"detail":"blocked"})", false}),
    [](const auto& info) {
      std::string name;
      // GoogleTest allows only letters, digits and underscores in these names, so "401 then device
      // sign-in" becomes "401_then_device_sign_in". The cast is needed because isalnum is
      // undefined for negative char values.
      for (char ch : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST_F(Api, RenewalOverTheNetworkFailingKeepsTokens) {
  sign_in_as("old", "r1", 0);
  // The refresh fails with code 0, which is a pass-through error, so neither a device sign-in nor
  // a sign-out follows.
  ScopedEnv closed("TUQ_QA_API", "http://127.0.0.1:1/api/v1");
  EXPECT_EQ(text_of(run(rt, ensure_access_token(app, false))), R"(error {"code":0,"detail":"network"})");
  EXPECT_EQ(auth().refresh, "r1");
  EXPECT_EQ(auth().access, "old");
}

TEST_F(Api, StoredTokenSetKeepsOldRefreshAndDefaultsTheExpiry) {
  sign_in_as("old", "r1", 0);
  // store_tokens reads the clock itself, so the expiry can only be checked between two readings
  // taken around it. An answer without expires_in counts as 1800 seconds.
  const uint64_t before = unix_now();
  EXPECT_EQ(store_tokens(*state, Json{{"access_token", "a2"}}), "a2");
  const uint64_t after = unix_now();
  Auth a = auth();
  EXPECT_EQ(a.refresh, "r1");
  EXPECT_GE(a.access_exp_ms, (before + 1800) * 1000);
  EXPECT_LE(a.access_exp_ms, (after + 1800) * 1000);

  // Only an integer of 0 or more is taken as the lifetime. A negative number, 60.0 and "60" fall
  // back to 1800 seconds, while 0 is accepted and gives a token that expires at once.
  const std::pair<Json, uint64_t> expiries[] = {
      {Json{{"access_token", "a"}, {"expires_in", 60}}, 60},
      {Json{{"access_token", "a"}, {"expires_in", 0}}, 0},
      {Json{{"access_token", "a"}, {"expires_in", -5}}, 1800},
      {Json{{"access_token", "a"}, {"expires_in", 60.0}}, 1800},
      {Json{{"access_token", "a"}, {"expires_in", "60"}}, 1800},
  };
  for (const auto& [answer, seconds] : expiries) {
    const uint64_t t = unix_now();
    store_tokens(*state, answer);
    EXPECT_GE(auth().access_exp_ms, (t + seconds) * 1000) << answer;
    EXPECT_LE(auth().access_exp_ms, (unix_now() + seconds) * 1000) << answer;
  }

  // Without a string in access_token nothing is stored. The access token "a" from the loop above
  // is still there afterwards.
  for (const Json& none : {Json(nullptr), Json::array(), Json{{"access_token", 5}}, Json{{"refresh_token", "r"}}}) {
    EXPECT_EQ(store_tokens(*state, none), std::nullopt) << none;
  }
  EXPECT_EQ(auth().access, "a");
}

TEST_F(Api, DeviceKeyMadeOnceLongStoredKeysKept) {
  std::string key = get_device_key(*state);
  EXPECT_EQ(key.size(), 64u);
  // 64 lower-case hex digits, that is 32 bytes.
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(get_device_key(*state), key);

  // A stored key is judged by its length alone: 32 characters are kept although K is not a hex
  // digit, while 31 are replaced by a new key.
  state->persist.with([](Persist& p) { p.auth.device_key = std::string(32, 'K'); });
  EXPECT_EQ(get_device_key(*state), std::string(32, 'K'));
  state->persist.with([](Persist& p) { p.auth.device_key = std::string(31, 'K'); });
  std::string fresh = get_device_key(*state);
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_NE(fresh, key);
}

// ---- commands ----

TEST_F(Api, CallWithTheStoredToken) {
  backend.rule(answer_json("/api/v1/me", 200, Json{{"email", "a@b"}}));
  sign_in_as("acc", "ref", now_ms() + 3'600'000);
  EXPECT_EQ(text_of(run(rt, api_call(app, "GET", "me", std::nullopt))), R"(ok {"email":"a@b"})");
  EXPECT_EQ(QaBackend::header(backend.requests().back(), "Authorization"), "Bearer acc");
  EXPECT_EQ(state_events(), 0);
}

TEST_F(Api, CallAnswered401RenewsOnceAndRetriesOnce) {
  // The final 1 limits the 401 rule to one use, so the retry falls through to the 200 rule for the
  // same path.
  backend.rules(Json::array({answer("/api/v1/me", 401, R"({"detail":"expired"})", Json::array(), 1),
                             answer_json("/api/v1/me", 200, Json{{"ok", 1}}),
                             answer_json("/api/v1/auth/refresh", 200, Json{{"access_token", "acc2"}})}));
  sign_in_as("acc", "ref", now_ms() + 3'600'000);  // not near its expiry
  EXPECT_EQ(text_of(run(rt, api_call(app, "POST", "me", Json{{"x", 1}}))), R"(ok {"ok":1})");
  auto requests = backend.requests();
  ASSERT_EQ(backend.paths(), (std::vector<std::string>{"/api/v1/me", "/api/v1/auth/refresh", "/api/v1/me"}));
  EXPECT_EQ(QaBackend::header(requests[0], "Authorization"), "Bearer acc");
  // The retry repeats the method and the body and changes only the token, to the one the renewal
  // has just stored.
  EXPECT_EQ(QaBackend::header(requests[2], "Authorization"), "Bearer acc2");
  EXPECT_EQ(requests[2]["body"], R"({"x":1})");
  EXPECT_EQ(requests[2]["method"], "POST");
  EXPECT_EQ(state_events(), 0) << "a renewal that works inside a call emits nothing";
}

TEST_F(Api, CallRetryFailingEmitsAndReturnsTheError) {
  // Here the 401 rule has no limit, so the retry with the new token is refused as well. The call
  // then ends with that error and does not renew a second time.
  backend.rules(Json::array({answer("/api/v1/me", 401, R"({"detail":"expired"})"),
                             answer_json("/api/v1/auth/refresh", 200, Json{{"access_token", "acc2"}})}));
  sign_in_as("acc", "ref", now_ms() + 3'600'000);
  EXPECT_EQ(text_of(run(rt, api_call(app, "GET", "me", std::nullopt))), R"(error {"code":401,"detail":"expired"})");
  EXPECT_EQ(backend.paths().size(), 3u) << "one renewal, one retry";
  EXPECT_EQ(state_events(), 1);
}

TEST_F(Api, CallWhoseRenewalSignsOutEmitsSignedOut) {
  // The chain runs through all three rules: the call gets 401, the refresh token is refused, and
  // the device sign-in answers 404, which clears the tokens.
  backend.rules(Json::array({answer("/api/v1/me", 401, ""), answer("/api/v1/auth/refresh", 401, ""),
                             answer("/api/v1/auth/device", 404, "")}));
  sign_in_as("acc", "ref", now_ms() + 3'600'000);
  EXPECT_EQ(text_of(run(rt, api_call(app, "GET", "me", std::nullopt))), R"(error {"code":401,"detail":"signed_out"})");
  EXPECT_EQ(auth().refresh, std::nullopt);
  // Has to stop the test on a mismatch, because the next line reads element 0.
  ASSERT_EQ(state_events(), 1);
  EXPECT_NE(shell->events_named("tuq://state")[0].payload.find(R"("signedIn":false)"), std::string::npos);
}

TEST_F(Api, CallOtherErrorsAndSignedOutGoBackAsTheyAre) {
  // Only a 401 starts a renewal, so a 500 goes straight back after a single request.
  backend.rule(answer("/api/v1/me", 500, R"({"detail":"boom"})"));
  sign_in_as("acc", "ref", now_ms() + 3'600'000);
  EXPECT_EQ(text_of(run(rt, api_call(app, "GET", "me", std::nullopt))), R"(error {"code":500,"detail":"boom"})");
  EXPECT_EQ(backend.paths().size(), 1u);

  sign_in_as(std::nullopt, std::nullopt, 0);
  EXPECT_EQ(text_of(run(rt, api_call(app, "GET", "me", std::nullopt))), R"(error {"code":401,"detail":"signed_out"})");
  EXPECT_EQ(backend.paths().size(), 1u) << "no request without a token";
  EXPECT_EQ(state_events(), 0);
}

TEST_F(Api, ASignInWhileARefusedRenewalEndsIsKept) {
  Json device = answer("/api/v1/auth/device", 404, "");
  device["hold"] = "device";
  backend.rules(Json::array({answer("/api/v1/auth/refresh", 401, ""), device,
                             answer_json("/api/v1/auth/password", 200,
                                         Json{{"access_token", "signed-in"}, {"refresh_token", "r-new"}})}));
  sign_in_as("old", "r1", 0);
  auto renewal = asio::co_spawn(rt.executor(), ensure_access_token(app, false), asio::use_future);
  backend.wait_for_request("/api/v1/auth/device");
  ASSERT_EQ(text_of(run(rt, api_sign_in(app, "auth/password", Json::object()))), R"(ok {"new_user":false})");
  backend.release("device");

  EXPECT_EQ(text_of(renewal.get()), "token signed-in");
  EXPECT_EQ(auth().access, "signed-in");
  EXPECT_EQ(auth().refresh, "r-new");
}

// Calls answered 401 together: each renewal would spend the refresh token, which the back end
// takes once, and the device is unknown to it, so a refused renewal would end in signing out.
class ConcurrentCalls : public Api, public ::testing::WithParamInterface<int> {};

TEST_P(ConcurrentCalls, OneUseRefreshTokenKeepsTheUserSignedIn) {
  const int n = GetParam();
  backend.rule(answer("/api/v1/auth/device", 404, R"({"detail":"unknown_device"})"));
  Json items = answer_json("/api/v1/items/", 200, Json{{"ok", true}});
  items["prefix"] = true;
  items["bearer"] = true;  // a lapsed token gets 401
  items["gather"] = n;     // the first n requests are answered at once
  backend.rule(items);
  ASSERT_EQ(text_of(run(rt, api_sign_in(app, "auth/password", Json::object()))), R"(ok {"new_user":false})");
  // The back end has let the access token lapse; by its expiry the client still takes it for good.
  sign_in_as("lapsed", auth().refresh, now_ms() + 3'600'000);
  shell->clear();

  std::vector<std::future<ApiResult>> calls;
  for (int i = 0; i < n; ++i) {
    calls.push_back(asio::co_spawn(rt.executor(), api_call(app, "GET", "items/" + std::to_string(i), std::nullopt),
                                   asio::use_future));
  }
  for (int i = 0; i < n; ++i) EXPECT_EQ(text_of(calls[i].get()), R"(ok {"ok":true})") << "call " << i;

  Auth a = auth();
  EXPECT_TRUE(a.access.has_value() && a.refresh.has_value()) << "signed out";
  EXPECT_NE(a.access, "lapsed");
  std::map<std::string, int> count;
  for (const std::string& path : backend.paths()) ++count[path];
  EXPECT_EQ(count["/api/v1/auth/refresh"], 1) << "one renewal for all";
  EXPECT_EQ(count["/api/v1/auth/device"], 0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(count[api_path("items/" + std::to_string(i))], 2) << "call " << i;
  for (const Json& r : backend.requests()) {
    if (r["path"].get<std::string>().starts_with("/api/v1/items/") && QaBackend::header(r, "Authorization") != "Bearer lapsed") {
      EXPECT_EQ(QaBackend::header(r, "Authorization"), "Bearer " + *a.access);
    }
  }
  EXPECT_EQ(state_events(), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, ConcurrentCalls, ::testing::Values(2, 5, 20));

TEST_F(Api, ATokenWithALineBreakNeverReachesTheWire) {
  for (const char* token : {"AT\r\nX-Injected: 1", "AT\nX-Injected: 1", "AT\rX-Injected: 1"}) {
    backend.reset();
    backend.rules(Json::array({answer_json("/api/v1/auth/refresh", 200, Json{{"access_token", token}}),
                               answer_json("/api/v1/me", 200, Json{{"ok", 1}})}));
    sign_in_as("old", "r1", 0);
    EXPECT_EQ(text_of(run(rt, api_call(app, "GET", "me", std::nullopt))), R"(error {"code":0,"detail":"network"})");
    EXPECT_EQ(backend.paths(), std::vector<std::string>{"/api/v1/auth/refresh"}) << "nothing sent with it";
    for (const Json& r : backend.requests()) EXPECT_EQ(QaBackend::header(r, "X-Injected"), std::nullopt);
    EXPECT_EQ(auth().refresh, "r1") << "a request that was not sent signs nobody out";
  }
}

TEST_F(Api, PublicCallsCarryNoTokenAndStoreNothing) {
  backend.rule(answer_json("/api/v1/sub/KEY", 200, Json{{"status", "ACTIVE"}}));
  sign_in_as("acc", "ref", now_ms() + 3'600'000);
  Auth before = auth();
  EXPECT_EQ(text_of(run(rt, api_public(app, "GET", "sub/KEY", std::nullopt))), R"(ok {"status":"ACTIVE"})");
  EXPECT_EQ(QaBackend::header(backend.requests().back(), "Authorization"), std::nullopt);
  // Compares the whole record, so a public call may not renew the tokens or make a device key
  // either.
  EXPECT_EQ(auth(), before);
  EXPECT_EQ(state_events(), 0);
}

TEST_F(Api, SignInOnlyOnItsTwoPaths) {
  // The path has to match exactly. Leading and trailing slashes are refused here, although
  // api_request strips leading ones.
  for (const char* path : {"auth/email/verify/", "/auth/password", "auth/refresh", "auth/device", ""}) {
    EXPECT_EQ(text_of(run(rt, api_sign_in(app, path, Json::object()))), R"(error {"code":400,"detail":"bad_path"})")
        << path;
  }
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(Api, SignInMergesTheCallersBodyOverTheDeviceRecord) {
  backend.rule(answer_json("/api/v1/auth/email/verify", 200,
                           Json{{"access_token", "A-SECRET"}, {"refresh_token", "R-SECRET"}, {"new_user", true}}));
  Json body = Json::object();
  body["email"] = "a@b.example";
  // Has the same name as a field of the device record, where the fixture would give "test-box";
  // the caller's value has to win.
  body["model"] = "Caller's model";
  body["code"] = "123456";
  // The tokens are stored and left out of the answer, so the caller gets only new_user.
  EXPECT_EQ(text_of(run(rt, api_sign_in(app, "auth/email/verify", body))), R"(ok {"new_user":true})");
  const std::string key = auth().device_key.value();
  Json expected = Json::object();
  expected["hwid"] = hwid_or_empty(*state);
  expected["platform"] = std::string(os_id());
  expected["model"] = "Caller's model";
  expected["device_key"] = key;
  expected["email"] = "a@b.example";
  expected["code"] = "123456";
  EXPECT_EQ(backend.requests().back()["body"], json_compact(expected));
  EXPECT_EQ(auth().access, "A-SECRET");
  EXPECT_EQ(auth().refresh, "R-SECRET");
  ASSERT_EQ(state_events(), 1);

  // The tokens and the device key stay out of the page's state, the files in the clear and the log.
  const std::string saved = test::read_text(dir / "data" / "state.json");
  const std::string log = test::read_text(dir / "data" / "app.log");
  for (const std::string& secret : {std::string("A-SECRET"), std::string("R-SECRET"), key}) {
    EXPECT_EQ(saved.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    for (const auto& e : shell->events()) EXPECT_EQ(e.payload.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(shell->events()[0].payload.find(R"("signedIn":true)"), std::string::npos);
}

TEST_F(Api, SignInAnswers) {
  struct Case {
    Json rule;
    Json body;
    std::string expected;
    bool stored;
  };
  // new_user is true only for a JSON true, so a missing field and "yes" both give false. A 200
  // without access_token becomes the client's own error 502 no_token, while the server's errors
  // keep their code and detail.
  const Case cases[] = {
      {answer_json("/api/v1/auth/password", 200, Json{{"access_token", "a"}}), Json::array({1}),
       R"(ok {"new_user":false})", true},
      {answer_json("/api/v1/auth/password", 200, Json{{"access_token", "a"}, {"new_user", "yes"}}), "text",
       R"(ok {"new_user":false})", true},
      {answer_json("/api/v1/auth/password", 200, Json{{"token", "a"}}), Json::object(),
       R"(error {"code":502,"detail":"no_token"})", false},
      {answer("/api/v1/auth/password", 401, R"({"detail":"bad_password"})"), Json::object(),
       R"(error {"code":401,"detail":"bad_password"})", false},
  };
  for (const auto& c : cases) {
    sign_in_as(std::nullopt, std::nullopt, 0);
    shell->clear();
    // Clears the rules of the last round, which are for the same path and could answer first.
    backend.reset();
    backend.rule(c.rule);
    EXPECT_EQ(text_of(run(rt, api_sign_in(app, "auth/password", c.body))), c.expected);
    EXPECT_EQ(auth().access.has_value(), c.stored);
    EXPECT_EQ(state_events(), c.stored ? 1 : 0);
    // A body that is not an object adds nothing to the device record.
    EXPECT_EQ(Json::parse(backend.requests().back()["body"].get<std::string>()).size(), 4u);
  }
}

TEST_F(Api, SignOutSendsDashWithoutTokensAndKeepsTheDeviceKey) {
  EXPECT_EQ(text_of(run(rt, api_sign_out(app))), "ok null");
  // The state held no device key before, so the sign-out itself made one; value() would throw if
  // it had not.
  const std::string key = auth().device_key.value();
  Json expected = Json::object();
  expected["refresh_token"] = "-";
  expected["hwid"] = hwid_or_empty(*state);
  expected["device_key"] = key;
  ASSERT_EQ(backend.paths(), std::vector<std::string>{"/api/v1/auth/logout"});
  EXPECT_EQ(backend.requests().back()["body"], json_compact(expected));
  EXPECT_EQ(state_events(), 1);

  // A logout the server refuses still counts as done: the answer stays "ok null" and the tokens
  // are cleared locally.
  backend.rule(answer("/api/v1/auth/logout", 500, ""));
  sign_in_as("acc", "ref", now_ms() + 3'600'000);
  EXPECT_EQ(text_of(run(rt, api_sign_out(app))), "ok null");
  EXPECT_EQ(Json::parse(backend.requests().back()["body"].get<std::string>())["refresh_token"], "ref");
  Auth a = auth();
  EXPECT_EQ(a.access, std::nullopt);
  EXPECT_EQ(a.refresh, std::nullopt);
  EXPECT_EQ(a.access_exp_ms, 0u);
  EXPECT_EQ(a.device_key, key);
}

}  // namespace

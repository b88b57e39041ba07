// Subscription fetch, commands and refresh against the local test back end; the restart and
// the proxied client with the connection engine and the stand-in core.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>

#include "api.hpp"
#include "core.hpp"
#include "engine_util.hpp"
#include "qa_backend.hpp"
#include "state.hpp"
#include "subscription.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "tuq/base64.hpp"
#include "tuq/build_settings.hpp"
#include "tuq/platform.hpp"
#include "tuq/text.hpp"
#include "tuq/url.hpp"

using namespace tuq;
using namespace tuq::test;
namespace fs = std::filesystem;

namespace {

// A server configuration with a marker member "x" written as given ("1", "1.0").
Json config_with(const std::string& remarks, const std::string& x = "1") {
  // Parsing x as JSON text keeps its number type: "1" becomes an integer and "1.0" a float. The
  // one_became_one_point_zero restart case depends on that difference, so x must be valid JSON and
  // must not be normalised here.
  Json c = test_server_config(remarks);
  c["x"] = Json::parse(x);
  return c;
}

std::string body_of(const std::vector<Json>& configs) { return json_compact(Json(configs)); }

// std::get throws if the body parses to anything but a server list, so pass only bodies known to
// hold one. Tests parse a body here and compare the ids with those from a fetch of the same body,
// which needs the parser to give equal ids for equal input.
std::vector<Server> servers_in(const std::string& body) {
  return std::get<std::vector<Server>>(parse_subscription(body));
}

// Alpha has to stay first: the selection tests expect the first server of the list whenever there
// is no usable earlier selection.
const std::string alpha_beta = body_of({config_with("Alpha"), config_with("Beta")});
// Neither link counts as a usable server. The tests expect the percent-decoded fragments as notice
// lines in body order, "Renew now" and then "Pay".
const std::string notice_body = "vless://id@127.0.0.1:1#Renew%20now\ntrojan://pw@0.0.0.0:1#Pay\n";

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Records each attempt of a fetch and sends it to the test back end instead of the service's
// hosts: "https://<host>/<path>" goes to "/__qa/sub/<host>/<path>".
struct Recorder {
  // Holds the URL as the fetch asked for it, before it is redirected to the back end, together
  // with the options of the client that was to send it.
  struct Attempt {
    bool proxied;
    std::string url;
    HttpOptions options;
  };
  // Guards attempts, which the fetch appends to on runtime threads while the test reads them.
  // Tests fill unreachable_hosts before they start the fetch.
  std::mutex mutex;
  std::vector<Attempt> attempts;
  std::set<std::string> unreachable_hosts;

  // Without an argument this returns all attempts in the order they were made; true or false keeps
  // only the proxied or only the direct ones.
  std::vector<std::string> urls(std::optional<bool> proxied = std::nullopt) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& a : attempts) {
      if (!proxied || a.proxied == *proxied) out.push_back(a.url);
    }
    return out;
  }
};

// Every subscription path not answered otherwise fails with 500 (the default 404 would skip
// the rest of a mirror).
Json all_else_500() {
  Json r = answer("/__qa/sub/", 500);
  r["prefix"] = true;
  return r;
}

// With these hosts a fetch tries p.test, o.test and s.test in that order. d.test comes in only
// when the stored fallback_url names it, and then between p.test and o.test.
SubHosts test_hosts() { return SubHosts{"p.test", "o.test", "s.test", "d.test"}; }

// The recorder is captured by reference and must outlive the fetch. The origin is copied, so the
// lambda doesn't refer to the local string after this function returns.
SubTransport recording(Recorder& rec, const QaBackend& backend) {
  SubTransport t;
  t.hosts = test_hosts();
  const std::string origin = backend.origin();
  t.send = [&rec, origin](const HttpClient& client, bool proxied, HttpRequest request) -> Task<HttpResult> {
    std::string host;
    {
      // The lock ends with this block, before the co_await. A coroutine may resume on another
      // thread, and a std::mutex must be released by the thread that locked it.
      std::lock_guard lock(rec.mutex);
      // Recorded before request.url is overwritten below, otherwise the tests would see back end
      // addresses instead of the candidates.
      rec.attempts.push_back({proxied, request.url, client.options()});
      auto url = url_parse(request.url);
      host = url ? url->hostname() : "";
      std::string rest = url ? url->path : "";
      request.url = rec.unreachable_hosts.count(host) ? "http://127.0.0.1:1/" : origin + "/__qa/sub/" + host + rest;
    }
    co_return co_await client.send(std::move(request));
  };
  return t;
}

class SubFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    install_fake_xray(cores);
    state = load_app_state(data, cores, {});
    install_core(*state, proxy);
    app = AppHandle{state, shell, rt.executor()};
  }
  // Shuts the core down while the runtime and state still exist, so a test that connected leaves
  // no core process behind.
  void TearDown() override { run_task(rt, shutdown_core(app)); }

  // Blocks until the fetch ends. The result is empty on success and otherwise holds the error code
  // or text, including "notice" for a body that was stored but has no servers.
  SubResult fetch(const std::string& url, SubTransport transport = {}) {
    return run_task(rt, fetch_subscription(app, url, std::move(transport)));
  }
  Persist persist() { return state->persist.copy(); }
  std::vector<Server> servers() { return state->servers.copy(); }
  std::string log() { return read_text(data / "app.log"); }
  std::string state_file() { return read_text(data / "state.json"); }
  std::string servers_file() { return read_text(data / "servers.json"); }
  int state_events() { return static_cast<int>(shell->events_named("tuq://state").size()); }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named("tuq://state")) out.push_back((*json_parse(e.payload))["status"]["state"]);
    return out;
  }
  // The persisted record as read back from state.json.
  Persist saved_persist() {
    // The secret box is handed over when the state has one, so protected fields can be read back;
    // otherwise the reader gets null. An unreadable file fails the expectation and yields an empty
    // record, so the test goes on to its own comparison instead of throwing.
    auto read = persist_from_text(state_file(), state->secret_box ? &*state->secret_box : nullptr);
    EXPECT_TRUE(std::holds_alternative<Persist>(read));
    return std::holds_alternative<Persist>(read) ? std::get<Persist>(read) : Persist{};
  }
  // Changes only the status text and starts no core. Tests use it to fake a connection state in
  // which nothing listens on the mixed port.
  void set_status(const std::string& s) {
    state->status.with([&](Status& st) { st.state = s; });
  }
  // Stores a subscription as a successful fetch of `url` would have left it, and saves.
  void store(const std::string& url, const std::string& body, std::optional<std::string> selected = {},
             uint64_t updated_at = 1'600'000'000) {
    // Writes state directly and emits no event, so later event counts belong to the command under
    // test. "Old", "gone" and "R" are marker values that show whether title, pings and auth were
    // replaced or kept, and the old default time makes a new fetch recognisable.
    Subscription sub;
    sub.url = url;
    sub.updated_at = updated_at;
    sub.meta.title = "Old";
    state->persist.with([&](Persist& p) {
      p.subscription = sub;
      p.selected = std::move(selected);
      p.pings = {{"gone", 7}};
      p.auth.refresh = "R";
    });
    state->servers.set(servers_in(body));
    save_state(*state);
    save_servers(*state);
  }
  uint16_t free_mixed_port() {
    return free_run(test_port_base(16000, 4000), 4);
  }
  // Connects through the stand-in core with the stored servers.
  void connect() {
    // The port goes into the settings before the command runs. A server list must already be in
    // place. The ASSERT lines return only from this helper, so a failure here is recorded but the
    // calling test carries on.
    const uint16_t port = free_mixed_port();
    state->persist.with([&](Persist& p) { p.settings.mixed_port = port; });
    ASSERT_EQ(run_task(rt, cmd_connect(app)), std::nullopt);
    ASSERT_EQ(state->status.copy().state, "connected");
  }
  size_t core_starts() { return count_of(read_text(record), "\n"); }

  // Members are initialised in this order and later ones use earlier ones: qa needs backend, the
  // paths need dir, and record_env needs record. Destruction runs backwards, so the runtime goes
  // before the state, the directory and the back end. Keep the order when adding members.
  QaBackend backend;
  ScopedEnv qa{"TUQ_QA_API", backend.base()};
  TempDir dir;
  fs::path data = dir / "data";
  fs::path cores = dir / "cores";
  fs::path record = dir / "xray-starts.jsonl";
  ScopedEnv record_env{"FAKE_XRAY_RECORD", record.string()};
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<MemoryProxy> proxy = std::make_shared<MemoryProxy>();
  Runtime rt{2};
  AppHandle app;
};

// ---- storing ----

struct SelectionCase {
  std::optional<std::string> before;  // remarks of the selected server, or an unknown id
  std::string after;                  // remarks of the server selected afterwards
};

// GoogleTest calls this to describe the parameter in its output; without it a struct is shown as
// raw bytes.
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.before.value_or("none") << " -> " << c.after; }

class StoringServers : public SubFetch, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(StoringServers, ReplacesListAndRecordKeepsPingsSavesBothAndEmitsOnce) {
  const auto list = servers_in(alpha_beta);
  // A name that is not in the list is returned unchanged, so "no-such-id" becomes a selected id
  // that matches no server.
  auto id_of = [&](const std::string& remarks) {
    for (const auto& s : list) {
      if (s.name == remarks) return s.id;
    }
    return remarks;  // not in the list
  };
  state->persist.with([&](Persist& p) {
    if (GetParam().before) p.selected = id_of(*GetParam().before);
    // "gone" belongs to no server in the new list. The test expects it to survive, since a fetch
    // doesn't prune pings.
    p.pings = {{"gone", 7}, {list[0].id, 20}};
  });
  backend.rule(answer(
      "/__qa/sub/a", 200, alpha_beta,
      Json::array({Json::array({"profile-title", "Plan"}), Json::array({"profile-update-interval", "24"})})));
  const std::string url = backend.sub_url("a");
  // Taken before the fetch so that updated_at can be bounded on both sides without knowing the
  // exact second.
  const uint64_t before = unix_now();

  EXPECT_EQ(fetch(url), std::nullopt);

  const Persist p = persist();
  ASSERT_TRUE(p.subscription);
  EXPECT_EQ(p.subscription->url, url);
  EXPECT_EQ(p.subscription->meta.title, "Plan");
  EXPECT_EQ(p.subscription->meta.update_interval_h, 24u);
  EXPECT_TRUE(p.subscription->notice.empty());
  EXPECT_EQ(p.subscription->last_error, std::nullopt);
  EXPECT_GE(p.subscription->updated_at, before);
  EXPECT_LE(p.subscription->updated_at, unix_now());
  EXPECT_EQ(p.selected, id_of(GetParam().after));
  EXPECT_EQ(p.pings, (PingMap{{"gone", 7}, {list[0].id, 20}}));
  EXPECT_EQ(servers_to_text(servers()), servers_to_text(list));

  EXPECT_EQ(saved_persist(), p);
  EXPECT_EQ(servers_file(), servers_to_text(list));
  // Compares the complete call list, so a second event, a missing tray refresh or a swapped order
  // fails.
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"emit tuq://state", "refresh_tray"}));
  EXPECT_EQ(count_of(log(), " sub "), 0u);

  // One request: a test URL has a single candidate, sent with the subscription headers.
  auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json& r = requests[0];
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["path"], "/__qa/sub/a");
  // The expected values come from the application's own helpers, so this checks that each header
  // is sent with the right source, not what the values are on a given machine.
  const std::pair<const char*, std::string> headers[] = {
      {"User-Agent", user_agent()},
      {"x-hwid", hwid_or_empty(*state)},
      {"x-device-os", std::string(os_name())},
      {"x-ver-os", os_version()},
      {"x-device-model", device_name()},
      {"x-app-version", build::app_version},
      {"Accept", "application/json, text/plain, */*"},
  };
  for (const auto& [name, value] : headers) EXPECT_EQ(QaBackend::header(r, name), value) << name;
}

// No selection and an unknown id both fall to Alpha, the first server; an id still in the list is
// kept even when it isn't first.
INSTANTIATE_TEST_SUITE_P(Selection, StoringServers,
                         ::testing::Values(SelectionCase{std::nullopt, "Alpha"}, SelectionCase{"Beta", "Beta"},
                                           SelectionCase{"Alpha", "Alpha"}, SelectionCase{"no-such-id", "Alpha"}));

TEST_F(SubFetch, MetadataComesFromThisAnswersHeadersOnly) {
  store(backend.sub_url("m"), alpha_beta);
  // No header below carries an announcement, so a null announce afterwards shows that the metadata
  // is built anew and not merged into the old record.
  state->persist.with([](Persist& p) { p.subscription->meta.announce = "from before"; });
  const std::string b64_title = b64_encode("Мой план", B64Alphabet::Standard, true);
  // Covers the odd inputs: a download of 2.5 is cut to 2, an interval of 0 becomes null, "TRUE"
  // counts as true despite its case, and the repeated sub-info-text ends as null, so "Note" is not
  // kept. The value "1" for x-hwid-max-devices-reached leaves device_limit_reached false.
  backend.rule(answer("/__qa/sub/m", 200, alpha_beta,
                      Json::array({
                          Json::array({"profile-title", "base64:" + b64_title}),
                          Json::array({"subscription-userinfo", "upload=1; download=2.5; total=30; expire=1900000000"}),
                          Json::array({"profile-update-interval", "0"}),
                          Json::array({"support-url", "https://help.example/s"}),
                          Json::array({"fallback-url", "https://o.example/abcdef"}),
                          Json::array({"sub-info-text", "Note"}),
                          Json::array({"sub-info-text", "0"}),
                          Json::array({"sub-expire", "TRUE"}),
                          Json::array({"x-hwid-max-devices-reached", "1"}),
                          Json::array({"sub-info-color", "caf\u00e9"}),  // not plain text: dropped
                          Json::array({"ping-type", "tcp"}),
                      })));
  EXPECT_EQ(fetch(backend.sub_url("m")), std::nullopt);
  Subscription sub = *persist().subscription;
  // Compares the whole meta object as text, member order included, so adding, renaming or moving a
  // metadata field means updating this string.
  EXPECT_EQ(json_compact(subscription_to_value(sub)["meta"]),
            R"({"title":"Мой план","userinfo":{"upload":1,"download":2,"total":30,"expire":1900000000},)"
            R"("update_interval_h":null,"announce":null,"support_url":"https://help.example/s","web_page_url":null,)"
            R"("fallback_url":"https://o.example/abcdef","ping_type":"tcp","info_text":null,"info_color":null,)"
            R"("info_button_text":null,"info_button_link":null,"expire_notice":true,"expire_button_link":null,)"
            R"("device_limit_reached":false})");
}

TEST_F(SubFetch, NoticeOnlyBodyStoresTheNoticeEmptiesTheListKeepsTheSelection) {
  const std::string url = backend.sub_url("n");
  store(url, alpha_beta, "keep-me");
  shell->clear();
  backend.rule(answer("/__qa/sub/n", 200, notice_body, Json::array({Json::array({"profile-title", "Ended"})})));

  // The call reports "notice" like an error, yet the answer counts as received: title, notice and
  // time are stored and saved, and last_error stays empty.
  EXPECT_EQ(fetch(url), "notice");

  const Persist p = persist();
  ASSERT_TRUE(p.subscription);
  EXPECT_EQ(p.subscription->url, url);
  EXPECT_EQ(p.subscription->notice, (std::vector<std::string>{"Renew now", "Pay"}));
  EXPECT_EQ(p.subscription->meta.title, "Ended");
  EXPECT_EQ(p.subscription->last_error, std::nullopt);
  EXPECT_GT(p.subscription->updated_at, 1'600'000'000u);
  // "keep-me" matches no server in either list. An emptied list leaves the selection as it was
  // instead of resetting it.
  EXPECT_EQ(p.selected, "keep-me");
  EXPECT_EQ(p.pings, (PingMap{{"gone", 7}}));
  EXPECT_EQ(p.auth.refresh, "R");
  EXPECT_TRUE(servers().empty());
  EXPECT_EQ(saved_persist(), p);
  EXPECT_EQ(servers_file(), "[]");
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"emit tuq://state", "refresh_tray"}));
  EXPECT_EQ(count_of(log(), " sub "), 0u);
}

// ---- failures ----

struct FailureCase {
  // Also becomes the suffix of the test's name, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* what;
  int status;  // 0: no answer at all
  std::string body;
  std::string error_prefix;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class FetchFailure : public SubFetch, public ::testing::WithParamInterface<FailureCase> {};

// Fetches the stored URL and lets it fail. The expected record is a copy of the earlier one with
// only last_error changed, so any other altered field is caught.
TEST_P(FetchFailure, LeavesEverythingButLastErrorAndEmits) {
  const FailureCase& c = GetParam();
  const std::string url = backend.sub_url("f");
  store(url, alpha_beta, servers_in(alpha_beta)[1].id);
  const Persist before = persist();
  const std::string state_text = state_file();
  const std::string servers_text = servers_file();
  shell->clear();

  SubTransport transport;
  if (c.status == 0) {
    // Status 0 is produced by sending the request to loopback port 1 with the real client, which
    // gives an actual connection error.
    transport.send = [](const HttpClient& client, bool, HttpRequest request) -> Task<HttpResult> {
      request.url = "http://127.0.0.1:1/__qa/sub/f";
      co_return co_await client.send(std::move(request));
    };
  } else {
    backend.rule(answer("/__qa/sub/f", c.status, c.body));
  }

  SubResult result = fetch(url, transport);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->starts_with(c.error_prefix)) << *result;
  // Answered requests have a fixed error text. For a transport failure the part after "network: "
  // depends on the system, so only the prefix is compared.
  if (c.status != 0) {
    EXPECT_EQ(*result, c.error_prefix);
  }

  Persist expected = before;
  expected.subscription->last_error = *result;
  EXPECT_EQ(persist(), expected);
  EXPECT_EQ(servers_to_text(servers()), servers_to_text(servers_in(alpha_beta)));
  EXPECT_EQ(state_file(), state_text) << "last_error is not saved by the fetch";
  EXPECT_EQ(servers_file(), servers_text);
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"emit tuq://state", "refresh_tray"}));
  // The error reaches the user interface through this event, although it exists only in memory and
  // not in state.json.
  auto snapshot = json_parse(shell->events()[0].payload);
  EXPECT_EQ((*snapshot)["subscription"]["last_error"], *result);
}

// The forbidden case serves a perfectly valid list with status 403, which shows that the status
// decides before the body is looked at.
INSTANTIATE_TEST_SUITE_P(
    Table, FetchFailure,
    ::testing::Values(FailureCase{"server_error", 500, "oops", "http_500"},
                      FailureCase{"not_found", 404, "", "http_404"},
                      FailureCase{"forbidden", 403, alpha_beta, "http_403"},
                      FailureCase{"not_a_subscription", 200, "<html>hello</html>", "format: format"},
                      FailureCase{"empty_body", 200, "", "format: empty"},
                      FailureCase{"no_answer", 0, "", "network: "}),
    [](const auto& info) { return std::string(info.param.what); });

// The failed URL differs from the stored one, so the error must not be attached to the stored
// subscription. The state event is sent all the same.
TEST_F(SubFetch, FailedFetchOfAnotherUrlChangesNothingStored) {
  store(backend.sub_url("stored"), alpha_beta);
  const Persist before = persist();
  backend.rule(answer("/__qa/sub/other", 500, ""));
  EXPECT_EQ(fetch(backend.sub_url("other")), "http_500");
  EXPECT_EQ(persist(), before);
  EXPECT_EQ(state_events(), 1);
}

// ---- clients, mirrors and candidates ----

TEST_F(SubFetch, MirrorsInOrderJsonFirstA404SkipsTheRestOfItsMirror) {
  Recorder rec;
  const std::string url = "https://p.test/TOKEN_abc123";
  store(url, alpha_beta);
  state->persist.with([](Persist& p) { p.subscription->meta.fallback_url = "https://d.test/TOKEN_abc123"; });
  // The 404 for p.test drops its plain form, while the 500 and the unusable bodies move on by a
  // single candidate. The plain form on o.test succeeds, so s.test is never asked.
  backend.rules(Json::array({
      answer("/__qa/sub/p.test/TOKEN_abc123/json", 404),
      answer("/__qa/sub/d.test/TOKEN_abc123/json", 500),
      answer("/__qa/sub/d.test/TOKEN_abc123", 200, "not a subscription"),
      answer("/__qa/sub/o.test/TOKEN_abc123/json", 200, "still not one"),
      answer("/__qa/sub/o.test/TOKEN_abc123", 200, body_of({config_with("Gamma")})),
  }));

  EXPECT_EQ(fetch(url, recording(rec, backend)), std::nullopt);

  EXPECT_EQ(rec.urls(), (std::vector<std::string>{
                            "https://p.test/TOKEN_abc123/json",
                            "https://d.test/TOKEN_abc123/json",
                            "https://d.test/TOKEN_abc123",
                            "https://o.test/TOKEN_abc123/json",
                            "https://o.test/TOKEN_abc123",
                        }));
  // The record keeps the URL that was asked for, not the mirror that answered, so a later refresh
  // starts from the same place.
  EXPECT_EQ(persist().subscription->url, url);
  ASSERT_EQ(servers().size(), 1u);
  EXPECT_EQ(servers()[0].name, "Gamma");
  // Transport and status failures are logged by origin; body-format failures are not.
  std::string l = log();
  EXPECT_EQ(count_of(l, " sub https://p.test: http_404\n"), 1u) << l;
  EXPECT_EQ(count_of(l, " sub https://d.test: http_500\n"), 1u) << l;
  EXPECT_EQ(count_of(l, " sub "), 2u) << l;
}

// Although the link names s.test, p.test and o.test are tried first. The earlier 404 and 500 give
// way to "format: empty" from the last candidate.
TEST_F(SubFetch, EveryCandidateFailingReturnsTheLastOnesError) {
  Recorder rec;
  const std::string url = "https://s.test/TOKEN_abc123";
  backend.rules(Json::array({
      answer("/__qa/sub/p.test/TOKEN_abc123/json", 404),
      answer("/__qa/sub/o.test/TOKEN_abc123/json", 404),
      answer("/__qa/sub/s.test/TOKEN_abc123/json", 500),
      answer("/__qa/sub/s.test/TOKEN_abc123", 200, ""),
  }));
  EXPECT_EQ(fetch(url, recording(rec, backend)), "format: empty");
  EXPECT_EQ(rec.urls(), (std::vector<std::string>{
                            "https://p.test/TOKEN_abc123/json",
                            "https://o.test/TOKEN_abc123/json",
                            "https://s.test/TOKEN_abc123/json",
                            "https://s.test/TOKEN_abc123",
                        }));
  // There was no stored subscription to carry last_error, and a failed fetch doesn't create one.
  EXPECT_FALSE(persist().subscription);
}

TEST_F(SubFetch, WhileConnectedEveryAttemptIsRepeatedThroughTheLocalProxy) {
  Recorder rec;
  const uint16_t port = free_mixed_port();
  state->persist.with([&](Persist& p) { p.settings.mixed_port = port; });
  // Only the status is faked here, so the proxied client is chosen but finds no proxy. The last
  // error is therefore a network error, although the direct attempts got 500.
  set_status("connected");
  backend.rule(all_else_500());

  SubResult result = fetch("https://p.test/TOKEN_abc123", recording(rec, backend));

  ASSERT_TRUE(result);
  EXPECT_TRUE(result->starts_with("network: ")) << *result;  // nothing listens on the port
  const std::vector<std::string> once = {
      "https://p.test/TOKEN_abc123/json", "https://p.test/TOKEN_abc123",
      "https://o.test/TOKEN_abc123/json", "https://o.test/TOKEN_abc123",
      "https://s.test/TOKEN_abc123/json", "https://s.test/TOKEN_abc123",
  };
  // Three hosts with two forms each make 6 candidates, so 12 attempts are expected: the full
  // direct round first and only then the proxied round, not direct and proxied in turn.
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(rec.urls(), twice);
  EXPECT_EQ(rec.urls(false), once);
  EXPECT_EQ(rec.urls(true), once);
  // Needed because attempts is read directly. The mutex is not recursive, so don't call urls()
  // while this lock is held.
  std::lock_guard lock(rec.mutex);
  for (const auto& a : rec.attempts) {
    if (a.proxied) {
      EXPECT_EQ(a.options.proxy, "http://127.0.0.1:" + std::to_string(port));
      EXPECT_EQ(a.options.timeout, std::chrono::seconds(25));
      EXPECT_EQ(a.options.connect_timeout.count(), 0);
    } else {
      EXPECT_EQ(a.options.proxy, std::nullopt);
      EXPECT_EQ(a.options.timeout, std::chrono::seconds(25));
      EXPECT_EQ(a.options.connect_timeout, std::chrono::seconds(10));
    }
  }
}

TEST_F(SubFetch, OnlyTheSharedClientUnlessExactlyConnected) {
  // "Connected" with a capital letter shows that the comparison is exact. Each state gives 6
  // direct attempts, three hosts with two forms, and no proxied one.
  for (const char* s : {"connecting", "disconnecting", "disconnected", "Connected"}) {
    Recorder rec;
    set_status(s);
    backend.rule(all_else_500());
    fetch("https://p.test/TOKEN_abc123", recording(rec, backend));
    EXPECT_EQ(rec.urls(true).size(), 0u) << s;
    EXPECT_EQ(rec.urls(false).size(), 6u) << s;
  }
}

// ---- privacy ----

TEST_F(SubFetch, LogLinesNameCandidatesByOriginOnly) {
  Recorder rec;
  rec.unreachable_hosts = {"o.test"};
  backend.rules(Json::array({answer("/__qa/sub/p.test/SECRETTOKEN1/json", 404),
                             answer("/__qa/sub/s.test/SECRETTOKEN1/json", 500),
                             answer("/__qa/sub/s.test/SECRETTOKEN1", 502)}));
  // The first fetch logs 5 lines: one 404 for p.test, which skips its second form, two network
  // errors for o.test, and 500 and 502 for s.test. The added test URL logs 2, one for the
  // candidate and one for the command. The loopback URL logs 2, which makes the 9 lines checked
  // below.
  fetch("https://p.test/SECRETTOKEN1", recording(rec, backend));
  backend.rule(answer("/__qa/sub/SECRETQA", 500));
  run_task(rt, add_subscription(app, backend.sub_url("SECRETQA?key=QUERYSECRET")));
  fetch("https://127.0.0.1:1/SECRETPATH/x?q=QUERYSECRET2#FRAGSECRET");

  const std::string l = log();
  for (const char* secret : {"SECRET", "/json", "__qa", "?", "#", "/x"}) {
    EXPECT_EQ(l.find(secret), std::string::npos) << secret << " in\n" << l;
  }
  // Matches whole lines, so any new kind of log line fails here until its format has been
  // considered for secrets.
  const std::regex line(R"(\d+ (sub (https?://[a-z0-9.]+(:\d+)?): (http_\d+|network: .+)|add subscription: http_500))");
  size_t lines = 0;
  for (auto text : split_lines(l)) {
    if (text.empty()) continue;
    ++lines;
    EXPECT_TRUE(std::regex_match(std::string(text), line)) << text;
  }
  EXPECT_EQ(count_of(l, " sub https://o.test: network: "), 2u) << l;
  EXPECT_EQ(count_of(l, " sub https://127.0.0.1:1: network: "), 2u) << l;
  EXPECT_EQ(count_of(l, " sub " + backend.origin() + ": http_500\n"), 1u) << l;
  EXPECT_EQ(lines, 9u) << l;
}

TEST_F(SubFetch, ATransportErrorNamingTheUrlIsLoggedWithoutItsPath) {
  SubTransport t;
  // Stands in for a client whose error text repeats the full URL and also its path and query
  // separately, which checks that all three are removed from free text.
  t.send = [](const HttpClient&, bool, HttpRequest request) -> Task<HttpResult> {
    co_return HttpError{"cannot reach " + request.url + " (path /SECRETPATH/x, query q=QSECRET)", false};
  };
  SubResult result = fetch("https://127.0.0.1:9/SECRETPATH/x?q=QSECRET", t);
  ASSERT_TRUE(result);
  // The URL is cut to its origin, and the path and query are blanked where they appear alone,
  // which leaves "(path , query )". The returned error is cleaned as well as the log, since it is
  // also kept as last_error and shown.
  EXPECT_EQ(*result, "network: cannot reach https://127.0.0.1:9 (path , query )");
  const std::string l = log();
  EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
  EXPECT_EQ(count_of(l, " sub https://127.0.0.1:9: network: cannot reach https://127.0.0.1:9 (path , query )\n"), 2u)
      << l;
}

// ---- the restart rule, with the engine ----

struct RestartCase {
  const char* what;
  std::string first;    // body served before connecting
  std::string second;   // body of the refresh
  bool clear_selection; // selected set to none after connecting
  bool restart;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.what; }

class RestartRule : public SubFetch, public ::testing::WithParamInterface<RestartCase> {};

// The first fetch selects Alpha and connect() starts one core. The second fetch swaps the list,
// and the core may start again only if the selected configuration differs from the running one.
TEST_P(RestartRule, RestartsOnlyWhenTheSelectedConfigChangedWhileConnected) {
  const RestartCase& c = GetParam();
  const std::string url = backend.sub_url("r");
  // The final 1 limits the rule to a single answer, so the refresh below gets the second body for
  // the same path.
  backend.rule(answer("/__qa/sub/r", 200, c.first, Json::array(), 1));
  ASSERT_EQ(fetch(url), std::nullopt);
  connect();
  ASSERT_EQ(core_starts(), 1u);
  // Cleared in memory after connecting, so the refresh has no earlier selected configuration to
  // compare with and must restart even though the body is identical.
  if (c.clear_selection) state->persist.with([](Persist& p) { p.selected.reset(); });

  backend.rule(answer("/__qa/sub/r", 200, c.second));
  ASSERT_EQ(fetch(url), std::nullopt);

  const std::string line = "subscription changed the running config: restarting the core";
  EXPECT_EQ(count_of(log(), line), c.restart ? 1u : 0u) << log();
  if (c.restart) {
    // The second start is polled for because the new core process writes its record line in its
    // own time.
    EXPECT_TRUE(eventually([&] { return core_starts() == 2; })) << read_text(record);
  }
  // Whatever happened, the client is still connected through a core.
  EXPECT_TRUE(eventually([&] { return core_starts() == (c.restart ? 2u : 1u); }));
  EXPECT_EQ(state->status.copy().state, "connected");
}

// In a1_again only the unselected Beta changes, while in a1_float the selected Alpha changes from
// 1 to 1.0. Together they show that only the selected server matters and that the number's written
// type counts as a change.
const std::string a1 = body_of({config_with("Alpha", "1"), config_with("Beta")});
const std::string a1_again = body_of({config_with("Alpha", "1"), config_with("Beta", "2")});
const std::string a1_float = body_of({config_with("Alpha", "1.0"), config_with("Beta")});
const std::string b_only = body_of({config_with("Beta")});

std::string reordered_alpha() {
  // The same members as config_with("Alpha"), in reverse order.
  Json c = config_with("Alpha");
  // Json keeps insertion order, so inserting the keys backwards really changes the served text.
  // Equal members in another order must still count as the same configuration.
  Json out = Json::object();
  std::vector<std::string> keys;
  for (auto& [k, v] : c.items()) keys.push_back(k);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) out[*it] = c[*it];
  return body_of({out});
}

// When Alpha disappears, the selection falls to Beta, whose configuration is not the running one,
// hence the restart in the last case.
INSTANTIATE_TEST_SUITE_P(
    Table, RestartRule,
    ::testing::Values(RestartCase{"same_config", a1, a1_again, false, false},
                      RestartCase{"same_members_other_order", a1, reordered_alpha(), false, false},
                      RestartCase{"one_became_one_point_zero", a1, a1_float, false, true},
                      RestartCase{"no_selection_before", a1, a1, true, true},
                      RestartCase{"selected_server_gone", a1, b_only, false, true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(SubFetch, NoRestartWhileNotConnected) {
  const std::string url = backend.sub_url("r");
  store(url, a1, servers_in(a1)[0].id);
  // The same change restarts the core in the RestartRule table, so here only the missing
  // connection can be what prevents it.
  backend.rule(answer("/__qa/sub/r", 200, a1_float));
  ASSERT_EQ(fetch(url), std::nullopt);
  EXPECT_EQ(count_of(log(), "restarting the core"), 0u);
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(SubFetch, TheSecondClientGoesThroughTheStandInCore) {
  const std::string url = backend.sub_url("c");
  backend.rule(answer("/__qa/sub/c", 200, a1, Json::array(), 1));
  ASSERT_EQ(fetch(url), std::nullopt);
  connect();
  backend.reset();
  // The first rule answers once: the direct request gets 500, and the repeat through the core then
  // gets the list. A test URL has one candidate, so exactly two requests arrive.
  backend.rules(Json::array({answer("/__qa/sub/c", 500, "", Json::array(), 1), answer("/__qa/sub/c", 200, a1)}));

  EXPECT_EQ(fetch(url), std::nullopt);

  auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The stand-in core forwards plain-HTTP proxy requests with "Connection: close".
  EXPECT_EQ(QaBackend::header(requests[0], "Connection"), std::nullopt);
  EXPECT_EQ(QaBackend::header(requests[1], "Connection"), "close");
  EXPECT_EQ(QaBackend::header(requests[1], "x-hwid"), hwid_or_empty(*state));
  EXPECT_EQ(count_of(log(), " sub " + backend.origin() + ": http_500\n"), 1u);
}

// ---- commands ----

TEST_F(SubFetch, AddSubscriptionTakesATrimmedTestUrl) {
  backend.rule(answer("/__qa/sub/k", 200, alpha_beta));
  EXPECT_EQ(run_task(rt, add_subscription(app, "  " + backend.sub_url("k") + " \n")), std::nullopt);
  EXPECT_EQ(persist().subscription->url, backend.sub_url("k"));
  EXPECT_EQ(backend.paths(), std::vector<std::string>{"/__qa/sub/k"});
  EXPECT_EQ(log(), "");
}

TEST_F(SubFetch, AddSubscriptionLinkErrorsTouchNothingAndLogNothing) {
  // Without this variable the back end's own URL is no longer accepted as a test URL, which the
  // first case checks. It hides the fixture's setting for this test only.
  ScopedEnv no_qa("TUQ_QA_API", std::nullopt);
  const Persist before = persist();
  // The upper-case scheme shows that encrypted links are recognised whatever their case. All of
  // these inputs are refused before any request, event or log line.
  const std::pair<std::string, std::string> cases[] = {
      {backend.sub_url("k"), "link:not_tuq"},
      {"   ", "link:empty"},
      {"HAPP://crypt4/abcdef", "link:encrypted"},
      {"https://example.com/abcdefgh", "link:not_tuq"},
      {"zedada://import?x=1", "link:bad_link"},
  };
  for (const auto& [input, error] : cases) {
    EXPECT_EQ(run_task(rt, add_subscription(app, input)), error) << input;
  }
  EXPECT_EQ(persist(), before);
  EXPECT_TRUE(shell->events().empty());
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(log(), "");
}

TEST_F(SubFetch, AddSubscriptionLogsItsFailure) {
  backend.rule(answer("/__qa/sub/k", 500));
  EXPECT_EQ(run_task(rt, add_subscription(app, backend.sub_url("k"))), "http_500");
  EXPECT_EQ(count_of(log(), " add subscription: http_500\n"), 1u);

  backend.rule(answer("/__qa/sub/n", 200, notice_body));
  // A notice is logged as a failure of the command, although the fetch itself stored the answer
  // and wrote no line of its own.
  EXPECT_EQ(run_task(rt, add_subscription(app, backend.sub_url("n"))), "notice");
  EXPECT_EQ(count_of(log(), " add subscription: notice\n"), 1u);
}

TEST_F(SubFetch, AddSubscriptionOfAServiceLinkFetchesItsCanonicalUrl) {
  Recorder rec;
  backend.rule(answer("/__qa/sub/p.test/TOKEN_abc123/json", 200, alpha_beta));
  // The link is unwrapped from its import scheme, moved from s.test to p.test and stripped of its
  // query. The JSON form answers at once, so only one request is made.
  EXPECT_EQ(run_task(rt, add_subscription(app, "zedada://add/https://s.test/TOKEN_abc123?x=1", recording(rec, backend))),
            std::nullopt);
  EXPECT_EQ(persist().subscription->url, "https://p.test/TOKEN_abc123");
  EXPECT_EQ(rec.urls(), std::vector<std::string>{"https://p.test/TOKEN_abc123/json"});
}

TEST_F(SubFetch, RefreshFetchesTheStoredUrl) {
  EXPECT_EQ(run_task(rt, refresh_subscription(app)), "no_subscription");
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(log(), "");

  store(backend.sub_url("s"), alpha_beta);
  backend.rule(answer("/__qa/sub/s", 500));
  EXPECT_EQ(run_task(rt, refresh_subscription(app)), "http_500");
  EXPECT_EQ(persist().subscription->last_error, "http_500");
  // Drops the 500 rule, so the next refresh succeeds; success must also clear the last_error left
  // by the failure.
  backend.reset();
  backend.rule(answer("/__qa/sub/s", 200, b_only));
  EXPECT_EQ(run_task(rt, refresh_subscription(app)), std::nullopt);
  EXPECT_EQ(persist().subscription->last_error, std::nullopt);
  EXPECT_EQ(servers().size(), 1u);
}

TEST_F(SubFetch, RemoveWhileDisconnectedStillRunsTheDisconnectAndKeepsAuthAndHwid) {
  store(backend.sub_url("x"), alpha_beta, "sel");
  const Persist before = persist();
  shell->clear();

  EXPECT_EQ(run_task(rt, remove_subscription(app)), std::nullopt);

  Persist expected = before;
  expected.subscription.reset();
  expected.selected.reset();
  expected.pings.clear();
  EXPECT_EQ(persist(), expected);
  EXPECT_TRUE(servers().empty());
  EXPECT_EQ(saved_persist(), expected);
  EXPECT_EQ(servers_file(), "[]");
  // The first two events come from the disconnect, which runs even when nothing is connected. The
  // third announces the removal itself.
  EXPECT_EQ(states(), (std::vector<std::string>{"disconnecting", "disconnected", "disconnected"}));
  auto last = json_parse(shell->events_named("tuq://state").back().payload);
  EXPECT_EQ((*last)["subscription"], nullptr);
  // Still signed in because store() set a refresh token and removing a subscription leaves auth
  // alone.
  EXPECT_EQ((*last)["signedIn"], true);
}

TEST_F(SubFetch, RemoveWhileConnectedDisconnects) {
  backend.rule(answer("/__qa/sub/x", 200, alpha_beta));
  ASSERT_EQ(fetch(backend.sub_url("x")), std::nullopt);
  connect();
  // The process id is read before the removal, so the test can check that this very process ends
  // and not just that the status changed.
  const pid_t core = static_cast<pid_t>((*json_parse(split_lines(read_text(record))[0]))["pid"].get<int>());
  EXPECT_EQ(run_task(rt, remove_subscription(app)), std::nullopt);
  EXPECT_EQ(state->status.copy().state, "disconnected");
  EXPECT_TRUE(eventually([&] { return process_gone(core); }));
  EXPECT_FALSE(persist().subscription);
  EXPECT_TRUE(persist().hwid);
}

TEST_F(SubFetch, FrozenWhileConnectedDisconnectsConnectRefusesUnfreezingNeverConnects) {
  backend.rule(answer("/__qa/sub/x", 200, alpha_beta));
  ASSERT_EQ(fetch(backend.sub_url("x")), std::nullopt);
  connect();

  EXPECT_EQ(run_task(rt, set_frozen(app, true)), std::nullopt);
  EXPECT_TRUE(state->frozen.load());
  EXPECT_EQ(state->status.copy().state, "disconnected");
  EXPECT_EQ(run_task(rt, cmd_connect(app)), "frozen");

  shell->clear();
  EXPECT_EQ(run_task(rt, set_frozen(app, false)), std::nullopt);
  EXPECT_FALSE(state->frozen.load());
  EXPECT_EQ(state->status.copy().state, "disconnected");
  EXPECT_TRUE(shell->events().empty()) << "the command emits nothing itself";
  // The count is still the one from connect(): neither the refused attempt nor the unfreezing
  // started a core.
  EXPECT_EQ(core_starts(), 1u);
}

TEST_F(SubFetch, FrozenDisconnectsOnlyWhileConnectingOrConnected) {
  // The flag stays true from the first case on, so the later ones show that the disconnect depends
  // on the current status and not on the flag changing.
  const std::pair<const char*, bool> cases[] = {
      {"connecting", true}, {"connected", true}, {"disconnected", false}, {"disconnecting", false}};
  for (const auto& [status, disconnects] : cases) {
    set_status(status);
    shell->clear();
    EXPECT_EQ(run_task(rt, set_frozen(app, true)), std::nullopt);
    if (disconnects) {
      EXPECT_EQ(states(), (std::vector<std::string>{"disconnecting", "disconnected"})) << status;
    } else {
      EXPECT_TRUE(shell->events().empty()) << status;
      EXPECT_EQ(state->status.copy().state, status);
    }
  }
}

// ---- automatic refresh ----

class SubUpdater : public SubFetch {
 protected:
  // The updater's clock; every read is counted, so a test can wait for passes.
  std::atomic<uint64_t> clock{0};
  // Raised by the clock function given to the updater. passes() relies on the updater reading the
  // clock on each pass, even when there is no subscription.
  std::atomic<int> reads{0};

  // Set the clock before calling this, because the first pass has no delay and may run at once.
  // The task captures the fixture, so it must have nothing left to do before the fixture is torn
  // down.
  void start() {
    UpdaterTiming timing;
    timing.first_delay = std::chrono::milliseconds(0);
    timing.period = std::chrono::milliseconds(2);
    timing.now = [this] {
      reads.fetch_add(1);
      return clock.load();
    };
    spawn_task(rt.executor(), run_subscription_updater(app, timing));
  }
  // Waits until the task has made `n` more passes.
  void passes(int n) {
    // The target is relative to the current count, so earlier passes don't satisfy the wait. A
    // read already under way can count as the first, so ask for more than one to be sure that a
    // full pass follows a change.
    const int target = reads.load() + n;
    ASSERT_TRUE(eventually([&] { return reads.load() >= target; }));
  }
  size_t fetches() { return backend.requests().size(); }

  // The task never ends: leave it with nothing to fetch, and let a fetch in flight finish.
  void TearDown() override {
    // The subscription is removed first so that no new fetch can begin. Passes run one after
    // another, so two more clock reads mean that a fetch in flight has finished before the core is
    // shut down.
    state->persist.with([](Persist& p) { p.subscription.reset(); });
    passes(2);
    SubFetch::TearDown();
  }
};

TEST_F(SubUpdater, FirstPassAlwaysRefreshesThenOnTheAnnouncedInterval) {
  const std::string url = backend.sub_url("u");
  store(url, alpha_beta);
  backend.rule(answer("/__qa/sub/u", 200, alpha_beta, Json::array({Json::array({"profile-update-interval", "2"})})));
  clock = unix_now();  // the stored fetch is far older, but the first pass is forced anyway
  start();
  ASSERT_TRUE(eventually([&] { return fetches() == 1; }));
  // The back end counts a request before its answer is stored, so the new time has to be waited
  // for separately before it is read.
  ASSERT_TRUE(eventually([&] { return persist().subscription->updated_at > 1'600'000'000; }));
  const uint64_t fetched_at = persist().subscription->updated_at;

  // The announced 2 hours are 7200 seconds: at 7199 nothing may be fetched, at 7200 a fetch is
  // due.
  clock = fetched_at + 2 * 3600 - 1;
  passes(3);
  EXPECT_EQ(fetches(), 1u);
  clock = fetched_at + 2 * 3600;
  // Checks for at least 2 because each new fetch stores the real time, which is still about two
  // hours behind the faked clock, so the following passes fetch again.
  EXPECT_TRUE(eventually([&] { return fetches() >= 2; }));
}

TEST_F(SubUpdater, ForcedFirstPassWithoutASubscriptionDoesNothingLaterPassesCheckTheTime) {
  clock = 2'000'000'000;
  start();
  passes(2);
  EXPECT_EQ(fetches(), 0u);

  const std::string url = backend.sub_url("u");
  backend.rule(answer("/__qa/sub/u", 500));
  // With no announced interval the limit is 12 hours, or 43200 seconds. The stored time makes the
  // age 43199, and moving the clock on by one second makes the fetch due. The forced first pass
  // was already used up while there was no subscription.
  store(url, alpha_beta, std::nullopt, 2'000'000'000 - 12 * 3600 + 1);
  passes(3);
  EXPECT_EQ(fetches(), 0u) << "12 hours have not passed";
  clock = 2'000'000'001;
  EXPECT_TRUE(eventually([&] { return fetches() >= 1; }));
  EXPECT_TRUE(eventually([&] { return persist().subscription->last_error == "http_500"; }));
  // A failing fetch leaves updated_at alone, so it is retried on later passes and the log may hold
  // several lines. Each must be the fetch's own line, as the updater adds none.
  const std::string l = log();
  for (auto line : split_lines(l)) {
    if (!line.empty()) {
      EXPECT_NE(line.find(" sub " + backend.origin() + ": http_500"), std::string::npos) << line;
    }
  }
}

}  // namespace

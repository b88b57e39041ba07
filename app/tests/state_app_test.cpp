/*
 * Checks the JSON document that describes the client to its page, and the status operations that
 * announce a new one. The document joins the persisted data, the server list and the live status,
 * so a test fills these in an AppState and compares the outcome. Status operations go through an
 * AppHandle: each changes the shared status first, then emits one event carrying the whole
 * document and refreshes the tray, and a recording shell keeps both for inspection. The last test
 * does this from several threads at once.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "state.hpp"
#include "test_util.hpp"
#include "tuq/text.hpp"

using namespace tuq;
using tuq::test::fixture;

namespace {

// The marker inside the configuration lets a test search a snapshot for it and so prove that
// configurations stay out.
Server server(std::string id, std::string name, ServerGroup group, std::string protocol) {
  Server s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.group = group;
  s.protocol = std::move(protocol);
  s.config = Json{{"outbounds", Json::array({Json{{"tag", "proxy"}, {"marker", "CONFIG-MARKER"}}})}};
  return s;
}

// The three differ in group and protocol, and each optional field is set on one server and left at
// its default on others, so both forms show up in the snapshot.
std::vector<Server> three_servers() {
  auto a = server("a", "Alpha", ServerGroup::Auto, "vless");
  a.flag = "🇳🇱";
  a.description = "d";
  auto b = server("b", "Beta", ServerGroup::Mobile, "hysteria2");
  b.balancer = true;
  return {a, b, server("c", "Gamma", ServerGroup::Countries, "trojan")};
}

// Ties a state to a recording shell without a runtime. The handle's executor is left empty, so
// only operations that finish on the calling thread can be tested with it.
struct Fixture {
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  AppHandle app;

  explicit Fixture(Persist p = {}, std::vector<Server> servers = {}) {
    state = std::make_shared<AppState>("data", "cores", HttpClient::create(), std::move(p), std::move(servers),
                                       std::nullopt);
    app = AppHandle{state, shell, {}};
  }
};

std::string status_text(AppState& s) { return json_compact(status_to_value(s.status.copy())); }

}  // namespace

// The text is compared with a stored document, so the order of keys counts as well as their
// values.
TEST(Snapshot, TheWholeDocumentInItsKeyOrder) {
  Persist p;
  p.settings.lang = "en";
  Subscription sub;
  sub.url = "https://sub.example.invalid/k";
  sub.updated_at = 1700000000;
  p.subscription = sub;
  p.selected = "b";
  p.hwid = "0123456789abcdef0123456789abcdef";
  p.auth.access = "ACCESS-SECRET";
  p.auth.refresh = "REFRESH-SECRET";
  p.auth.device_key = "DEVICE-SECRET";
  p.auth.access_exp_ms = 987654321;
  // One normal value, one of -1 and one for an id that isn't in the server list; the last must not
  // reach the document.
  p.pings = {{"a", 35}, {"b", -1}, {"gone", 5}};
  Fixture f(p, three_servers());
  f.state->status.with([](Status& s) {
    s.state = "connected";
    s.mode = Mode::Tun;
    s.since = 1700000100;
    s.server_id = "b";
    s.up_speed = 1;
    s.down_speed = 2;
    s.up_total = 3;
    s.down_total = 4;
  });
  std::string text = json_compact(build_snapshot(*f.state));
  EXPECT_EQ(text, fixture("snapshot.json"));
  // Searches the text for the secrets, the token expiry and the configuration marker, and also for
  // key names, so a field that leaked with an empty value would be found too.
  for (const char* hidden : {"SECRET", "CONFIG-MARKER", "987654321", "config", "pings", "gone"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

// build_snapshot_text has to match the JSON writer byte for byte. The names cover what such text
// can get wrong: quotes and backslashes, control characters, multi-byte characters, invalid UTF-8,
// an empty string and DEL.
TEST(Snapshot, TextIsWrittenAsTheJsonWriterWouldWriteIt) {
  std::vector<Server> list;
  const std::vector<std::string> names = {"plain", "q\"uote\\back/slash", "ctl\x01\x1f\b\t\n\f\r",
                                          "Амстердам 🇳🇱", "bad \xff\xc3 utf8", "", "\x7f del"};
  for (size_t i = 0; i < names.size(); ++i) {
    auto s = server(names[i], names[i], ServerGroup::Games, names[i]);
    s.flag = names[i];
    s.description = names[i];
    list.push_back(s);
  }
  Persist p;
  // The lowest 32-bit value, where code that negates the number before writing its digits would
  // overflow.
  p.pings[names[1]] = -2147483648;
  p.pings[names[4]] = 7;  // the id as stored, invalid bytes and all
  Fixture f(p, list);
  std::string text = build_snapshot_text(*f.state);
  auto doc = json_parse(text);
  ASSERT_TRUE(doc);
  // Parsing the text and writing it again must give the same bytes, which exposes any difference
  // in escaping, spacing or key order.
  EXPECT_EQ(text, json_compact(*doc));
  for (size_t i = 0; i < names.size(); ++i) {
    const Json& s = (*doc)["servers"][i];
    for (const char* key : {"id", "name", "flag", "description", "protocol"}) {
      // Invalid bytes are replaced only on output. The ping for the same server is still found,
      // because the look-up uses the id as stored.
      EXPECT_EQ(s[key], utf8_lossy(names[i])) << key << " " << i;
    }
  }
  EXPECT_EQ((*doc)["servers"][1]["ping"], -2147483648);
  EXPECT_EQ((*doc)["servers"][4]["ping"], 7);
  EXPECT_EQ((*doc)["servers"][0]["ping"], nullptr);
  EXPECT_EQ(build_snapshot(*f.state), *doc);
}

// The rule is: the stored id if a server has it, otherwise the first server, otherwise none. With
// a, b and c in the list, a stored "zz" gives "a". The snapshot and current_server must agree on
// this.
TEST(Snapshot, SelectedFollowsTheCurrentServerRule) {
  struct Case {
    std::vector<std::string> ids;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  } cases[] = {
      {{"a", "b", "c"}, "b", "b"},
      {{"a", "b", "c"}, "zz", "a"},
      {{"a", "b", "c"}, std::nullopt, "a"},
      {{"a", "b", "c"}, "B", "a"},  // byte for byte
      {{}, "a", std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Persist p;
    p.selected = c.stored;
    std::vector<Server> list;
    for (const auto& id : c.ids) list.push_back(server(id, id, ServerGroup::Auto, "vless"));
    Fixture f(p, list);
    Json snap = build_snapshot(*f.state);
    EXPECT_EQ(snap["selected"], c.expected ? Json(*c.expected) : Json(nullptr)) << c.stored.value_or("-");
    auto current = current_server(*f.state);
    EXPECT_EQ(current ? std::optional(current->id) : std::nullopt, c.expected);
    if (current) {
      EXPECT_FALSE(current->config.tree().is_null());  // a full copy, configuration included
    }
    EXPECT_EQ(f.state->persist.copy().selected, c.stored);  // never rewritten
  }
}

// An access or a refresh token is enough on its own; a device key alone doesn't count as signed
// in.
TEST(Snapshot, SignedInWithEitherToken) {
  struct Case {
    std::optional<std::string> access, refresh, device_key;
    bool signed_in;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"a", std::nullopt, std::nullopt, true},
      {std::nullopt, "r", std::nullopt, true},
      {std::nullopt, std::nullopt, "d", false},
  };
  for (const auto& c : cases) {
    Persist p;
    p.auth.access = c.access;
    p.auth.refresh = c.refresh;
    p.auth.device_key = c.device_key;
    Fixture f(p);
    EXPECT_EQ(build_snapshot(*f.state)["signedIn"], c.signed_in);
  }
}

// Missing values take different forms: hwid and subscription are null in the document, servers is
// an empty array, and hwid_or_empty returns an empty string.
TEST(Snapshot, EmptyStateAndHwid) {
  Fixture f;
  Json snap = build_snapshot(*f.state);
  EXPECT_TRUE(snap["hwid"].is_null());
  EXPECT_TRUE(snap["subscription"].is_null());
  EXPECT_EQ(snap["servers"], Json::array());
  EXPECT_EQ(hwid_or_empty(*f.state), "");
  f.state->persist.with([](Persist& p) { p.hwid = "0123456789abcdef0123456789abcdef"; });
  EXPECT_EQ(hwid_or_empty(*f.state), "0123456789abcdef0123456789abcdef");
}

TEST(StatusUpdates, EachOperationChangesItsFieldsThenEmitsOnce) {
  // The fields are given non-default values, so an operation that clears one too many, or forgets
  // to clear one, differs from the expected status.
  Status busy;
  busy.state = "connected";
  busy.mode = Mode::Tun;
  busy.since = 100;
  busy.server_id = "srv";
  busy.error = "old";
  busy.blocked = true;
  busy.up_speed = 1;
  busy.down_speed = 2;
  busy.up_total = 3;
  busy.down_total = 4;
  busy.pinging = true;

  using Op = std::function<void(const AppHandle&)>;
  struct Case {
    const char* op;
    Op run;
    std::function<void(Status&)> expect;  // applied to `busy` to get the expected status
  } cases[] = {
      {"mark_connecting", [](const AppHandle& a) { mark_connecting(a, Mode::Proxy); },
       [](Status& s) {
         s.state = "connecting";
         s.mode = Mode::Proxy;
         s.error.reset();
         s.blocked = false;
         // The server id and the time of the last connection stay; only the traffic figures, the
         // error and the block are cleared.
         s.up_speed = s.down_speed = s.up_total = s.down_total = 0;
       }},
      {"set_status_server", [](const AppHandle& a) { set_status_server(a, "other"); },
       [](Status& s) { s.server_id = "other"; }},
      {"mark_connected", [](const AppHandle& a) { mark_connected(a); },
       [](Status& s) {
         s.state = "connected";
         s.since = unix_now();
       }},
      {"mark_failed", [](const AppHandle& a) { mark_failed(a, "core_timeout"); },
       [](Status& s) {
         s.state = "disconnected";
         s.error = "core_timeout";
       }},
      {"reset_session_counters", [](const AppHandle& a) { reset_session_counters(a); },
       [](Status& s) {
         s.since = unix_now();
         // The totals restart but the current speeds are left alone.
         s.up_total = s.down_total = 0;
       }},
      {"mark_dropped", [](const AppHandle& a) { mark_dropped(a); },
       [](Status& s) {
         s.state = "disconnected";
         s.error = "dropped";
       }},
      {"mark_dropped_blocked", [](const AppHandle& a) { mark_dropped_blocked(a); },
       [](Status& s) {
         s.state = "disconnected";
         s.error = "dropped";
         s.blocked = true;
       }},
      {"mark_disconnecting", [](const AppHandle& a) { mark_disconnecting(a); },
       [](Status& s) { s.state = "disconnecting"; }},
      {"mark_disconnected", [](const AppHandle& a) { mark_disconnected(a); },
       [](Status& s) {
         s.state = "disconnected";
         s.error.reset();
         s.blocked = false;
         // The totals are kept, so the figures of the finished session can still be shown.
         s.up_speed = s.down_speed = 0;
       }},
      {"mark_disconnected_for_update", [](const AppHandle& a) { mark_disconnected_for_update(a); },
       [](Status& s) {
         // Unlike mark_disconnected, this leaves error and blocked as they were.
         s.state = "disconnected";
         s.up_speed = s.down_speed = 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    Fixture f;
    // Set directly on the state, which emits nothing, so the calls recorded below come from the
    // operation alone.
    f.state->status.set(busy);
    c.run(f.app);
    Status want = busy;
    c.expect(want);
    Status got = f.state->status.copy();
    // The expected time is read after the operation ran, so it can only be equal or a little
    // later. For an operation that should leave since alone, want.since is still 100 and the
    // unsigned subtraction wraps to a huge number, so an unwanted change fails here.
    if (got.since != busy.since) {
      EXPECT_LE(want.since - got.since, 1u);  // the clock may tick between the two readings
      want.since = got.since;
    }
    EXPECT_EQ(json_compact(status_to_value(got)), json_compact(status_to_value(want)));
    EXPECT_EQ(f.shell->calls(), (std::vector<std::string>{"emit tuq://state", "refresh_tray"}));
    auto events = f.shell->events();
    ASSERT_EQ(events.size(), 1u);
    // The status in the event must equal the status now stored, so the event has to be built after
    // the change.
    EXPECT_EQ(json_compact(Json::parse(events[0].payload)["status"]), status_text(*f.state));
  }
}

// Follows one connection through a drop, a failed second attempt and a disconnect. The server id
// and start time last through it, while the next attempt clears the error and the block.
TEST(StatusUpdates, AConnectionsTraceSurvivesDisconnectAndDrop) {
  Fixture f;
  mark_connecting(f.app, Mode::Tun);
  set_status_server(f.app, "srv-1");
  mark_connected(f.app);
  uint64_t since = f.state->status.copy().since;
  EXPECT_GT(since, 0u);
  // A direct write to the status, which emits no event and so isn't part of the count at the end.
  f.state->status.with([](Status& s) {
    s.up_speed = 10;
    s.up_total = 100;
  });
  mark_dropped_blocked(f.app);
  Status s = f.state->status.copy();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_EQ(s.error, "dropped");
  EXPECT_TRUE(s.blocked);
  EXPECT_EQ(s.server_id, "srv-1");
  EXPECT_EQ(s.mode, Mode::Tun);
  EXPECT_EQ(s.since, since);
  EXPECT_EQ(s.up_total, 100u);

  mark_connecting(f.app, Mode::Proxy);
  s = f.state->status.copy();
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.blocked);
  mark_failed(f.app, "core_missing");
  mark_disconnecting(f.app);
  mark_disconnected(f.app);
  s = f.state->status.copy();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.server_id, "srv-1");
  // Still the first connection's time, since the second attempt never got as far as
  // mark_connected.
  EXPECT_EQ(s.since, since);
  EXPECT_EQ(s.up_speed, 0u);
  // Eight operations ran: three to connect, the blocked drop, then connecting, failed,
  // disconnecting and disconnected.
  EXPECT_EQ(f.shell->events_named("tuq://state").size(), 8u);
  EXPECT_EQ(f.shell->tray_refreshes(), 8);
}

// A deadlock would show as a hang in join, not as a failed check.
TEST(StatusUpdates, ConcurrentUpdatesAndSnapshotsNeverDeadlock) {
  Fixture f(Persist{}, three_servers());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the rest can be borrowed, as
    // the threads are joined before the fixture goes.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 80; ++i) {
        // Adding t staggers the threads: at i = 0 they run cases 0, 1, 2 and 3, so different
        // operations meet at the same time.
        switch ((t + i) % 5) {
          case 0: mark_connecting(f.app, Mode::Proxy); break;
          case 1: set_status_server(f.app, "s" + std::to_string(i)); break;
          case 2: f.state->persist.with([&](Persist& p) { p.pings["a"] = i; }); break;
          case 3: (void)current_server(*f.state); break;
          default: mark_disconnected(f.app); break;
        }
        (void)build_snapshot(*f.state);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each payload must still parse, even when it was built while other threads were changing the
  // state.
  for (const auto& e : f.shell->events()) EXPECT_TRUE(json_parse(e.payload)) << e.payload;
}

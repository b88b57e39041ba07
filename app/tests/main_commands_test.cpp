// The page's command dispatcher: known names, strict arguments with the shell's error texts,
// the six commands answered at once, and task commands that answer when they end.
#include <gtest/gtest.h>

#include "main.hpp"
#include "main_util.hpp"
#include "tuq/build_settings.hpp"
#include "tuq/links.hpp"

using namespace tuq;
using test::MainFixture;

namespace {

// The host is taken from the build settings, so the links in these tests follow the host this
// build is configured with.
const std::string kCanonical = "https://" + std::string(build::sub_host_primary) + "/AbCdEf123_-x";

// Names must match exactly. The list holds near misses: a misspelling, another case, a trailing
// space or newline, the empty name, "quit" for "quit_app" and a singular "set_tray_label". For
// each the dispatcher returns false and leaves the answer uncalled, so the reply is left to its
// caller.
TEST(Dispatcher, UnknownNamesAreNotHandled) {
  MainFixture f;
  for (const char* name : {"update_chek", "Snapshot", "snapshot ", "", "api_call\n", "quit", "set_tray_label",
                           "clipboard.read_text"}) {
    // A fresh box for each name, so that a count of 0 speaks for that name alone.
    test::AnswerBox box;
    EXPECT_FALSE(dispatch_command(f.commands, name, Json::object(), box.answer())) << name;
    EXPECT_EQ(box.count(), 0u) << name;
  }
  EXPECT_EQ(command_not_found_text("update_chek"), "command update_chek not found");
  EXPECT_EQ(f.quits, 0);
}

// One rejected call: the command, its arguments and the exact error value the page receives.
struct BadArgs {
  const char* command;
  const char* args;  // JSON text
  const char* error;
};

class DispatcherBadArgs : public testing::TestWithParam<BadArgs> {};

TEST_P(DispatcherBadArgs, FailBeforeTheCommandRuns) {
  MainFixture f;
  const BadArgs& c = GetParam();
  // The parse result is dereferenced unchecked, so every row must hold valid JSON text; only its
  // shape may be wrong.
  CommandResult r = f.call(c.command, *json_parse(c.args));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json(c.error));
  EXPECT_TRUE(f.shell->calls().empty());  // nothing ran
}

// Each message names the key and the command, then gives the reason. A missing key and a null
// value are different errors, and arguments that are not an object, such as ["a"], count as a
// missing key. A bad list element is reported under the key of the whole list: in
// ["a",true,"c","d"] the text describes `true` and expects a string, not a sequence. For
// set_settings any patch that is not a map is refused here, before its contents are looked at.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatcherBadArgs,
    testing::Values(
        BadArgs{"select_server", "{}",
                "invalid args `id` for command `select_server`: command select_server missing required key id"},
        BadArgs{"select_server", R"({"id":5})",
                "invalid args `id` for command `select_server`: invalid type: integer `5`, expected a string"},
        BadArgs{"select_server", R"({"id":null})",
                "invalid args `id` for command `select_server`: invalid type: null, expected a string"},
        BadArgs{"select_server", "[\"a\"]",
                "invalid args `id` for command `select_server`: command select_server missing required key id"},
        BadArgs{"find_link", R"({"text":["x"]})",
                "invalid args `text` for command `find_link`: invalid type: sequence, expected a string"},
        BadArgs{"find_link", R"({"text":{"a":1}})",
                "invalid args `text` for command `find_link`: invalid type: map, expected a string"},
        BadArgs{"set_frozen", R"({"frozen":"yes"})",
                "invalid args `frozen` for command `set_frozen`: invalid type: string \"yes\", expected a boolean"},
        BadArgs{"set_frozen", R"({"frozen":1.5})",
                "invalid args `frozen` for command `set_frozen`: invalid type: floating point `1.5`, expected a boolean"},
        BadArgs{"set_tray_labels", R"({"labels":"a"})",
                "invalid args `labels` for command `set_tray_labels`: invalid type: string \"a\", expected a sequence"},
        BadArgs{"set_tray_labels", R"({"labels":["a",true,"c","d"]})",
                "invalid args `labels` for command `set_tray_labels`: invalid type: boolean `true`, expected a string"},
        BadArgs{"add_subscription", R"({"text":"x"})",
                "invalid args `input` for command `add_subscription`: command add_subscription missing required key "
                "input"},
        BadArgs{"api_call", R"({"path":"me"})",
                "invalid args `method` for command `api_call`: command api_call missing required key method"},
        BadArgs{"api_public", R"({"method":"GET","path":-3})",
                "invalid args `path` for command `api_public`: invalid type: integer `-3`, expected a string"},
        BadArgs{"api_sign_in", R"({"path":"auth/password"})",
                "invalid args `body` for command `api_sign_in`: command api_sign_in missing required key body"},
        BadArgs{"set_settings", "{}",
                "invalid args `patch` for command `set_settings`: command set_settings missing required key patch"},
        BadArgs{"set_settings", R"({"patch":null})",
                "invalid args `patch` for command `set_settings`: invalid type: null, expected a map"},
        BadArgs{"set_settings", R"({"patch":5})",
                "invalid args `patch` for command `set_settings`: invalid type: integer `5`, expected a map"},
        BadArgs{"set_settings", R"({"patch":[{"theme":"dark"}]})",
                "invalid args `patch` for command `set_settings`: invalid type: sequence, expected a map"},
        BadArgs{"set_settings", R"({"patch":"dark"})",
                "invalid args `patch` for command `set_settings`: invalid type: string \"dark\", expected a map"}));

TEST(Dispatcher, SnapshotAndDataFolder) {
  Persist p;
  // The names below hold a quote, a tab, a control byte, a byte that is invalid in UTF-8 and
  // non-ASCII letters, so a difference in escaping or repair between the two ways of writing the
  // reply would show.
  p.selected = "q\"uote";
  p.pings = {{"a", 12}, {"q\"uote", -1}, {"bad \xff", 7}};
  p.settings.split_apps = {"x\ty"};
  MainFixture f(p, {test::test_server("a"), test::test_server("q\"uote"), test::test_server("bad \xff"),
                    test::test_server("Амстердам \x01")});
  CommandResult snap = f.call("snapshot");
  ASSERT_TRUE(snap.ok);
  // The reply is the one the snapshot gave as a document, byte for byte.
  Json envelope = Json::object();
  // "ok" has to go in before "value": Json keeps insertion order and the comparison below is on
  // text, not on parsed documents.
  envelope["ok"] = true;
  envelope["value"] = build_snapshot(*f.state);
  EXPECT_EQ(reply_envelope(snap), json_compact(envelope));
  CommandResult dir = f.call("data_dir", Json::array());  // commands without arguments ignore them
  ASSERT_TRUE(dir.ok);
  EXPECT_EQ(dir.value, Json(f.state->data_dir.string()));
}

TEST(Dispatcher, DataFolderWithInvalidUtf8IsRepaired) {
  test::TempDir dir;
  // The byte 0xFF can never occur in UTF-8, and a JSON string must be valid UTF-8. The reply
  // therefore carries U+FFFD in its place, the three bytes EF BF BD.
  auto state = std::make_shared<AppState>(dir.path() / "d\xff", dir.path(), HttpClient::create(), Persist{},
                                          std::vector<Server>{}, std::nullopt);
  MainFixture f;
  // The dispatcher reaches the state through this pointer, so replacing it is enough for the call
  // below to see the other folder.
  f.commands.app.state = state;
  CommandResult r = f.call("data_dir");
  EXPECT_EQ(r.value, Json((dir.path() / "d\xEF\xBF\xBD").string()));
}

// The command cuts the link out of the surrounding text and returns it. Finding none is a success
// with null, not an error, and the pending link stays empty either way.
TEST(Dispatcher, FindLinkStoresNothing) {
  MainFixture f;
  CommandResult found = f.call("find_link", {{"text", "see " + kCanonical + " here"}});
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.value, Json(kCanonical));
  CommandResult none = f.call("find_link", {{"text", "nothing here"}});
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
  EXPECT_EQ(f.state->pending_link.copy(), std::nullopt);
}

// Reading and clearing are one command, so a link is handed to the page once; the second call gets
// null.
TEST(Dispatcher, TakePendingLinkEmptiesIt) {
  MainFixture f;
  f.state->pending_link.set(kCanonical);
  EXPECT_EQ(f.call("take_pending_link").value, Json(kCanonical));
  EXPECT_TRUE(f.call("take_pending_link").value.is_null());
}

TEST(Dispatcher, QuitAnswersNullAtOnce) {
  MainFixture f;
  CommandResult r = f.call("quit_app");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  // The fixture counts the request instead of ending the process, and one call must make exactly
  // one request.
  EXPECT_EQ(f.quits, 1);
}

TEST(Dispatcher, TrayLabelsOnlyWithFourTexts) {
  MainFixture f;
  // Builds the first menu, so that the counts below start from 1 and show only what the label
  // commands add.
  refresh_tray(*f.tray, *f.state);
  ASSERT_EQ(f.icon->menus().size(), 1u);
  // A list of the wrong length passes the argument check, since every element is a string. It is
  // then ignored with a success reply, so the labels keep their built-in texts and no menu is
  // built.
  for (Json labels : {Json::array({"a", "b", "c"}), Json::array({"a", "b", "c", "d", "e"}), Json::array()}) {
    CommandResult r = f.call("set_tray_labels", {{"labels", labels}});
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
  }
  EXPECT_EQ(f.tray->labels.copy(), builtin_tray_labels());
  EXPECT_EQ(f.icon->menus().size(), 1u);

  EXPECT_TRUE(f.call("set_tray_labels", {{"labels", {"Open", "Connect", "Disconnect", "Quit"}}}).ok);
  ASSERT_EQ(f.icon->menus().size(), 2u);
  // Four labels give three entries. With nothing connected the toggle entry carries the second
  // text, and "Disconnect" does not appear.
  EXPECT_EQ(f.icon->menus().back(),
            (TrayMenu{{"show", "Open"}, {"toggle", "Connect"}, {"quit", "Quit"}}));
  // The same four texts again: no rebuild.
  EXPECT_TRUE(f.call("set_tray_labels", {{"labels", {"Open", "Connect", "Disconnect", "Quit"}}}).ok);
  EXPECT_EQ(f.icon->menus().size(), 2u);
}

// The fixture has no servers and no subscription, so each command ends early with an error text
// and needs no network. The failed add leaves no subscription behind, which is why the refresh
// after it still reports "no_subscription".
TEST(Dispatcher, TaskCommandsAnswerWhenTheyEnd) {
  MainFixture f;
  CommandResult connect = f.call("connect");
  EXPECT_FALSE(connect.ok);
  EXPECT_EQ(connect.value, Json("no_server"));
  CommandResult add = f.call("add_subscription", {{"input", "not a key"}});
  EXPECT_FALSE(add.ok);
  EXPECT_TRUE(add.value.is_string());
  CommandResult refresh = f.call("refresh_subscription");
  EXPECT_FALSE(refresh.ok);
  EXPECT_EQ(refresh.value, Json("no_subscription"));
}

TEST(Dispatcher, EngineAndUpdateCommands) {
  MainFixture f;
  CommandResult ping = f.call("ping_all");  // no servers: nothing to measure
  EXPECT_TRUE(ping.ok);
  EXPECT_TRUE(ping.value.is_null());

  CommandResult theme = f.call("set_settings", {{"patch", {{"theme", "dark"}}}});
  EXPECT_TRUE(theme.ok);
  EXPECT_EQ(f.state->persist.copy().settings.theme, "dark");
  // A theme change has two effects, the saved setting and a call to the shell. The list comparison
  // also shows that the shell was told once.
  EXPECT_EQ(f.shell->themes(), std::vector<std::string>{"dark"});
  // The patch is a map, so it passes the argument check; "fast" is refused later by the settings
  // code. Hence the "bad_settings: " prefix instead of "invalid args", with the rest of the text
  // left open.
  CommandResult bad = f.call("set_settings", {{"patch", {{"mode", "fast"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.get<std::string>().starts_with("bad_settings: ")) << bad.value;
  // An empty map is a valid patch, unlike null, which the argument check refuses.
  EXPECT_TRUE(f.call("set_settings", {{"patch", Json::object()}}).ok);  // an empty patch re-saves

  // No update has been found in this fixture, so download and install have nothing to act on.
  // prepare_update below succeeds with null in the same state.
  EXPECT_EQ(f.call("update_download").value, Json("no_update"));
  EXPECT_EQ(f.call("update_install").value, Json("no_update"));
  CommandResult prepare = f.call("prepare_update");
  EXPECT_TRUE(prepare.ok);
  EXPECT_TRUE(prepare.value.is_null());
}

TEST(Dispatcher, AccountCommandsPassTheErrorObjectThrough) {
  // No back end: the error is the API's {"code","detail"} object, not a text.
  test::ScopedEnv qa("TUQ_QA_API", "http://127.0.0.1:9/api/v1");
  // Built after the variable is set, so the address is in place whenever the code reads it. Locals
  // are destroyed in reverse order, so the variable also outlasts the fixture.
  MainFixture f;
  // The body is optional here, whereas api_sign_in reports a missing one as an argument error;
  // this call therefore gets as far as the request.
  CommandResult r = f.call("api_public", {{"method", "GET"}, {"path", "plans"}});  // no body: absent
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.value.is_object());
  EXPECT_TRUE(r.value.contains("code"));
  EXPECT_TRUE(r.value.contains("detail"));
}

// A reply carries "value" on success and "error" on failure, never both, and a success without a
// value writes null explicitly. Keys keep their insertion order, as "z" before "a" shows, and an
// error may be a text or an object.
TEST(Dispatcher, EnvelopeTexts) {
  EXPECT_EQ(reply_envelope(CommandResult::success()), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_envelope(CommandResult::success(Json{{"z", 1}, {"a", 2}})), R"({"ok":true,"value":{"z":1,"a":2}})");
  EXPECT_EQ(reply_envelope(CommandResult::failure("no_server")), R"({"ok":false,"error":"no_server"})");
  EXPECT_EQ(reply_envelope(CommandResult::failure(Json{{"code", 401}, {"detail", "x"}})),
            R"({"ok":false,"error":{"code":401,"detail":"x"}})");
}

TEST(Dispatcher, InvalidTypeTexts) {
  EXPECT_EQ(invalid_type_text(Json(false), "a string"), "invalid type: boolean `false`, expected a string");
  EXPECT_EQ(invalid_type_text(Json(2.0), "a string"), "invalid type: floating point `2.0`, expected a string");
  EXPECT_EQ(invalid_type_text(Json(uint64_t{18446744073709551615u}), "a string"),
            "invalid type: integer `18446744073709551615`, expected a string");
  EXPECT_EQ(invalid_type_text(Json("a\"b\\"), "a boolean"), "invalid type: string \"a\\\"b\\\\\", expected a boolean");
}

}  // namespace

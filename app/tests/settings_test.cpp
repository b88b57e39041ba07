// Settings changes: the merge, the strict read-back and the normalisation as one table, then
// the reconnects with the engine (stand-in xray, the real helper executable started directly,
// stand-in sing-box).
#include <gtest/gtest.h>

#include <functional>

#include "settings.hpp"
#include "tun_util.hpp"

using namespace tuq;
using namespace tuq::test;
namespace fs = std::filesystem;

namespace {

// Counts from 0: numbered("/opt/app", 2) gives "/opt/app0" and "/opt/app1".
std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// One row of the table. A row with an error_prefix leaves expect empty, which is fine because the
// test returns before it would call it.
struct PatchCase {
  std::string name;
  std::string patch;                           // JSON text
  std::function<void(Settings&)> expect;       // change to the starting settings
  std::optional<std::string> error_prefix;     // "bad_settings: ..." expected
};

// Each row starts from these values, and the expected result is built from them too, so a field
// the patch doesn't name has to come through unchanged.
Settings starting_settings() {
  Settings s;
  s.lang = "en";
  s.theme = "dark";
  s.split_apps = {"/usr/bin/a"};
  s.mixed_port = 30000;
  return s;
}

// Three blank entries, 70 paths and a last blank, 74 entries in total. Blanks must be dropped
// before the list is cut to 64, which leaves app0 to app63; cutting first would spend three places
// on blanks and end at app60.
std::string seventy_apps_patch() {
  Json apps = Json::array({"", "  ", "\t\n"});
  for (const auto& a : numbered("/opt/app", 70)) apps.push_back(a);
  apps.push_back(" ");
  return json_compact(Json{{"split_apps", apps}});
}

// Bad values fall into two groups. An unknown theme or port 80 is replaced by a fallback and the
// patch succeeds, while port 70000, an unknown mode or a value of the wrong type refuses the
// patch. A patch that isn't an object (null, 5, an array) counts as one without changes, yet it is
// still saved and announced.
const std::vector<PatchCase>& patch_cases() {
  static const std::vector<PatchCase> cases = {
      {"theme light", R"({"theme":"light"})", [](Settings& s) { s.theme = "light"; }, {}},
      {"theme letter case", R"({"theme":"Dark"})", [](Settings& s) { s.theme = ""; }, {}},
      {"theme unknown", R"({"theme":"blue"})", [](Settings& s) { s.theme = ""; }, {}},
      {"keys in patch order", R"({"mode":"tun","lang":"fa","kill_switch":true})",
       [](Settings& s) {
         s.mode = Mode::Tun;
         s.lang = "fa";
         s.kill_switch = true;
       },
       {}},
      {"blank apps dropped, 64 kept", seventy_apps_patch(),
       [](Settings& s) { s.split_apps = numbered("/opt/app", 64); }, {}},
      {"apps kept as sent", R"({"split_apps":[" /usr/bin/b ","","/usr/bin/c"]})",
       [](Settings& s) { s.split_apps = {" /usr/bin/b ", "/usr/bin/c"}; }, {}},
      {"port below 1024", R"({"mixed_port":80})", [](Settings& s) { s.mixed_port = 23808; }, {}},
      {"port 1024 kept", R"({"mixed_port":1024})", [](Settings& s) { s.mixed_port = 1024; }, {}},
      {"unknown key", R"({"volume":11,"close_to_tray":false})",
       [](Settings& s) { s.close_to_tray = false; }, {}},
      {"null patch", "null", [](Settings&) {}, {}},
      {"number patch", "5", [](Settings&) {}, {}},
      {"array patch", R"([{"theme":"light"}])", [](Settings&) {}, {}},
      {"port too large", R"({"mixed_port":70000})", {}, "bad_settings: "},
      {"mode unknown", R"({"mode":"vpn"})", {}, "bad_settings: "},
      {"switch as text", R"({"auto_connect":"yes"})", {}, "bad_settings: "},
      {"apps not a list", R"({"split_apps":"a"})", {}, "bad_settings: "},
  };
  return cases;
}

class SettingsPatch : public ::testing::TestWithParam<PatchCase> {};

}  // namespace

// Puts one row through set_settings with a shell that records its calls, then compares the three
// places a change shows: the settings in memory, the state.json on disk and the calls made to the
// shell.
TEST_P(SettingsPatch, StoresNormalisedSettingsOrRefuses) {
  const PatchCase& c = GetParam();
  TempDir dir;
  Runtime rt{2};
  auto shell = std::make_shared<RecordingShell>();
  Persist persist;
  persist.settings = starting_settings();
  auto state = std::make_shared<AppState>(dir / "data", dir / "cores", HttpClient::create(), persist,
                                          std::vector<Server>{}, std::nullopt);
  AppHandle app{state, shell, rt.executor()};

  // The parse result is dereferenced unchecked, so the patch of each row has to be valid JSON,
  // including the rows that expect a refusal.
  CoreResult result = run_task(rt, set_settings(app, *json_parse(c.patch)));

  const Settings stored = state->persist.copy().settings;
  if (c.error_prefix) {
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->starts_with(*c.error_prefix)) << *result;
    EXPECT_GT(result->size(), c.error_prefix->size()) << "the reader's message is missing";
    // A refusal must leave no trace: settings as before, no file written and no call to the shell.
    EXPECT_EQ(stored, starting_settings());
    EXPECT_FALSE(fs::exists(dir / "data" / "state.json"));
    EXPECT_TRUE(shell->calls().empty());
    return;
  }
  EXPECT_EQ(result, std::nullopt);
  Settings expected = starting_settings();
  c.expect(expected);
  EXPECT_EQ(json_compact(settings_to_value(stored)), json_compact(settings_to_value(expected)));
  // Saved, then the theme, then the state.
  auto saved = persist_from_text(read_text(dir / "data" / "state.json"), nullptr);
  ASSERT_TRUE(std::holds_alternative<Persist>(saved));
  EXPECT_EQ(std::get<Persist>(saved).settings, expected);
  // The whole list is compared, so an extra call or another order fails as well.
  EXPECT_EQ(shell->calls(),
            (std::vector<std::string>{"apply_theme " + expected.theme, "emit tuq://state", "refresh_tray"}));
  // The event's payload must already carry the new settings, which shows that it was built after
  // the change.
  auto snapshot = json_parse(shell->events_named("tuq://state").at(0).payload);
  EXPECT_EQ(json_compact((*snapshot)["settings"]), json_compact(settings_to_value(expected)));
}

INSTANTIATE_TEST_SUITE_P(Table, SettingsPatch, ::testing::ValuesIn(patch_cases()),
                         [](const auto& info) {
                           std::string name;
                           // gtest accepts only letters, digits and underscores in these names, so
                           // "port below 1024" becomes "port_below_1024"; two rows must not end up
                           // with the same result. The cast is needed because isalnum is undefined
                           // for negative char values.
                           for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

namespace {

// Connected (or not) in a mode, then one patch; xray starts are counted through the record.
class SettingsReconnect : public TunEngineFixture {
 public:
  SettingsReconnect() : TunEngineFixture(22000) {}

  // Writes the mode straight into the in-memory state, past set_settings, so it neither saves nor
  // reconnects.
  void set_mode(Mode mode) { state->persist.with([&](Persist& p) { p.settings.mode = mode; }); }
  // ASSERT_EQ needs a function returning void, and its failure leaves only this helper; the
  // calling test carries on.
  void connect() { ASSERT_EQ(run_task(rt, connect_core(app)), std::nullopt) << read_text(data / "app.log"); }
  CoreResult patch(const std::string& text) { return run_task(rt, set_settings(app, *json_parse(text))); }
  // Each non-empty line of the record counts as one start; the comparison adds 0 or 1, so an empty
  // piece after the last line feed adds nothing.
  size_t xray_starts() const {
    size_t n = 0;
    for (auto line : split_lines(read_text(xray_record))) n += !line.empty();
    return n;
  }
  // Must be declared before xray_recording, whose initialiser reads it: members are initialised in
  // the order of their declaration.
  fs::path xray_record = dir / "xray-starts.jsonl";
  ScopedEnv xray_recording{"FAKE_XRAY_RECORD", xray_record.string()};

 protected:
  // The same single entry that the split_apps test sends, so that patch leaves the list's value as
  // it was.
  void configure(Settings& settings) override { settings.split_apps = {"/usr/bin/firefox"}; }
};

}  // namespace

TEST_F(SettingsReconnect, AModeChangeWhileConnectedReconnectsInTheNewMode) {
  connect();
  ASSERT_EQ(xray_starts(), 1u);
  EXPECT_EQ(patch(R"({"mode":"tun"})"), std::nullopt);
  // One start from connect() and one from the reconnect that the patch caused.
  EXPECT_EQ(xray_starts(), 2u);
  EXPECT_EQ(status().state, "connected");
  EXPECT_EQ(status().mode, Mode::Tun);
  EXPECT_FALSE(proxy->record().enable);  // the system proxy was handed back
}

TEST_F(SettingsReconnect, SplitAppsReconnectOnlyInTheTunMode) {
  struct Case {
    Mode mode;
    // Includes the start made by connect() itself: 1 + 1 = 2 when the patch reconnects, 1 + 0 = 1
    // when it doesn't.
    size_t starts_after;
  } cases[] = {{Mode::Tun, 2}, {Mode::Proxy, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(mode_text(c.mode)));
    // Ends the previous round's connection before its record is deleted, so the count starts from
    // zero in each round. In the first round there is nothing to disconnect yet.
    run_task(rt, disconnect_core(app));
    fs::remove(xray_record);
    set_mode(c.mode);
    connect();
    // The same list as before: sending the key is what counts.
    EXPECT_EQ(patch(R"({"split_apps":["/usr/bin/firefox"]})"), std::nullopt);
    EXPECT_EQ(xray_starts(), c.starts_after);
    EXPECT_EQ(status().state, "connected");
    EXPECT_EQ(status().mode, c.mode);
  }
}

TEST_F(SettingsReconnect, NotConnectedOnlySaves) {
  EXPECT_EQ(patch(R"({"mode":"tun"})"), std::nullopt);
  EXPECT_EQ(xray_starts(), 0u);
  EXPECT_EQ(status().state, "disconnected");
  // The file has a space after the colon, unlike the text of json_compact, so the search string
  // needs it too.
  EXPECT_NE(read_text(data / "state.json").find(R"("mode": "tun")"), std::string::npos);
}

TEST_F(SettingsReconnect, AFailedReconnectIsReturnedAndTheNewModeStaysSaved) {
  connect();
  // Without admin rights and with an elevator path that doesn't exist, the helper can't be started
  // with the rights it needs. This is set after connect(), so that only the reconnect runs into
  // it.
  TunLaunch launch;
  launch.helper_exe = TUQ_TUN_HELPER_EXE;
  launch.is_admin = [] { return false; };
  launch.elevator = (dir / "no-such-elevator").string();
  set_tun_launch(launch);
  EXPECT_EQ(patch(R"({"mode":"tun"})"), "elevation_denied");
  // The old connection is not brought back when the reconnect fails, and the saved mode is not
  // rolled back either.
  EXPECT_EQ(status().state, "disconnected");
  EXPECT_NE(read_text(data / "state.json").find(R"("mode": "tun")"), std::string::npos);
}

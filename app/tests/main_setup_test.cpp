// Set-up around the shell and the start-up task: the cores folder, "--add-sub", "--mode",
// the connect at start, the theme and the close button.
#include <gtest/gtest.h>

#include "main.hpp"
#include "main_util.hpp"

using namespace tuq;
using test::MainFixture;
namespace fs = std::filesystem;

namespace {

// TUQ_CORES_DIR wins when it names a folder, then "cores" under the first argument, then the
// callback's answer, and last the relative path "cores".
TEST(CoresFolder, SearchOrder) {
  test::TempDir dir;
  fs::create_directories(dir / "env");
  fs::create_directories(dir / "res" / "cores");
  test::write_text(dir / "file", "x");
  // dir/found is never created, so the callback's path is expected back as it stands.
  auto found = [&] { return std::optional<fs::path>(dir / "found"); };
  auto nothing = [] { return std::optional<fs::path>(); };
  {
    test::ScopedEnv env("TUQ_CORES_DIR", (dir / "env").string());
    EXPECT_EQ(choose_cores_dir(dir / "res", found), dir / "env");
  }
  // A plain file, a missing path and an empty value must each be passed over. The callback has an
  // answer here too, so getting res/cores also shows that this folder ranks above the callback.
  for (const std::string& ignored : {(dir / "file").string(), (dir / "missing").string(), std::string()}) {
    test::ScopedEnv env("TUQ_CORES_DIR", ignored);
    EXPECT_EQ(choose_cores_dir(dir / "res", found), dir / "res" / "cores") << ignored;
  }
  test::ScopedEnv env("TUQ_CORES_DIR", std::nullopt);
  EXPECT_EQ(choose_cores_dir(dir / "none", found), dir / "found");
  EXPECT_EQ(choose_cores_dir(dir / "none", nothing), fs::path("cores"));
  EXPECT_EQ(choose_cores_dir({}, {}), fs::path("cores"));
}

TEST(PrepareState, LogsTheStartAndCreatesTheRunFolder) {
  test::TempDir dir;
  const fs::path data = dir / "new" / "data";  // a missing folder is created
  auto state = prepare_app_state(data, dir / "cores");
  EXPECT_TRUE(fs::is_directory(data / "run"));
  EXPECT_TRUE(fs::exists(data / "state.json"));
  const std::string log = test::read_text(data / "app.log");
  // The match runs up to the line break, so nothing may follow the folder; the version is spelled
  // out and has to change together with the logged one.
  EXPECT_NE(log.find(" start 2.0.12 cores=" + (dir / "cores").string() + "\n"), std::string::npos) << log;
}

TEST(StartupTask, ModeIsTunOnlyForExactlyTun) {
  struct Case {
    const char* value;
    Mode mode;
  };
  for (const Case& c : {Case{"tun", Mode::Tun}, Case{"TUN", Mode::Proxy}, Case{"proxy", Mode::Proxy},
                        Case{"", Mode::Proxy}, Case{" tun", Mode::Proxy}}) {
    Persist p;
    p.settings.mode = c.mode == Mode::Tun ? Mode::Proxy : Mode::Tun;  // each case is a change
    // A fresh fixture for each value keeps an earlier case from adding to the event count or
    // leaving its saved file behind.
    MainFixture f(p);
    StartupArgs args;
    args.mode = c.value;
    f.run(startup_task(f.app, args));
    EXPECT_EQ(f.state->persist.copy().settings.mode, c.mode) << c.value;
    EXPECT_EQ(f.shell->events_named("tuq://state").size(), 1u) << c.value;
    const std::string saved = test::read_text(f.state->data_dir / "state.json");
    EXPECT_NE(saved.find("\"mode\": \"" + std::string(mode_text(c.mode)) + "\""), std::string::npos) << saved;
  }
}

TEST(StartupTask, SameModeIsStillSavedAndSent) {
  MainFixture f;
  StartupArgs args;
  args.mode = "proxy";
  f.run(startup_task(f.app, args));
  EXPECT_EQ(f.shell->events_named("tuq://state").size(), 1u);
  EXPECT_TRUE(fs::exists(f.state->data_dir / "state.json"));
}

TEST(StartupTask, RefusedAddSubIsDroppedSilentlyAndTheRestGoesOn) {
  MainFixture f;
  StartupArgs args;
  args.add_sub = "https://evil.test/AbCdEf123_-x";
  // The mode is set beside the refused link to show that the task went on: Tun is still expected.
  args.mode = "tun";
  f.run(startup_task(f.app, args));
  EXPECT_EQ(f.log(), "");
  EXPECT_EQ(f.state->persist.copy().settings.mode, Mode::Tun);
}

TEST(StartupTask, ConnectWithoutSubscriptionLogsItsError) {
  MainFixture f;
  StartupArgs args;
  args.connect = true;
  // The fixture has no servers, and run() rethrows what the task throws, so the error must end up
  // in the log and not leave the task.
  f.run(startup_task(f.app, args));
  EXPECT_NE(f.log().find(" connect at start: no_server\n"), std::string::npos) << f.log();
}

TEST(StartupTask, NothingToDo) {
  MainFixture f;
  f.run(startup_task(f.app, StartupArgs{}));
  EXPECT_TRUE(f.shell->calls().empty());
  EXPECT_EQ(f.log(), "");
}

TEST(Theme, OnlyLightAndDarkAreKept) {
  for (auto [theme, applied] : std::vector<std::pair<std::string, std::string>>{
           {"light", "light"}, {"dark", "dark"}, {"", ""}, {"Dark", ""}, {"system", ""}}) {
    Persist p;
    p.settings.theme = theme;
    MainFixture f(p);
    apply_theme(f.app);
    // Comparing the whole list also checks that the theme is applied exactly once; "Dark" must
    // arrive as an empty text.
    EXPECT_EQ(f.shell->themes(), std::vector<std::string>{applied}) << theme;
  }
}

TEST(CloseButton, HidesOrQuitsByTheSetting) {
  Persist to_tray;
  to_tray.settings.close_to_tray = true;
  Persist quit;
  quit.settings.close_to_tray = false;
  MainFixture a(to_tray), b(quit);
  EXPECT_EQ(close_action(*a.state), CloseAction::Hide);
  EXPECT_EQ(close_action(*b.state), CloseAction::Quit);
}

TEST(Quit, ShutsTheCoreDownThenExitsWithZero) {
  MainFixture f;
  std::promise<int> code;
  // The exit is a callback, so the test receives the code instead of ending its own process. The
  // promise holds the value, which may therefore arrive before get_future is called.
  spawn_quit(f.app, [&](int c) { code.set_value(c); });
  auto future = code.get_future();
  // ASSERT leaves the test on a timeout; going on would block in get() without a limit.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(future.get(), 0);
  EXPECT_EQ(f.state->status.copy().state, "disconnected");  // no status change
  EXPECT_TRUE(f.shell->events().empty());
}

}  // namespace

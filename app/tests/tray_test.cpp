// The tray: built-in labels, the connected flag in the toggle item, the tooltip, and a menu
// rebuilt only when its key or flag changed.
#include <gtest/gtest.h>

#include "main_util.hpp"
#include "tray.hpp"

using namespace tuq;
using test::MainFixture;

namespace {

// Drives the tray functions on a MainFixture whose icon and shell record menus, tooltips and shown
// windows, so the checks read those records and need no desktop. A state text goes into the shared
// status, refresh_tray turns it into a tooltip and, where needed, a menu for the icon, and `shown`
// keeps what the last menu was built from. The later tests run the click handler and the toggle
// task on the same kind of state.
void set_state(AppState& state, const char* text) {
  state.status.with([&](Status& s) { s.state = text; });
}

// The expected menu: the second built-in label offers to connect and the third to disconnect, so
// only the toggle item depends on the flag.
TrayMenu builtin_menu(bool connected) {
  const TrayTexts t = builtin_tray_labels();
  return {{"show", t[0]}, {"toggle", connected ? t[2] : t[1]}, {"quit", t[3]}};
}

TEST(Tray, BuiltInRussianLabels) {
  EXPECT_EQ(builtin_tray_labels(), (TrayTexts{"Открыть Tuq VPN", "Подключить", "Отключить", "Выход"}));
  EXPECT_EQ(tray_tooltip_connected, "Tuq VPN — ✓");
  // size() counts UTF-8 bytes: 7 for the name, 2 for the spaces, 3 for the dash and 3 for the
  // check mark make 15.
  EXPECT_EQ(tray_tooltip_connected.size(), 15u);
}

TEST(Tray, EnsureCreatesTheIconOnce) {
  MainFixture f;
  Tray tray;
  int made = 0;
  auto icon = std::make_shared<test::FakeTrayIcon>();
  TrayIconFactory make = [&](const TrayMenu& menu, std::string_view tooltip)
      -> std::variant<std::shared_ptr<TrayIcon>, std::string> {
    ++made;
    EXPECT_EQ(menu, builtin_menu(false));
    EXPECT_EQ(tooltip, "Tuq VPN");
    return icon;
  };
  EXPECT_EQ(ensure_tray(tray, *f.state, make), std::nullopt);
  // The second call finds the icon in place and succeeds without running the factory, so `made`
  // stays at 1.
  EXPECT_EQ(ensure_tray(tray, *f.state, make), std::nullopt);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(tray.shown.copy(), std::nullopt);  // the first refresh rebuilds the menu
  refresh_tray(tray, *f.state);
  EXPECT_EQ(icon->menus().size(), 1u);
}

TEST(Tray, EnsureReturnsTheDesktopsError) {
  MainFixture f;
  Tray tray;
  TrayIconFactory failing = [](const TrayMenu&, std::string_view) -> std::variant<std::shared_ptr<TrayIcon>, std::string> {
    return std::string("no tray");
  };
  EXPECT_EQ(ensure_tray(tray, *f.state, failing), "no tray");
  EXPECT_EQ(tray.icon(), nullptr);
}

TEST(Tray, RefreshWithoutIconDoesNothing) {
  MainFixture f;
  Tray tray;
  refresh_tray(tray, *f.state);
  // `shown` has to stay empty without an icon: if it were filled here, an icon made later could
  // miss its first menu.
  EXPECT_EQ(tray.shown.copy(), std::nullopt);
}

TEST(Tray, MenuFollowsTheConnectedFlagTooltipFollowsEveryState) {
  MainFixture f;
  refresh_tray(*f.tray, *f.state);
  set_state(*f.state, "connecting");
  refresh_tray(*f.tray, *f.state);
  set_state(*f.state, "connected");
  refresh_tray(*f.tray, *f.state);
  set_state(*f.state, "disconnecting");
  refresh_tray(*f.tray, *f.state);
  set_state(*f.state, "disconnected");
  refresh_tray(*f.tray, *f.state);

  // Rebuilt when the flag changed: disconnected, connecting, disconnecting (flag off), and not
  // for connecting -> connected.
  EXPECT_EQ(f.icon->menus(), (std::vector<TrayMenu>{builtin_menu(false), builtin_menu(true), builtin_menu(false)}));
  // Five refreshes give five tooltips but only three menus; the check mark waits for "connected",
  // while the menu offers to disconnect from "connecting" on.
  EXPECT_EQ(f.icon->tooltips(),
            (std::vector<std::string>{"Tuq VPN", "Tuq VPN", "Tuq VPN — ✓", "Tuq VPN", "Tuq VPN"}));
  const TrayTexts t = builtin_tray_labels();
  EXPECT_EQ(f.tray->shown.copy(), (TrayShown{t[0] + "|" + t[1] + "|" + t[2] + "|" + t[3], false}));
}

TEST(Tray, NewLabelsRebuildTheSameLabelsDoNot) {
  MainFixture f;
  refresh_tray(*f.tray, *f.state);
  refresh_tray(*f.tray, *f.state);
  EXPECT_EQ(f.icon->menus().size(), 1u);
  f.tray->labels.set({"Open", "Connect", "Disconnect", "Quit"});
  refresh_tray(*f.tray, *f.state);
  ASSERT_EQ(f.icon->menus().size(), 2u);
  EXPECT_EQ(f.icon->menus()[1], (TrayMenu{{"show", "Open"}, {"toggle", "Connect"}, {"quit", "Quit"}}));
  // The key is the four labels joined with "|", so a change to one of them is enough for a
  // rebuild.
  EXPECT_EQ(f.tray->shown.copy()->key, "Open|Connect|Disconnect|Quit");
}

TEST(Tray, MenuItems) {
  MainFixture f;
  int quits = 0;
  on_tray_menu_event(f.app, "show", [&] { ++quits; });
  EXPECT_EQ(f.shell->windows_shown(), 1);
  on_tray_menu_event(f.app, "quit", [&] { ++quits; });
  EXPECT_EQ(quits, 1);
  // Ids are matched by exact case; an unknown or empty one neither quits nor shows the window.
  on_tray_menu_event(f.app, "Show", [&] { ++quits; });
  on_tray_menu_event(f.app, "", [&] { ++quits; });
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(f.shell->windows_shown(), 1);
}

TEST(Tray, ToggleWhileFrozenShowsTheWindow) {
  MainFixture f;
  f.state->frozen = true;
  f.run(tray_toggle_task(f.app));
  EXPECT_EQ(f.shell->windows_shown(), 1);
  EXPECT_EQ(f.state->status.copy().state, "disconnected");
}

TEST(Tray, ToggleWithoutSubscriptionLeavesTheErrorInTheStatus) {
  MainFixture f;
  f.run(tray_toggle_task(f.app));
  EXPECT_EQ(f.shell->windows_shown(), 0);
  EXPECT_EQ(f.state->status.copy().error, "no_server");
}

TEST(Tray, ToggleWhileConnectingDisconnects) {
  MainFixture f;
  // Only the status text is set and no core runs; "connecting" already counts as on, so the toggle
  // takes the disconnect path.
  set_state(*f.state, "connecting");
  f.run(tray_toggle_task(f.app));
  EXPECT_EQ(f.state->status.copy().state, "disconnected");
}

}  // namespace

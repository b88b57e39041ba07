// Launch at login: the XDG autostart entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/desktop.hpp"

namespace fs = std::filesystem;

namespace {

// If the context can't be built, std::get throws and the calling test fails.
tuq::AppContext context() { return std::get<tuq::AppContext>(tuq::build_app_context()); }

TEST(Autostart, EntryStartsTheClientMinimized) {
  EXPECT_EQ(tuq::autostart_entry_text(context(), "/usr/bin/tuq-vpn"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Tuq VPN\n"
            "Comment=Tuq VPN for Windows and Linux\n"
            "Exec=\"/usr/bin/tuq-vpn\" --minimized\n"
            "Icon=tuq-vpn\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

// Two layers of escaping apply. Inside the quoted argument a quote, dollar sign or backslash gets
// a backslash in front, and the desktop file's own string rule then doubles each backslash. So a
// quote ends up behind two backslashes in the file, and a single backslash becomes four. A percent
// sign is doubled because it would otherwise begin a field code.
TEST(Autostart, ExecQuotesAwkwardPaths) {
  struct Case {
    const char* exe;
    const char* exec_line;
  };
  for (const Case& c : {Case{"/opt/Tuq VPN/tuq-vpn", "Exec=\"/opt/Tuq VPN/tuq-vpn\" --minimized"},
                        Case{"/opt/a\"b/x", "Exec=\"/opt/a\\\\\"b/x\" --minimized"},
                        Case{"/opt/$HOME/x", "Exec=\"/opt/\\\\$HOME/x\" --minimized"},
                        Case{"/opt/a\\b/x", "Exec=\"/opt/a\\\\\\\\b/x\" --minimized"},
                        Case{"/opt/100%/x", "Exec=\"/opt/100%%/x\" --minimized"}}) {
    const std::string text = tuq::autostart_entry_text(context(), c.exe);
    EXPECT_NE(text.find(std::string(c.exec_line) + "\n"), std::string::npos) << c.exe << "\n" << text;
  }
}

TEST(Autostart, EnableDisableInTheConfigHome) {
  // The process id keeps parallel runs apart, and remove_all clears what an earlier process with
  // the same id may have left.
  const fs::path home = fs::temp_directory_path() / ("tuq-autostart-" + std::to_string(::getpid()));
  fs::remove_all(home);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  const auto ctx = context();
  // The config home has to be set in the environment before this call, as the path is expected
  // beneath it.
  const fs::path entry = tuq::autostart_entry_path(ctx);
  EXPECT_EQ(entry, home / "autostart" / "tuq-vpn.desktop");
  EXPECT_FALSE(tuq::autostart_enabled(entry));
  EXPECT_EQ(tuq::autostart_disable(entry), std::nullopt);  // nothing to remove is fine
  // The autostart folder doesn't exist at this point, so enabling has to create it as well.
  ASSERT_EQ(tuq::autostart_enable(entry, "x\n"), std::nullopt);
  EXPECT_TRUE(tuq::autostart_enabled(entry));
  std::ifstream in(entry);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "x\n");
  // No temporary file may stay behind next to the entry.
  EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));
  ASSERT_EQ(tuq::autostart_disable(entry), std::nullopt);
  EXPECT_FALSE(tuq::autostart_enabled(entry));
  ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(home);
}

}  // namespace

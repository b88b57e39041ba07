/*
 * Checks which folders find_data_dir and app_config_dir derive from the environment. TUQ_DATA_DIR
 * wins even when relative, then an absolute XDG_DATA_HOME with the app id appended, then
 * .local/share under HOME. The settings are process-wide state, so each case puts them in place
 * through ScopedEnv before the lookup.
 */
#include <gtest/gtest.h>

#include "platform/data_dir.hpp"
#include "test_util.hpp"
#include "tuq/build_settings.hpp"

using namespace tuq;
using tuq::test::ScopedEnv;

TEST(DataDir, EnvironmentRules) {
  const std::string id = build::app_id;
  struct Case {
    std::optional<std::string> tuq_data_dir, xdg_data_home, home;
    std::string expected;
  } cases[] = {
      {"/srv/tuq data", "/x", "/home/u", "/srv/tuq data"},
      {"relative/dir", std::nullopt, "/home/u", "relative/dir"},  // taken as it is
      {std::nullopt, "/xdg/data", "/home/u", "/xdg/data/" + id},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/" + id},
      {std::nullopt, "", "/home/u", "/home/u/.local/share/" + id},
      {std::nullopt, "not/absolute", "/home/u", "/home/u/.local/share/" + id},
  };
  for (const auto& c : cases) {
    ScopedEnv a("TUQ_DATA_DIR", c.tuq_data_dir);
    ScopedEnv b("XDG_DATA_HOME", c.xdg_data_home);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(find_data_dir().string(), c.expected);
  }
}

TEST(DataDir, TheKeyFolderIsUnderTheConfigHome) {
  const std::string id = build::app_id;
  {
    ScopedEnv a("XDG_CONFIG_HOME", "/xdg/cfg");
    // Set to a folder that differs from the expected result, so the check fails if the data
    // override moves the config folder.
    ScopedEnv d("TUQ_DATA_DIR", "/xdg/cfg/elsewhere");
    EXPECT_EQ(app_config_dir().string(), "/xdg/cfg/" + id);
  }
  ScopedEnv a("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv h("HOME", "/home/u");
  EXPECT_EQ(app_config_dir().string(), "/home/u/.config/" + id);
}

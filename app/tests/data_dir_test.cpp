#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/data_dir.hpp"
#include "state.hpp"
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
    ScopedEnv d("TUQ_DATA_DIR", "/xdg/cfg/elsewhere");
    EXPECT_EQ(app_config_dir().string(), "/xdg/cfg/" + id);
  }
  ScopedEnv a("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv h("HOME", "/home/u");
  EXPECT_EQ(app_config_dir().string(), "/home/u/.config/" + id);
}

namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 01000000;
  return st.st_mode & 07777;
}

}  // namespace

// Whatever an earlier run, another program or a wide umask left, at any depth: folders end up
// 0700 and files 0600, and nothing is changed through a link.
TEST(DataDir, StartTightensTheWholeTreeAndNeverFollowsALink) {
  tuq::test::TempDir root;
  const fs::path data = root.path() / "data";
  const fs::path outside = root.path() / "outside";
  fs::create_directories(outside / "folder");
  tuq::test::write_text(outside / "target", "x");
  for (const char* d : {"run", "webview/mediakeys/v1", "webview/storage", "a/b/c", "a/locked"})
    fs::create_directories(data / d);
  for (const char* f : {"state.json", "run/xray.log", "webview/mediakeys/v1/salt", "a/b/planted", "a/b/c/deep",
                        "a/locked/inside"})
    tuq::test::write_text(data / f, "x");
  fs::create_symlink(outside / "target", data / "a/b/to-file");
  fs::create_directory_symlink(outside / "folder", data / "webview/to-folder");
  fs::create_symlink(root.path() / "nowhere", data / "a/dangling");
  // Wide modes on purpose: what an earlier run or another program may have left.
  ::mkfifo((data / "a/fifo").c_str(), 0666);
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (e.is_symlink()) continue;
    ::chmod(e.path().c_str(), e.is_directory() ? 0777 : 0666);
  }
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "a/b/c/deep").c_str(), 0604);
  ::chmod((data / "a/locked").c_str(), 0);
  ::chmod(outside.c_str(), 0755);
  ::chmod((outside / "folder").c_str(), 0777);
  ::chmod((outside / "target").c_str(), 0666);

  tighten_data_dir(data);

  std::vector<std::string> wrong;
  auto check = [&](const fs::path& p) {
    const auto type = fs::symlink_status(p).type();
    if (type == fs::file_type::symlink) return;
    const unsigned want = type == fs::file_type::directory ? 0700 : 0600;
    if (mode_of(p) != want) wrong.push_back(p.lexically_relative(root.path()).string());
  };
  check(data);
  for (const auto& e : fs::recursive_directory_iterator(data)) check(e.path());
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(data / "a/locked/inside"));
  // The links are links still, and what they point at is as it was.
  EXPECT_TRUE(fs::is_symlink(data / "a/b/to-file"));
  EXPECT_TRUE(fs::is_symlink(data / "webview/to-folder"));
  EXPECT_EQ(mode_of(outside), 0755u);
  EXPECT_EQ(mode_of(outside / "folder"), 0777u);
  EXPECT_EQ(mode_of(outside / "target"), 0666u);

  // A data folder that is itself a link is not followed either.
  fs::create_directory_symlink(outside, root.path() / "linked-data");
  tighten_data_dir(root.path() / "linked-data");
  EXPECT_EQ(mode_of(outside), 0755u);
  EXPECT_EQ(mode_of(outside / "target"), 0666u);
}

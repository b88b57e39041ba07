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
    // Set to a folder that differs from the expected result, so the check fails if the data
    // override moves the config folder.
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
}

// A data folder moved to another disk and reached through a link: the folder the link names is
// the data folder and is tightened whole; below it links are still never followed.
TEST(DataDir, ADataFolderThatIsALinkIsTightenedWhereItLies) {
  tuq::test::TempDir root;
  const fs::path moved = root.path() / "other-disk/data";
  const fs::path outside = root.path() / "outside";
  fs::create_directories(moved / "run");
  fs::create_directories(outside);
  tuq::test::write_text(moved / "servers.json", "[]");
  tuq::test::write_text(moved / "run/xray.json", "{}");
  tuq::test::write_text(outside / "target", "x");
  fs::create_symlink(outside / "target", moved / "run/to-file");
  fs::create_directory_symlink(moved, root.path() / "data");
  // Wide on purpose: the data folder as an earlier version under a umask of 022 left it, and
  // entries outside it whose modes the walk must not change.
  ::chmod(moved.c_str(), 0755);
  ::chmod((moved / "run").c_str(), 0755);
  ::chmod((moved / "servers.json").c_str(), 0644);
  ::chmod((moved / "run/xray.json").c_str(), 0644);
  ::chmod(outside.c_str(), 0755);
  ::chmod((outside / "target").c_str(), 0666);
  ::chmod((root.path() / "other-disk").c_str(), 0755);

  tighten_data_dir(root.path() / "data");

  EXPECT_EQ(mode_of(moved), 0700u);
  EXPECT_EQ(mode_of(moved / "run"), 0700u);
  EXPECT_EQ(mode_of(moved / "servers.json"), 0600u);
  EXPECT_EQ(mode_of(moved / "run/xray.json"), 0600u);
  EXPECT_TRUE(fs::is_symlink(root.path() / "data"));
  // Nothing above the folder and nothing a link below it names.
  EXPECT_EQ(mode_of(root.path() / "other-disk"), 0755u);
  EXPECT_EQ(mode_of(outside / "target"), 0666u);
  EXPECT_TRUE(fs::is_symlink(moved / "run/to-file"));
}

// The walk holds a descriptor per level and so stops somewhere: whatever lies beyond is named
// in the log, not passed over in silence.
TEST(DataDir, FoldersBeyondTheWalksDepthAreNamedInTheLog) {
  tuq::test::TempDir root;
  const fs::path data = root.path() / "data";
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += i == 0 ? "d" : "/d";
  fs::create_directories(data / deep);
  tuq::test::write_text(data / deep / "bottom", "x");
  ::chmod((data / deep / "bottom").c_str(), 0666);

  tighten_data_dir(data);

  if (mode_of(data / deep / "bottom") == 0600u) return;  // reached after all
  std::string limit;
  for (int i = 0; i < 64; ++i) limit += i == 0 ? "d" : "/d";
  const std::string log = tuq::test::read_text(data / "app.log");
  EXPECT_NE(log.find(" state: not tightened below " + limit + " ("), std::string::npos) << log;
  // Named once: the folders below it are not walked at all.
  EXPECT_EQ(log.find(limit + "/d "), std::string::npos) << log;
}

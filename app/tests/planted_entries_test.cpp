// Whatever sits under a name the client writes (a link out of the data folder, a fifo, a
// socket, a device, a folder), the write goes to a new private file of its own, nothing
// outside changes, and nothing waits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "core.hpp"
#include "main.hpp"
#include "planted.hpp"
#include "platform/secret.hpp"
#include "state.hpp"
#include "test_util.hpp"
#include "tuq/build_settings.hpp"

using namespace tuq;
using namespace tuq::test;
namespace fs = std::filesystem;

namespace {

struct Writer {
  const char* planted;  // relative to the folder
  const char* written;  // where the content ends up
  // A name written by renaming onto it: a folder there makes the write fail and stays (a
  // folder is never replaced), and a file there is replaced, not kept aside.
  bool rename_target;
  std::function<void(const fs::path& folder)> write;
  std::function<bool(const std::string& content)> holds;
};

bool is_line(const std::string& text, const std::string& message) {
  return std::regex_match(text, std::regex("\\d+ " + message + "\n"));
}

const std::string big_log = std::string(log_rotate_bytes, 'o') + "\n";

std::vector<Writer> writers() {
  auto saved = [](const std::string& text) { return text == "saved"; };
  return {
      {"app.log", "app.log", false, [](const fs::path& d) { log_line(d, "hello"); },
       [](const std::string& t) { return is_line(t, "hello"); }},
      {"app.old.log", "app.old.log", true,
       [](const fs::path& d) {
         write_text(d / "app.log", big_log);
         ::chmod((d / "app.log").c_str(), 0600);  // as the client made it
         log_line(d, "hello");
       },
       [](const std::string& t) { return t == big_log; }},
      {"state.tmp", "state.json", false, [](const fs::path& d) { (void)write_atomic(d / "state.json", "saved"); }, saved},
      {"state.json", "state.json", true, [](const fs::path& d) { (void)write_atomic(d / "state.json", "saved"); }, saved},
      {"run/xray.tmp", "run/xray.json", false,
       [](const fs::path& d) { (void)write_atomic(d / "run/xray.json", "saved"); }, saved},
      {"run/xray.json", "run/xray.json", true,
       [](const fs::path& d) { (void)write_atomic(d / "run/xray.json", "saved"); }, saved},
      {"run/proxy_backup.tmp", "run/proxy_backup.json", false,
       [](const fs::path& d) { (void)write_atomic(d / "run/proxy_backup.json", "saved"); }, saved},
      {"secret.tmp", "secret.key", false, [](const fs::path& d) { (void)SecretBox::open_key_file(d / "secret.key"); },
       [](const std::string& t) { return t.size() == 32; }},
      {"secret.key", "secret.key", true, [](const fs::path& d) { (void)SecretBox::open_key_file(d / "secret.key"); },
       [](const std::string& t) { return t.size() == 32; }},
  };
}

}  // namespace

TEST(PlantedEntries, EveryWriteGoesToANewPrivateFileAndLeavesTheOutsideAlone) {
  for (const Writer& w : writers()) {
    for (const PlantKind& kind : plant_kinds()) {
      if (kind.root_only && ::geteuid() != 0) continue;
      if (w.rename_target && kind.kept_aside) continue;  // a rename replaces or fails, by design
      SCOPED_TRACE(std::string(w.planted) + " as " + kind.kind);
      TempDir dir;
      Outside outside;
      const fs::path folder = dir / "data";
      fs::create_directories(folder / "run");
      const fs::path at = folder / w.planted;
      ASSERT_TRUE(kind.plant(at, outside));

      EXPECT_TRUE(ends_within([&] { w.write(folder); }, {at}, std::chrono::seconds(10)))
          << "the write waited on what was planted";

      const fs::path written = folder / w.written;
      const bool plain = is_plain_file(written);
      EXPECT_TRUE(plain);
      EXPECT_EQ(lmode(written), 0600u);
      const std::string content = plain ? read_text(written) : std::string();  // a fifo would hold the test
      EXPECT_TRUE(w.holds(content)) << content.substr(0, 200);
      if (std::string(w.planted) != w.written) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(at)));  // the temporary name is gone again
      }
      expect_untouched(kind, at, outside);
    }
  }
}

// The set-up itself, with a fifo under every name it reads or writes on the way: it goes on
// and leaves files of its own there.
TEST(PlantedEntries, TheSetUpGoesOnWithAFifoUnderEveryNameItTouches) {
  // GSettings settles on the process's own config home once, at its first use: that is done
  // here, before the key folder moves, so later tests in this process keep a writable one.
  (void)gsettings_proxy_switcher();
  TempDir dir;
  const fs::path data = dir / "data";
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  const fs::path key_dir = dir / "config" / build::app_id;
  fs::create_directories(data / "run");
  fs::create_directories(key_dir);
  const std::vector<fs::path> fifos = {data / "app.log",           data / "state.tmp",
                                       data / "state.json",        data / "run/xray.pid",
                                       data / "run/proxy_backup.json", key_dir / "secret.key",
                                       key_dir / "secret.tmp"};
  for (const auto& f : fifos) ASSERT_EQ(::mkfifo(f.c_str(), 0666), 0) << f;

  std::shared_ptr<AppState> state;
  EXPECT_TRUE(ends_within([&] { state = prepare_app_state(data, dir / "cores"); }, fifos))
      << "the set-up waited on a fifo";

  ASSERT_TRUE(state);
  EXPECT_TRUE(state->secret_box);
  ASSERT_TRUE(is_plain_file(data / "app.log"));  // before a read, which a fifo would hold
  EXPECT_NE(read_text(data / "app.log").find(" start 2.0.12 cores="), std::string::npos);
  EXPECT_TRUE(is_plain_file(data / "state.json"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "state.tmp")));
  EXPECT_TRUE(is_plain_file(key_dir / "secret.key"));
  EXPECT_EQ(fs::file_size(key_dir / "secret.key"), 32u);
}

// The run folder holds the core's configuration with the server's credentials: a link there
// would take them elsewhere, and a fifo or file there would leave the core without a folder.
TEST(PlantedEntries, TheRunFolderIsAFolderOfItsOwn) {
  for (const PlantKind& kind : plant_kinds()) {
    if (kind.root_only && ::geteuid() != 0) continue;
    if (std::string(kind.kind) == "folder") continue;  // that is what it should be
    SCOPED_TRACE(kind.kind);
    TempDir dir;
    Outside outside;
    const fs::path data = dir / "data";
    fs::create_directories(data);
    ASSERT_TRUE(kind.plant(data / "run", outside));

    auto state = load_app_state(data, dir / "cores", {});
    EXPECT_FALSE(write_atomic(run_dir(*state) / "xray.json", "saved"));

    struct stat st {};
    ASSERT_EQ(::lstat((data / "run").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(read_text(data / "run/xray.json"), "saved");
    expect_untouched(kind, data / "run", outside);
  }
}

// Whatever a message holds, the log holds text: line feeds go on to the next line, every
// other control character and every byte that is not UTF-8 is written as an escape.
TEST(LogLine, NoRawControlCharacterReachesTheLog) {
  struct Case {
    std::string message;
    std::string logged;
  } cases[] = {
      {std::string("ready\0junk", 10), "ready\\x00junk"},
      {"a\tb", "a\\x09b"},
      {"bell\a, escape \x1b[31mred\x1b[0m", "bell\\x07, escape \\x1b[31mred\\x1b[0m"},
      {"carriage\rreturn", "carriage\\x0dreturn"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b" "csi", "c1 \\u009bcsi"},
      {"not utf-8 \xff\xc3", "not utf-8 \\xff\\xc3"},
      {"kept: \xc2\xa0 \xe2\x82\xac \xef\xbf\xbd \\ text", "kept: \xc2\xa0 \xe2\x82\xac \xef\xbf\xbd \\ text"},
      {"two\nlines", "two\nlines"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    log_line(dir.path(), c.message);
    const std::string log = read_text(dir / "app.log");
    const size_t blank = log.find(' ');
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(log.substr(blank + 1), c.logged + "\n") << c.logged;
  }
}

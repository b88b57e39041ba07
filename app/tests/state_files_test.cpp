/*
 * Checks how the application state is kept on disk by calling the store and then looking at the
 * files it leaves: contents, names, permissions and log lines. Tests of a single call prepare a
 * folder, make the call and compare the disk with the state in memory. Two further tests let
 * threads share one state or one log, and the last one kills saving processes at random moments
 * and reads the file after each kill. Work that would harm the test process itself, a lowered file
 * size limit or a SIGKILL, happens in child processes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "state.hpp"
#include "test_util.hpp"
#include "tuq/build_settings.hpp"

using namespace tuq;
using tuq::test::read_text;
using tuq::test::TempDir;
using tuq::test::write_text;
namespace fs = std::filesystem;

// POSIX leaves this declaration to the program. It is handed to posix_spawn, so the fork server
// and its savers inherit the test's environment.
extern char** environ;

namespace {

// Splits at line feeds without an empty last entry: "a\nb\n" gives two lines, "a\n\nb" gives three
// and an empty text gives none. Line counts in the log tests therefore equal the number of line
// feeds in a log that ends with one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed still counts; start then becomes size + 1, which ends the
    // loop.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A machine id file of our own, so the derived hardware id is known.
struct MachineId {
  // Kept beside the paths, so the folder and the file in it belong to the same object and last as
  // long.
  TempDir dir;
  // Passed to load_app_state as the places to look for a machine id.
  std::vector<fs::path> files;
  explicit MachineId(const std::string& id) {
    // The stored id ends with a line feed, but the tests expect hwid_hash of the bare id, so the
    // loader has to strip it.
    write_text(dir / "machine-id", id + "\n");
    files = {dir / "machine-id"};
  }
};

}  // namespace

// write_atomic returns an error code, so ASSERT_FALSE means that it succeeded.
TEST(WriteAtomic, WritesTheWholeContentAndCreatesFolders) {
  TempDir dir;
  fs::path target = dir / "a/b/state.json";
  // Neither a nor a/b exists yet.
  ASSERT_FALSE(write_atomic(target, "new content"));
  EXPECT_EQ(read_text(target), "new content");
  EXPECT_FALSE(fs::exists(dir / "a/b/state.tmp"));
  // The second write finds a file under the target's name and has to replace it.
  ASSERT_FALSE(write_atomic(target, "second"));
  EXPECT_EQ(read_text(target), "second");
}

// Lists one level of a folder. A set makes comparisons independent of the order in which the
// directory is read, and comparing the whole set also exposes files that should not be there.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

// The extension is replaced, not appended, so targets in one folder that differ just in their
// extension share a temporary name: xray.pid and xray.json would both go through xray.tmp.
TEST(WriteAtomic, TheTemporaryFileTakesTheTargetsNameWithExtensionTmp) {
  struct Case {
    const char* target;
    const char* tmp;
  } cases[] = {{"state.json", "state.tmp"},
               {"servers.json", "servers.tmp"},
               {"proxy_backup.json", "proxy_backup.tmp"},
               {"xray.pid", "xray.tmp"},
               {"noext", "noext.tmp"}};
  for (const auto& c : cases) {
    // A folder in the temporary file's place: it may hold something, so it is renamed aside
    // whole, and the write goes to a new file under the temporary name.
    TempDir dir;
    // The inner folder makes the obstacle non-empty, so it cannot be cleared with a plain remove.
    fs::create_directories(dir / c.tmp / "inside");
    EXPECT_FALSE(write_atomic(dir / c.target, "bytes")) << c.target;
    EXPECT_EQ(read_text(dir / c.target), "bytes") << c.target;
    const auto names = names_in(dir.path());
    // Exactly the target and the folder moved aside; a temporary file left behind would be a third
    // name.
    ASSERT_EQ(names.size(), 2u) << c.target;
    EXPECT_TRUE(names.contains(c.target)) << c.target;
    // Two distinct names cannot both equal the target, so the search finds one and the dereference
    // is valid. This relies on the size assertion above.
    const std::string aside = *std::find_if(names.begin(), names.end(), [&](const std::string& n) { return n != c.target; });
    EXPECT_TRUE(aside.starts_with(std::string(c.tmp) + ".aside-")) << aside;
    EXPECT_TRUE(fs::is_directory(dir / aside / "inside")) << c.target;
    // A folder in the target's place: the rename fails and takes the temporary file along.
    TempDir other;
    // rename cannot put a regular file in a directory's place, which makes the last step of the
    // write fail after the temporary file is complete.
    fs::create_directories(other / c.target / "inside");
    EXPECT_TRUE(write_atomic(other / c.target, "bytes")) << c.target;
    // One comparison covers both halves: the folder is still there and the temporary file is gone.
    EXPECT_EQ(names_in(other.path()), std::set<std::string>{c.target}) << c.target;
    EXPECT_TRUE(fs::is_directory(other / c.target)) << c.target;
  }
}

TEST(WriteAtomic, AWriteThatFailsOnAFullDiskLeavesNoTemporaryFile) {
  // A file size limit fails the write after the temporary file is made, as a full disk does.
  for (size_t limit : {0, 4096}) {
    TempDir dir;
    write_text(dir / "state.json", "old");
    // The limit is set in a child because an ordinary process cannot raise a lowered hard limit
    // again, and the writes further down need the full size.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // Soft and hard limit are the same. With SIGXFSZ ignored, a write past the limit returns an
      // error instead of ending the child, so write_atomic gets to clean up.
      const rlimit small{limit, limit};
      // Exit code 2 means the limit could not be set, 1 a wrong result and 0 the expected error.
      // _exit skips the exit handlers copied from the test process.
      if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
      std::error_code ec = write_atomic(dir / "state.json", std::string(65536, 'x'));
      ::_exit(ec == std::errc::file_too_large ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit status to compare, so this comes first.
    ASSERT_TRUE(WIFEXITED(status)) << limit;
    EXPECT_EQ(WEXITSTATUS(status), 0) << limit;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"}) << limit;
    EXPECT_EQ(read_text(dir / "state.json"), "old") << limit;

    // The next write goes through as ever.
    ASSERT_FALSE(write_atomic(dir / "state.json", "new")) << limit;
    EXPECT_EQ(read_text(dir / "state.json"), "new") << limit;
    // The new file is readable and writable by its owner and closed to the others, mode 0600.
    EXPECT_EQ(fs::status(dir / "state.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"}) << limit;
  }
}

// Covers failures before any byte is written: the temporary file cannot be created, or its folder
// cannot exist.
TEST(WriteAtomic, AFailedWriteLeavesTheTargetAlone) {
  TempDir dir;
  // A name that just fits: with ".tmp" added the temporary file's is too long to be made.
  const std::string longest(NAME_MAX, 's');
  write_text(dir / longest, "old");
  // The name has no extension to replace, so four characters are added to one that already has
  // NAME_MAX of them.
  EXPECT_EQ(write_atomic(dir / longest, "new"), std::errc::filename_too_long);
  EXPECT_EQ(read_text(dir / longest), "old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{longest});

  write_text(dir / "file", "x");  // a parent that is a file
  EXPECT_TRUE(write_atomic(dir / "file/state.json", "new"));
}

TEST(LoadAppState, FirstStartInAnEmptyFolder) {
  TempDir dir;
  MachineId mid("3d1219c7c4c5404aaa1f6d2a48adfda4");
  fs::path data = dir / "data";
  auto state = load_app_state(data, dir / "cores", mid.files);
  EXPECT_TRUE(fs::is_directory(data / "run"));
  EXPECT_FALSE(fs::exists(data / "servers.json"));
  EXPECT_FALSE(fs::exists(data / "state.bad.json"));
  EXPECT_FALSE(fs::exists(data / "app.log"));
  // The expected state is the defaults plus the derived hardware id; the loader adds nothing else
  // on a first start.
  Persist want;
  want.hwid = hwid_hash("3d1219c7c4c5404aaa1f6d2a48adfda4");
  EXPECT_EQ(state->persist.copy(), want);
  // Loading already writes state.json. A null key is enough to build the expected text, since
  // there are no credentials in it.
  EXPECT_EQ(read_text(data / "state.json"), persist_to_text(want, nullptr));
  EXPECT_TRUE(state->servers.copy().empty());
  EXPECT_EQ(state->status.copy(), Status{});
  EXPECT_FALSE(state->pending_link.copy());
  EXPECT_FALSE(state->frozen.load());
  EXPECT_FALSE(state->core.handle);
  EXPECT_TRUE(state->core.lock.try_lock());
  ASSERT_TRUE(state->http_client);
  EXPECT_FALSE(state->http_client->options().proxy);
  EXPECT_EQ(state->http_client->options().connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(state->http_client->options().timeout, std::chrono::seconds(25));
  EXPECT_EQ(run_dir(*state), data / "run");
  // The path is put together from folder and name without asking whether the program exists; this
  // test puts none there.
  EXPECT_EQ(core_exe_path(*state, "xray"), dir / "cores/xray");
  EXPECT_EQ(core_exe_path(*state, "sing-box"), dir / "cores/sing-box");
}

TEST(LoadAppState, ABrokenStateFileIsMovedAsideWithALogLine) {
  TempDir dir;
  MachineId mid("machine-a");
  // Well-formed JSON, but the mode in capitals is refused. One bad value costs the whole file: the
  // language and the subscription beside it are not salvaged.
  const std::string broken = R"({"settings":{"lang":"ru","mode":"TUN"},"subscription":{"url":"https://s/k"}})";
  write_text(dir / "state.json", broken);
  // Shows that the move overwrites an earlier broken file, so one generation of it is kept.
  write_text(dir / "state.bad.json", "an older broken file");
  auto state = load_app_state(dir.path(), dir / "cores", mid.files);

  EXPECT_EQ(read_text(dir / "state.bad.json"), broken);
  Persist want;
  want.hwid = hwid_hash("machine-a");  // derived again: the same id as before the breakage
  EXPECT_EQ(state->persist.copy(), want);
  // The defaults are saved at once, so the next start finds a readable file.
  EXPECT_EQ(read_text(dir / "state.json"), persist_to_text(want, nullptr));
  auto log = lines_of(read_text(dir / "app.log"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      log[0], std::regex(R"(\d+ state: state\.json unreadable \(.+\), moved to state\.bad\.json; using defaults)")))
      << log[0];
}

// The two files fail differently: an unreadable state.json is moved aside and logged, while an
// unreadable servers.json stays as it is and gives an empty list.
TEST(LoadAppState, FilesThatCannotBeReadOrParsed) {
  struct Case {
    const char* what;
    std::optional<std::string> state;    // none: no file
    std::optional<std::string> servers;  // none: no file
    bool state_moved_aside;
    size_t servers_loaded;
  } cases[] = {
      {"both missing", std::nullopt, std::nullopt, false, 0},
      {"empty state file", "", std::nullopt, true, 0},
      {"servers not JSON", "{}", "[{", false, 0},
      {"a server lacks config", "{}",
       R"([{"id":"a","name":"A","flag":"","description":"","group":"auto","protocol":"","balancer":false}])", false, 0},
      {"good servers", "{}",
       R"([{"id":"a","name":"A","flag":"","description":"","group":"auto","protocol":"","balancer":false,"config":{}}])",
       false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.state) write_text(dir / "state.json", *c.state);
    if (c.servers) write_text(dir / "servers.json", *c.servers);
    auto state = load_app_state(dir.path(), "cores");
    EXPECT_EQ(fs::exists(dir / "state.bad.json"), c.state_moved_aside);
    // The log exists exactly in the cases where the state file was moved, so a refused
    // servers.json leaves no log line.
    EXPECT_EQ(fs::exists(dir / "app.log"), c.state_moved_aside);
    // A single record without config empties the whole list.
    EXPECT_EQ(state->servers.copy().size(), c.servers_loaded);
    if (c.servers) {
      EXPECT_EQ(read_text(dir / "servers.json"), *c.servers);  // never rewritten here
    }
  }
}

// A port below 1024 becomes 23808, while 1024 itself stays. A stored hardware id is kept if it is
// 32 lower-case hex digits; null, capitals or a shorter text lead to the derived one.
TEST(LoadAppState, TheMixedPortFloorAndTheHardwareId) {
  struct Case {
    std::string stored;
    uint16_t port;
    std::string hwid;
  } cases[] = {
      {R"({"settings":{"mixed_port":1023}})", 23808, hwid_hash("m")},
      {R"({"settings":{"mixed_port":80},"hwid":null})", 23808, hwid_hash("m")},
      {R"({"settings":{"mixed_port":1024},"hwid":"ffffffffffffffffffffffffffffffff"})", 1024,
       "ffffffffffffffffffffffffffffffff"},
      {R"({"hwid":"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"})", 23808, hwid_hash("m")},
      {R"({"hwid":"fffffffffffffffffffffffffffffff"})", 23808, hwid_hash("m")},
  };
  MachineId mid("m");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    write_text(dir / "state.json", c.stored);
    auto state = load_app_state(dir.path(), "cores", mid.files);
    Persist p = state->persist.copy();
    EXPECT_EQ(p.settings.mixed_port, c.port);
    EXPECT_EQ(p.hwid, c.hwid);
    // The corrected values must be in the file too, not just in memory.
    auto on_disk = persist_from_text(read_text(dir / "state.json"), nullptr);
    ASSERT_TRUE(std::holds_alternative<Persist>(on_disk));
    EXPECT_EQ(std::get<Persist>(on_disk), p);
  }
}

TEST(LoadAppState, WithoutAMachineIdTheRandomIdIsKeptOnceStored) {
  TempDir dir;
  // A list with no existing file leaves nothing to derive the id from, so the loader has to make a
  // random one.
  std::vector<fs::path> none = {dir / "no-such-file"};
  auto first = load_app_state(dir.path(), "cores", none);
  std::string id = hwid_or_empty(*first);
  EXPECT_TRUE(is_valid_hwid(id));
  // Nothing is saved by hand between the two loads; the id can match just because the first load
  // stored it.
  auto second = load_app_state(dir.path(), "cores", none);
  EXPECT_EQ(hwid_or_empty(*second), id);
}

TEST(LoadAppState, UnknownKeysAreGoneAndPlainTokensGetProtected) {
  TempDir dir;
  write_text(dir / "state.json",
             R"({"extra":1,"auth":{"access":"plain-a","refresh":"plain-r","device_key":"plain-d","x":2}})");
  auto state = load_app_state(dir.path(), "cores");
  Auth a = state->persist.copy().auth;
  EXPECT_EQ(a.access, "plain-a");
  EXPECT_EQ(a.refresh, "plain-r");
  EXPECT_EQ(a.device_key, "plain-d");
  std::string text = read_text(dir / "state.json");
  // The three test values share this prefix, so one search covers them all.
  EXPECT_EQ(text.find("plain-"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("\"x\""), std::string::npos);

  // The next start reads them back through the key kept outside the data folder.
  auto again = load_app_state(dir.path(), "cores");
  EXPECT_EQ(again->persist.copy().auth, a);
}

TEST(SecretKey, LivesOutsideTheDataFolderReadableByTheUserOnly) {
  TempDir dir;
  // Has to be set before open_default, which finds the key file through this variable.
  test::ScopedEnv cfg("XDG_CONFIG_HOME", (dir / "cfg").string());
  auto box = SecretBox::open_default();
  ASSERT_TRUE(box);
  fs::path key = dir / "cfg" / build::app_id / "secret.key";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(key.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The same key on the next start; a short key file is replaced.
  auto again = SecretBox::open_default();
  ASSERT_TRUE(again);
  // Protecting with one box and reading with the other proves that both hold the same key.
  EXPECT_EQ(again->unprotect(box->protect("v")), "v");
  write_text(key, "short");
  auto fresh = SecretBox::open_default();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fs::file_size(key), 32u);
  // Replacing the key is final for older data: what the former key protected can no longer be
  // read.
  EXPECT_FALSE(fresh->unprotect(box->protect("v")));
}

TEST(LogLine, OneTimeStampPerMessageAndOneLineFeedAtTheEnd) {
  TempDir dir;
  uint64_t before = unix_now();
  log_line(dir.path(), "start 2.0.12 cores=/opt/cores");
  // The line feed inside the message is written as it is, so two calls give three lines and the
  // third has no time stamp.
  log_line(dir.path(), "xray failed: core_timeout\nlast line of xray.log");
  uint64_t after = unix_now();
  auto lines = lines_of(read_text(dir / "app.log"));
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"((\d+) start 2\.0\.12 cores=/opt/cores)")));
  uint64_t t = std::stoull(m[1]);
  // Both bounds are inclusive because whole seconds are compared, and all of this may fall within
  // one second.
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d+ xray failed: core_timeout)")));
  EXPECT_EQ(lines[2], "last line of xray.log");
  EXPECT_EQ(read_text(dir / "app.log").back(), '\n');

  log_line(dir / "missing", "dropped");  // the folder is not created here
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The size is checked before the new line is added. At 2,000,000 bytes the line still goes on top
// and takes the file past the limit, and the following call rotates.
TEST(LogLine, RotatesOnlyAboveTwoMillionBytes) {
  struct Case {
    size_t size;
    bool rotates;
  } cases[] = {{2'000'000, false}, {2'000'001, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    // One byte less than the wanted size leaves room for the line feed, so the file has exactly
    // c.size bytes.
    std::string old(c.size - 1, 'o');
    old += '\n';
    write_text(dir / "app.log", old);
    write_text(dir / "app.old.log", "older generation");
    log_line(dir.path(), "next");
    std::string log = read_text(dir / "app.log");
    if (c.rotates) {
      // The full log replaces the older generation, so a single old log is kept.
      EXPECT_EQ(read_text(dir / "app.old.log"), old);
      EXPECT_TRUE(std::regex_match(log, std::regex("\\d+ next\n")));
    } else {
      EXPECT_EQ(read_text(dir / "app.old.log"), "older generation");
      // The old size, the new line and its line feed.
      EXPECT_EQ(log.size(), c.size + lines_of(log).back().size() + 1);
      EXPECT_TRUE(log.starts_with(old));
    }
  }
}

TEST(UnixTime, WholeSecondsRoundedDownAndZeroBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(1999))), 1u);
  EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(1700000000))), 1700000000u);
  // A plain conversion of a negative count to an unsigned type would give a huge number instead of
  // 0.
  EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(-1))), 0u);
  EXPECT_EQ(unix_seconds(system_clock::time_point(hours(-24 * 365))), 0u);
}

// A reader parses both files over and over while eight threads change and save the state;
// afterwards the files must match the memory.
TEST(Concurrency, SavesNeverOverlapAndTheLastCopyWins) {
  TempDir dir(test::fast_temp_base());
  auto state = load_app_state(dir.path(), "cores");
  std::atomic<bool> stop{false};
  std::atomic<int> unreadable{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto state_text = read_text(dir / "state.json");
      auto servers_text = read_text(dir / "servers.json");
      if (!std::holds_alternative<Persist>(persist_from_text(state_text, nullptr))) ++unreadable;
      // There is no servers.json until the first save_servers, so an empty text is not counted as
      // unreadable.
      if (!servers_text.empty() &&
          !std::holds_alternative<std::vector<Server>>(servers_from_text(servers_text))) {
        ++unreadable;
      }
      ++reads;
    }
  });
  constexpr int threads = 8;
  constexpr int rounds = 60;
  std::atomic<int> counter{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        state->persist.with([&](Persist& p) {
          // Counted inside the lock, so a higher number in lang also means a later change.
          int n = ++counter;
          p.settings.lang = std::to_string(n);
          p.pings[std::to_string(t)] = n;
        });
        save_state(*state);
        state->servers.with([&](std::vector<Server>& list) {
          Server s;
          s.id = "t" + std::to_string(t) + "-" + std::to_string(r);
          s.config = Json{{"pad", std::string(200, 'p')}};
          // 8 threads add 60 servers each, 480 in all; dropping the oldest from 16 on makes the
          // final size exactly 16.
          if (list.size() >= 16) list.erase(list.begin());
          list.push_back(std::move(s));
        });
        save_servers(*state);
        log_line(dir.path(), "worker " + std::to_string(t) + " round " + std::to_string(r));
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set after the workers are done, so the reader runs through the whole period of saving.
  stop = true;
  reader.join();

  EXPECT_EQ(unreadable.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // Fails if a thread that copied the state earlier could write its file after a thread with a
  // newer copy.
  EXPECT_EQ(read_text(dir / "state.json"), persist_to_text(state->persist.copy(), nullptr));
  EXPECT_EQ(read_text(dir / "servers.json"), servers_to_text(state->servers.copy()));
  EXPECT_EQ(state->servers.copy().size(), 16u);
  auto lines = lines_of(read_text(dir / "app.log"));
  EXPECT_EQ(lines.size(), size_t{threads * rounds});
}

TEST(Concurrency, LogLinesNeverInterleaveAndOneRotationHappens) {
  TempDir dir;
  // Exactly at the threshold: the first line goes on top, the second rotates.
  std::string prefill(log_rotate_bytes - 1, 'o');
  prefill += '\n';
  write_text(dir / "app.log", prefill);
  constexpr int threads = 8;
  constexpr int per_thread = 250;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int k = 0; k < per_thread; ++k) {
        std::string message = "t";  // built up in steps: g++ 12 warns falsely on "t" + to_string()
        message += std::to_string(t);
        message += " n";
        message += std::to_string(k);
        message += ' ';
        // Lengths run from 64 to 364, so mixed-up pieces would show. All lines together stay far
        // below the limit, which rules out a second rotation.
        message.append(64 + (k % 7) * 50, 'x');
        log_line(dir.path(), message);
      }
    });
  }
  for (auto& w : workers) w.join();

  std::string old = read_text(dir / "app.old.log");
  ASSERT_TRUE(old.starts_with(prefill));
  auto old_lines = lines_of(old.substr(prefill.size()));
  auto new_lines = lines_of(read_text(dir / "app.log"));
  EXPECT_EQ(old_lines.size(), 1u);
  std::set<std::string> seen;
  const std::regex shape(R"(\d+ (t\d+ n\d+) x+)");
  for (const auto* part : {&old_lines, &new_lines}) {
    for (const auto& line : *part) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
      // The key is thread and number, such as "t3 n17"; insert reports false if a line was written
      // twice.
      EXPECT_TRUE(seen.insert(m[1]).second) << m[1];
    }
  }
  // Together with the check for repeats this proves that no line was lost in the rotation: 8 * 250
  // = 2000.
  EXPECT_EQ(seen.size(), size_t{threads * per_thread});
}

namespace {

// Reads byte by byte so that nothing after the line feed is taken from the pipe. At end of input
// it returns what it has, possibly an empty text.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

TEST(CrashSafety, KilledWhileSavingNeverLeavesABrokenStateFile) {
  TempDir dir(test::fast_temp_base());
  auto box = SecretBox::open_default();  // the savers use the same key (same config home)
  ASSERT_TRUE(box);

  // The fork server (see save_loop_main.cpp): commands in, process ids out, savers' "ready"
  // bytes on descriptor 3.
  int in[2], out[2], ready[2];
  // Index 0 is the reading end and 1 the writing end.
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(ready), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  // The server must not keep the writing end of its own input, or it would not see the end of
  // input when the test closes its copy.
  for (int fd : {in[1], out[0], ready[0]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::string exe = TUQ_SAVE_LOOP_EXE;
  std::string data = dir.path().string();
  char* argv[] = {exe.data(), data.data(), nullptr};
  pid_t server = 0;
  ASSERT_EQ(posix_spawn(&server, exe.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Without its own copies of the server's ends, the test gets end of input instead of waiting for
  // good once the processes holding them are gone.
  for (int fd : {in[0], out[1], ready[1]}) close(fd);

  // A fixed seed gives the same row of delays in each run.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 1000);
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kills = 100;  // forking a sanitized process is slow; the plain build does 300
#else
  constexpr int kills = 300;
#endif
  int saved_before_kill = 0;
  for (int i = 0; i < kills; ++i) {
    ASSERT_EQ(write(in[1], "f", 1), 1);
    pid_t pid = static_cast<pid_t>(std::stol(read_line(out[0])));
    char byte = 0;
    // Blocks until the saver has finished one save in its loop, so the kill, up to a millisecond
    // later, falls among the saves that follow.
    if (read(ready[0], &byte, 1) == 1) ++saved_before_kill;
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    kill(pid, SIGKILL);
    // The saver is the server's child, so the server has to reap it. Its answer comes after
    // waitpid, so nobody is writing when the file is read below.
    ASSERT_EQ(write(in[1], "w", 1), 1);
    ASSERT_EQ(read_line(out[0]), "d");

    auto read = persist_from_text(read_text(dir / "state.json"), &*box);
    ASSERT_TRUE(std::holds_alternative<Persist>(read))
        << "kill " << i << ": " << std::get<JsonReadError>(read).message;
    const Persist& p = std::get<Persist>(read);
    ASSERT_TRUE(p.settings.lang.starts_with("loop-")) << "kill " << i;
    // Both fields are changed under one lock, so equal numbers show that the file holds one
    // moment's state: "loop-41" must go with "refresh-41".
    EXPECT_EQ(p.auth.refresh, "refresh-" + p.settings.lang.substr(5)) << "kill " << i;
  }
  // End of input is what ends the server; without it the waitpid below would not return.
  close(in[1]);
  int status = 0;
  waitpid(server, &status, 0);
  close(out[0]);
  close(ready[0]);
  EXPECT_EQ(saved_before_kill, kills);
  // Each saver loads the file that the kill before it left behind and would have moved a broken
  // one aside.
  EXPECT_FALSE(fs::exists(dir / "state.bad.json"));
}

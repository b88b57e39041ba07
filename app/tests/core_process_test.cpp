// Local ports, starting and ending the core, the pid file and the log rotation.
#include <gtest/gtest.h>

#include <thread>

#include "core.hpp"
#include "engine_util.hpp"
#include "planted.hpp"
#include "tuq/xcfg.hpp"

using namespace tuq;
using namespace tuq::test;
namespace fs = std::filesystem;

namespace {

class CoreProcess : public ::testing::Test {
 protected:
  CoreProcess() {
    fs::create_directories(data / "run");
    install_fake_xray(cores);
    state = std::make_shared<AppState>(data, cores, nullptr, Persist{}, std::vector<Server>{}, std::nullopt);
  }

  // A configuration the stand-in accepts, listening on `port`.
  fs::path write_config(const std::string& name, uint16_t port) {
    // The second port is port + 10, which is why tests ask free_run for 11 ports: a run starting
    // at 28400 covers both 28400 and 28410. If normalizing fails, std::get throws and the test
    // fails here.
    auto normalized = std::get<NormalizedConfig>(
        normalize_xray_config(test_server_config("t"), CorePorts{port, static_cast<uint16_t>(port + 10)}));
    fs::path path = data / "run" / name;
    write_text(path, json_pretty(normalized.config));
    return path;
  }

  // Turns the error alternative into an exception, so tests that expect a start can use the handle
  // directly. Tests about failing starts call spawn_xray themselves to read the text.
  ChildProcess spawn(const fs::path& config, const std::string& log) {
    auto started = spawn_xray(*state, config, log);
    if (auto* err = std::get_if<std::string>(&started)) throw std::runtime_error(*err);
    return std::move(std::get<ChildProcess>(started));
  }

  // Must stay declared before data and cores: members are initialized in declaration order, and
  // both paths are built from it.
  TempDir dir;
  fs::path data = dir / "data";
  fs::path cores = dir / "cores";
  std::shared_ptr<AppState> state;
  Runtime rt{2};
};

}  // namespace

// With base + 2 taken, four ports from base would need base to base + 3, so the search resumes at
// base + 3 and ends at base + 6, inside the run of 8. Two ports still fit before the taken one,
// and a search that begins on the taken port moves on by one.
TEST_F(CoreProcess, PortSearchStartsAgainRightAfterATakenPort) {
  const uint16_t base = free_run(28000, 8);
  PortHolder taken(base + 2);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(run_task(rt, find_free_ports(base, 4)), base + 3);
  EXPECT_EQ(run_task(rt, find_free_ports(base, 2)), base);
  EXPECT_EQ(run_task(rt, find_free_ports(base + 2, 1)), base + 3);
}

// The holders cover base to base + 199, while base + 200 is left free. Getting base back shows
// that the search stops after 200 starts without trying that one, so a returned base may still be
// in use. Releasing the last holder frees the 200th candidate, which is then found.
TEST_F(CoreProcess, PortSearchGivesTheBaseBackAfterTwoHundredFailures) {
  const uint16_t base = free_run(28100, 201);
  std::vector<std::unique_ptr<PortHolder>> held;
  for (uint16_t k = 0; k < 200; ++k) held.push_back(std::make_unique<PortHolder>(base + k));
  EXPECT_EQ(run_task(rt, find_free_ports(base, 1)), base);
  held.pop_back();
  EXPECT_EQ(run_task(rt, find_free_ports(base, 1)), base + 199);
}

// Four ports from 65534 would end at 65537, so the search has to go elsewhere and still return a
// run that lies wholly between 1024 and 65535.
TEST_F(CoreProcess, PortSearchNeverRunsPastTheLastPort) {
  uint16_t found = run_task(rt, find_free_ports(65534, 4));
  EXPECT_GE(found, 1024);
  EXPECT_LE(uint32_t{found} + 3, 65535u);
}

TEST_F(CoreProcess, PortSearchCanKeepARunOutOfARange) {
  const uint16_t base = free_run(test_port_base(29000, 3000), 40);
  // (base, count, range to avoid, first port found): a run that fits before the range is not
  // moved, one that would reach into it starts after it, or from 1024 when it does not fit
  // there either; a range that leaves no room for the run is not avoided.
  struct Case {
    // Twelve ports from base would end at base + 11, inside the avoided base + 10 to base + 20, so
    // the run starts at base + 21 and ends at base + 32, within the 40 reserved. The range {1, 0}
    // has its first port above its last, so it is empty and moves nothing.
    uint16_t base, count;
    PortRange avoid;
    uint16_t first;
  } cases[] = {
      {base, 4, {static_cast<uint16_t>(base + 10), static_cast<uint16_t>(base + 20)}, base},
      {base, 12, {static_cast<uint16_t>(base + 10), static_cast<uint16_t>(base + 20)}, static_cast<uint16_t>(base + 21)},
      {base, 4, {1, 0}, base},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_task(rt, find_free_ports_outside(c.base, c.count, c.avoid)), c.first) << c.count;
  }
  // From 24100 the run would end at 34099, inside the range. After the range it would start at
  // 61000 and end at 70999, past the last port. That leaves the part from 1024 up, where the whole
  // run must end below 32768.
  const uint16_t wrapped = run_task(rt, find_free_ports_outside(24100, 10000, PortRange{32768, 60999}));
  EXPECT_GE(wrapped, 1024);
  EXPECT_LT(uint32_t{wrapped} + 9999, 32768u);
  // The search of find_free_ports, as if no range were given.
  EXPECT_EQ(run_task(rt, find_free_ports_outside(base, 4, PortRange{1024, 65535})), run_task(rt, find_free_ports(base, 4)));
}

// Exactly two numbers are accepted, split by a tab or a space, with or without a final newline. A
// missing or third number, a first above the second, or a value past 65535 such as 70000 gives
// nullopt.
TEST(PortRangeText, IsTheKernelsTwoNumbers) {
  const std::pair<const char*, std::optional<std::pair<int, int>>> cases[] = {
      {"32768\t60999\n", std::pair{32768, 60999}},
      {"1024 65535", std::pair{1024, 65535}},
      {"", std::nullopt},
      {"32768", std::nullopt},
      {"60999\t32768\n", std::nullopt},
      {"1 70000\n", std::nullopt},
      {"1 2 3\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_port_range(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (got) EXPECT_EQ(std::pair(int{got->first}, int{got->last}), *want) << text;
  }
  // The values depend on the machine, so only their order is checked.
  const PortRange now = ephemeral_ports();
  EXPECT_LE(now.first, now.last);
}

TEST_F(CoreProcess, CoreStartsWithItsArgumentsAssetFolderNullInputAndPidFile) {
  const fs::path record = dir / "record.jsonl";
  // Set before the spawn, because a child gets its environment when it starts.
  ScopedEnv rec("FAKE_XRAY_RECORD", record.string());
  const uint16_t port = free_run(28400, 11);
  const fs::path config = write_config("xray.json", port);

  ChildProcess core = spawn(config, "xray.log");
  EXPECT_EQ(run_task(rt, wait_core_port(port, core)), std::nullopt);

  auto line = json_parse(read_text(record));
  ASSERT_TRUE(line);
  Json expected_argv = Json::array({(cores / "xray").string(), "run", "-c", config.string()});
  EXPECT_EQ((*line)["argv"], expected_argv);
  EXPECT_EQ((*line)["asset"], cores.string());
  EXPECT_EQ((*line)["stdin_null"], true);
  EXPECT_EQ((*line)["pid"], core.pid());
  EXPECT_EQ(read_text(data / "run" / "xray.pid"), std::to_string(core.pid()));
  // The core's own output goes to its log.
  EXPECT_TRUE(eventually([&] { return read_text(data / "run" / "xray.log").find("Xray") != std::string::npos; }));

  // kill_core_process works on an optional and leaves it empty, so the handle is moved into one.
  // The variable core must not be used after the move.
  std::optional<ChildProcess> slot(std::move(core));
  run_task(rt, kill_core_process(slot));
  EXPECT_FALSE(slot);
}

// A pid is planted first, so both an overwrite and a removal by the start would show.
TEST_F(CoreProcess, TheLatencyTestCoreLeavesThePidFileAlone) {
  write_text(data / "run" / "xray.pid", "777");
  ScopedEnv exit_now("FAKE_XRAY_EXIT_CODE", "0");
  ChildProcess core = spawn(write_config("ping.json", free_run(28500, 11)), "ping.log");
  EXPECT_EQ(read_text(data / "run" / "xray.pid"), "777");
}

// The core's log and its pid file are new private files whatever was planted under their names;
// nothing outside the run folder changes and the start never waits on a fifo.
TEST_F(CoreProcess, TheLogAndThePidFileAreNeverWrittenThroughWhatWasPlanted) {
  const fs::path run = data / "run";
  for (const char* name : {"xray.log", "xray.pid"}) {
    for (const PlantKind& kind : plant_kinds()) {
      // Kinds that need root to plant are skipped for other users, so a full check of this test
      // needs a run as root.
      if (kind.root_only && ::geteuid() != 0) continue;
      SCOPED_TRACE(std::string(name) + " as " + kind.kind);
      // Each round starts from an empty run folder; otherwise a log or pid file from the round
      // before could decide the result. The config lives in the same folder and so is written
      // again afterwards.
      for (const auto& e : fs::directory_iterator(run)) fs::remove_all(e.path());
      Outside outside;
      const fs::path config = write_config("xray.json", free_run(29300, 11));
      ASSERT_TRUE(kind.plant(run / name, outside));

      std::optional<ChildProcess> slot;
      // Records a failed start and leaves slot empty instead of throwing, so the remaining kinds
      // are still tried.
      const auto start = [&] {
        auto started = spawn_xray(*state, config, "xray.log");
        if (auto* err = std::get_if<std::string>(&started)) {
          ADD_FAILURE() << *err;
        } else {
          slot = std::move(std::get<ChildProcess>(started));
        }
      };
      EXPECT_TRUE(ends_within(start, {run / name}, std::chrono::seconds(10)));
      if (!slot) continue;
      // Plain files before any read, which a fifo would hold.
      const bool plain = is_plain_file(run / "xray.pid") && is_plain_file(run / "xray.log");
      EXPECT_TRUE(plain);
      if (!plain) {
        // The core is running by now, so it is ended before the round is left early.
        run_task(rt, kill_core_process(slot));
        continue;
      }
      EXPECT_EQ(lmode(run / "xray.pid"), 0600u);
      // The pid of this start shows that the file is a fresh one and not the planted content.
      EXPECT_EQ(read_text(run / "xray.pid"), std::to_string(slot->pid()));
      EXPECT_EQ(lmode(run / "xray.log"), 0600u);
      EXPECT_TRUE(eventually([&] { return read_text(run / "xray.log").find("Xray") != std::string::npos; }));
      run_task(rt, kill_core_process(slot));
      const std::string k = kind.kind;
      if (std::string(name) == "xray.log" && (k == "another user's file" || k == "second name of an outside file")) {
        // A file with something in it is moved on as the previous log, its content unchanged.
        EXPECT_EQ(read_text(run / "xray.prev.log"), k == "another user's file" ? "theirs" : "outside text");
        // For a second name of an outside file, moving the log only renames one of the two names.
        // The outside name must keep its text and its mode 0644, which writing to the log in place
        // or setting it to 0600 would have changed. The round ends here because the planted file
        // now has another name.
        EXPECT_EQ(read_text(outside.target), "outside text");
        EXPECT_EQ(lmode(outside.target), 0644u);
        continue;
      }
      // Only a plain file becomes the previous log.
      EXPECT_FALSE(fs::exists(fs::symlink_status(run / "xray.prev.log")));
      expect_untouched(kind, run / name, outside);
    }
  }
}

// One state of the run folder before a start and what must be left after it. In the optional
// fields nullopt means no file, which differs from an empty string, an existing file of length
// zero.
struct RotationCase {
  const char* name;
  std::optional<std::string> log;   // xray.log before the start
  std::optional<std::string> prev;  // xray.prev.log before the start
  // Expected xray.prev.log after the start; nullopt means it must not exist.
  std::optional<std::string> prev_after;
};

class LogRotation : public CoreProcess, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(LogRotation, KeepsOnePreviousNonEmptyLog) {
  const auto& c = GetParam();
  const fs::path run = data / "run";
  if (c.log) write_text(run / "xray.log", *c.log);
  if (c.prev) write_text(run / "xray.prev.log", *c.prev);
  ScopedEnv exit_now("FAKE_XRAY_EXIT_CODE", "0");
  ChildProcess core = spawn(write_config("xray.json", free_run(28600, 11)), "xray.log");
  std::optional<ChildProcess> slot(std::move(core));
  run_task(rt, kill_core_process(slot));
  if (c.prev_after) {
    EXPECT_EQ(read_text(run / "xray.prev.log"), *c.prev_after);
  } else {
    EXPECT_FALSE(fs::exists(run / "xray.prev.log"));
  }
  EXPECT_EQ(read_text(run / "xray.log").find("old run"), std::string::npos);
}

// The last argument uses the case name as the test name suffix, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogRotation,
    ::testing::Values(RotationCase{"no_log", std::nullopt, std::nullopt, std::nullopt},
                      RotationCase{"empty_log_is_truncated", "", std::nullopt, std::nullopt},
                      RotationCase{"empty_log_keeps_older_prev", "", "older", "older"},
                      RotationCase{"log_becomes_prev", "old run\n", std::nullopt, "old run\n"},
                      RotationCase{"log_replaces_older_prev", "old run\n", "older", "old run\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The steps share one folder and build on each other, each removing one thing a start needs.
// std::get throws if a start succeeds where an error is expected.
TEST_F(CoreProcess, StartErrors) {
  const fs::path config = write_config("xray.json", free_run(28700, 11));
  // No xray in the cores folder.
  fs::remove(cores / "xray");
  EXPECT_EQ(std::get<std::string>(spawn_xray(*state, config, "xray.log")), "core_missing");
  // An entry that cannot be executed.
  write_text(cores / "xray", "not a program");
  // Without any execute bit the system refuses to run the file even for root, so the result does
  // not depend on the user running the test.
  fs::permissions(cores / "xray", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::get<std::string>(spawn_xray(*state, config, "xray.log")), "core_start: Permission denied");
  // No run folder: the log cannot be created; the system's message comes without a prefix.
  fs::remove(cores / "xray");
  install_fake_xray(cores);
  fs::remove_all(data / "run");
  EXPECT_EQ(std::get<std::string>(spawn_xray(*state, config, "xray.log")), "No such file or directory");
}

TEST_F(CoreProcess, PortWaitReportsTheExitCode) {
  const uint16_t port = free_run(28800, 11);
  ScopedEnv exit_now("FAKE_XRAY_EXIT_CODE", "23");
  ChildProcess core = spawn(write_config("xray.json", port), "xray.log");
  EXPECT_EQ(run_task(rt, wait_core_port(port, core)), "core_exited:23");
}

TEST_F(CoreProcess, PortWaitTimesOutOnACoreThatNeverListens) {
  const uint16_t port = free_run(28900, 11);
  ScopedEnv late("FAKE_XRAY_LISTEN_DELAY_MS", "60000");
  ChildProcess core = spawn(write_config("xray.json", port), "xray.log");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_task(rt, wait_core_port(port, core, std::chrono::milliseconds(400))), "core_timeout");
  // The short first pauses never end the wait before its limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  // A timeout only reports; the core keeps running until its owner kills it or releases the
  // handle.
  EXPECT_FALSE(core.exited());
}

TEST(CorePortPoll, StartsWithAFewMillisecondsAndGrowsToTheFullStep) {
  EXPECT_LE(core_port_poll_step(0), std::chrono::milliseconds(5));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto step = core_port_poll_step(attempt);
    // At attempt 0 this asks for step -1, so the function has to accept a negative attempt and
    // give no more than step 0 for it.
    EXPECT_GE(step, core_port_poll_step(attempt - 1)) << attempt;
    EXPECT_LE(step, core_port_poll) << attempt;
  }
  EXPECT_EQ(core_port_poll_step(99), core_port_poll);
  // Within the first tenth of a second a core is looked for several times.
  int early = 0;
  // Counts the looks that begin before 100 ms, the first at time 0. The body runs before the
  // addition, so the first pause added is step 1.
  for (std::chrono::milliseconds at{0}; at < std::chrono::milliseconds(100); at += core_port_poll_step(early)) ++early;
  EXPECT_GE(early, 5);
}

// Killing must cope with a slot that holds nothing and with a core that has already ended; both
// leave the slot empty.
TEST_F(CoreProcess, KillOnEmptyOrEndedSlots) {
  std::optional<ChildProcess> empty;
  run_task(rt, kill_core_process(empty));
  EXPECT_FALSE(empty);

  ScopedEnv exit_now("FAKE_XRAY_EXIT_CODE", "5");
  ChildProcess core = spawn(write_config("xray.json", free_run(29000, 11)), "xray.log");
  // Kept before the handle is moved away, to check at the end that no process is left under this
  // pid.
  const pid_t pid = core.pid();
  ASSERT_TRUE(eventually([&] { return core.exited(); }));
  EXPECT_EQ(core.exit_code(), 5);
  std::optional<ChildProcess> slot(std::move(core));
  run_task(rt, kill_core_process(slot));
  EXPECT_FALSE(slot);
  EXPECT_TRUE(process_gone(pid));
}

// The inner block ends the handle's life without any kill call. The wait inside it proves that the
// core was running until then, and the pid is kept outside for the check.
TEST_F(CoreProcess, ReleasingARunningHandleEndsTheCore) {
  const uint16_t port = free_run(29100, 11);
  pid_t pid = -1;
  {
    ChildProcess core = spawn(write_config("xray.json", port), "xray.log");
    pid = core.pid();
    ASSERT_EQ(run_task(rt, wait_core_port(port, core)), std::nullopt);
  }
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(CoreProcess, ACoreOutlivesTheThreadThatAskedForIt) {
  // The death signal follows the forking thread: starts from a short-lived thread must not
  // take the core down when that thread ends.
  const uint16_t port = free_run(29200, 11);
  const fs::path config = write_config("xray.json", port);
  std::optional<ChildProcess> core;
  // join returns only once the thread has ended, while the handle lives on in the outer optional.
  // Only the thread's end could therefore take the core down.
  std::thread([&] { core = spawn(config, "xray.log"); }).join();
  ASSERT_TRUE(core);
  ASSERT_EQ(run_task(rt, wait_core_port(port, *core)), std::nullopt);
  // Leaves time for a signal caused by the thread's end to show; an immediate check could pass too
  // early.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(core->exited());
  run_task(rt, kill_core_process(core));
}

struct PidCase {
  const char* name;
  std::string content;
  bool deleted;
};

// Needs only a folder with a pid file, so it does without the core fixture.
class PidCleanup : public ::testing::TestWithParam<PidCase> {};

// clean_xray_pid gets the folder that holds xray.pid. Content that is not a whole number leaves
// the file where it is.
TEST_P(PidCleanup, DeletesOnlyAWholeNumber) {
  TempDir dir;
  write_text(dir / "xray.pid", GetParam().content);
  clean_xray_pid(dir.path());
  EXPECT_EQ(!fs::exists(dir / "xray.pid"), GetParam().deleted);
}

// White space around the number and one leading sign are accepted, and the value must fit an int:
// 2147483647 is deleted, 2147483648 is kept. Empty text, a sign alone, two signs or two numbers do
// not count as a number.
INSTANTIATE_TEST_SUITE_P(Cases, PidCleanup,
                         ::testing::Values(PidCase{"padded", " 1234\n", true}, PidCase{"plain", "42", true},
                                           PidCase{"plus", "+12", true}, PidCase{"minus", "-5", true},
                                           PidCase{"int_max", "2147483647", true},
                                           PidCase{"past_int_max", "2147483648", false},
                                           PidCase{"two_signs", "+-5", false}, PidCase{"letters", "abc", false},
                                           PidCase{"empty", "", false}, PidCase{"sign_only", "-", false},
                                           PidCase{"two_numbers", "12 34", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The call must neither throw nor create the file.
TEST(PidCleanupMissing, AnAbsentFileIsNoError) {
  TempDir dir;
  clean_xray_pid(dir.path());
  EXPECT_FALSE(fs::exists(dir / "xray.pid"));
}

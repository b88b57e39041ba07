// fake-sing-box started as the TUN helper starts sing-box: "run -c <work>/config.json -D <work>",
// standard output and error into sing-box.out, its log in sing-box.log.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "child_process.hpp"
#include "tuq/json.hpp"
#include "tuq/tun.hpp"

using namespace tuq;
using namespace tuq::tooltest;

namespace {

class FakeSingBox : public ::testing::Test {
 protected:
  std::filesystem::path work() const { return tmp.path() / "zedada-tun-4242"; }
  std::string log() { return read_file(work() / "sing-box.log"); }
  std::string out() { return read_file(work() / "sing-box.out"); }

  void SetUp() override {
    std::filesystem::create_directories(work());
    TunOptions o;
    o.interface_name = "ZedADA-4e2f";
    o.bypass_processes = {"xray", "firefox"};
    o.direct_domains = {"vpn.example.com"};
    o.log_path = (work() / "sing-box.log").string();
    o.socks_port = 23808;
    o.strict_route = true;
    o.ipv6 = true;
    config = build_tun_config(o);
  }

  Child start(EnvChanges env = {}) {
    write_file(work() / "config.json", json_pretty(config));
    return Child::start(
        {FAKE_SING_BOX_PATH, "run", "-c", (work() / "config.json").string(), "-D", work().string()},
        env, work() / "sing-box.out");
  }

  bool ready() { return log().find("sing-box started") != std::string::npos; }

  TempDir tmp;
  Json config;
};

TEST_F(FakeSingBox, ReportsReadinessInItsLogAndRunsUntilEnded) {
  Child sb = start();
  ASSERT_TRUE(eventually([&] { return ready() || !sb.running(); })) << out();
  ASSERT_TRUE(sb.running()) << out();
  EXPECT_NE(log().find("inbound/tun[tun-in]: started at ZedADA-4e2f"), std::string::npos);
  EXPECT_NE(out().find("sing-box started"), std::string::npos);
  // Nothing of the machine's network was touched.
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/ZedADA-4e2f"));
  sb.signal(SIGTERM);
  EXPECT_EQ(sb.wait_exit(), 0);
  EXPECT_TRUE(log().ends_with("sing-box closed\n")) << log();
}

TEST_F(FakeSingBox, RelativeLogOutputLandsInTheWorkFolder) {
  config["log"]["output"] = "sing-box.log";
  config["log"]["timestamp"] = false;
  Child sb = start();
  ASSERT_TRUE(eventually([&] { return ready() || !sb.running(); })) << out();
  EXPECT_TRUE(log().starts_with("INFO[")) << log();
}

TEST_F(FakeSingBox, RefusesABadConfigurationOrFolder) {
  config["inbounds"][0]["stack"] = "fast";
  Child bad = start();
  EXPECT_EQ(bad.wait_exit(), 1);
  EXPECT_NE(out().find("FATAL[0000] decode config at " + (work() / "config.json").string() +
                       R"(: inbounds[0].stack: unknown value "fast")"),
            std::string::npos)
      << out();
  EXPECT_FALSE(std::filesystem::exists(work() / "sing-box.log"));

  write_file(work() / "config.json", "{");
  Child not_json = Child::start(
      {FAKE_SING_BOX_PATH, "run", "-c", (work() / "config.json").string(), "-D", work().string()},
      {}, work() / "sing-box.out");
  EXPECT_EQ(not_json.wait_exit(), 1);
  EXPECT_NE(out().find("invalid JSON"), std::string::npos);

  Child no_folder = Child::start(
      {FAKE_SING_BOX_PATH, "run", "-c", "config.json", "-D", (tmp.path() / "absent").string()}, {},
      work() / "sing-box.out");
  EXPECT_EQ(no_folder.wait_exit(), 1);
  EXPECT_NE(out().find("set working directory"), std::string::npos);
}

TEST_F(FakeSingBox, ExitCodeKnobEndsAtOnce) {
  Child sb = start({{"FAKE_SINGBOX_EXIT_CODE", "3"}});
  EXPECT_EQ(sb.wait_exit(), 3);
  EXPECT_NE(out().find("FATAL"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(work() / "sing-box.log"));
}

TEST_F(FakeSingBox, ReadyDelayKnobLogsReadinessLate) {
  auto t0 = std::chrono::steady_clock::now();
  Child sb = start({{"FAKE_SINGBOX_READY_DELAY_MS", "500"}});
  ASSERT_TRUE(eventually([&] { return ready() || !sb.running(); })) << out();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_TRUE(sb.running());
}

TEST_F(FakeSingBox, ReadyDelayNeverKeepsItRunningWithoutReadiness) {
  Child sb = start({{"FAKE_SINGBOX_READY_DELAY_MS", "never"}});
  ASSERT_TRUE(eventually([&] { return log().find("started at") != std::string::npos; })) << out();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ready());
  EXPECT_TRUE(sb.running());
  sb.signal(SIGTERM);
  EXPECT_EQ(sb.wait_exit(), 0);
}

TEST_F(FakeSingBox, DieAfterKnobEndsItAfterReadiness) {
  Child sb = start({{"FAKE_SINGBOX_DIE_AFTER_MS", "200"}, {"FAKE_SINGBOX_DIE_CODE", "9"}});
  EXPECT_EQ(sb.wait_exit(), 9);
  std::string text = log();
  auto started = text.find("sing-box started");
  auto error = text.find("ERROR fake-sing-box: exiting with code 9");
  ASSERT_NE(started, std::string::npos) << text;
  EXPECT_GT(error, started) << text;
  EXPECT_NE(error, std::string::npos) << text;

  Child default_code = start({{"FAKE_SINGBOX_DIE_AFTER_MS", "0"}});
  EXPECT_EQ(default_code.wait_exit(), 1);
}

TEST_F(FakeSingBox, FailFirstKnobCountsStartsPerFolder) {
  Child first = start({{"FAKE_SINGBOX_FAIL_FIRST", "1"}});
  EXPECT_EQ(first.wait_exit(), 1);
  EXPECT_NE(out().find("FAKE_SINGBOX_FAIL_FIRST"), std::string::npos);
  Child second = start({{"FAKE_SINGBOX_FAIL_FIRST", "1"}});
  EXPECT_TRUE(eventually([&] { return ready() || !second.running(); })) << out();
  EXPECT_TRUE(second.running());
}

TEST_F(FakeSingBox, RecordKnobWritesOneLinePerStart) {
  const std::string record = (tmp.path() / "starts.jsonl").string();
  Child sb = start({{"FAKE_SINGBOX_RECORD", record}});
  ASSERT_TRUE(eventually([&] { return ready(); })) << out();
  auto rec = json_parse(read_file(record));
  ASSERT_TRUE(rec) << read_file(record);
  EXPECT_EQ((*rec)["pid"], sb.pid());
  EXPECT_EQ(json_compact((*rec)["argv"]),
            json_compact(Json::array({FAKE_SING_BOX_PATH, "run", "-c",
                                      (work() / "config.json").string(), "-D", work().string()})));
  EXPECT_EQ((*rec)["stdin_null"], true);
  EXPECT_EQ((*rec)["euid"], static_cast<long long>(::geteuid()));
}

}  // namespace

// The connection engine in the all-traffic mode end to end: the stand-in core as xray, the real
// helper executable started directly (the tests run as root or pretend to), and the stand-in
// sing-box, which creates no device and changes no route.
#include <gtest/gtest.h>

#include "core.hpp"
#include "tun_util.hpp"

using namespace tuq;
using namespace tuq::test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Each NUL ends one piece, so "a\0b\0" gives "a" and "b"; bytes after the last NUL are dropped.
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

// A snapshot of the core's handle; a pid of -1 means that there is no such process.
struct TunView {
  pid_t xray = -1;
  pid_t helper = -1;
  bool has_session = false;
  bool proxy_set = false;
};

class TunEngine : public TunEngineFixture {
 public:
  TunEngine() : TunEngineFixture(20000) {}

  TunView view() {
    // The lock keeps a connect or disconnect from changing the handle between the reads. The state
    // is passed as a parameter because a coroutine's frame keeps its parameters, whereas captures
    // stay in the lambda object.
    return run_task(rt, [](AppState& s) -> Task<TunView> {
      auto guard = co_await s.core.lock.lock();
      CoreHandle& h = locked_core_handle(s);
      TunView v;
      v.xray = h.xray ? h.xray->pid() : -1;
      v.has_session = h.tun != nullptr;
      v.helper = h.tun && h.tun->helper ? h.tun->helper->pid() : -1;
      v.proxy_set = h.proxy_set;
      co_return v;
    }(*state));
  }

  std::string log() const { return read_text(data / "app.log"); }
  // Matches anywhere in the log; a text ending in a line feed also pins the end of its line.
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

 protected:
  void configure(Settings& settings) override { settings.mode = Mode::Tun; }
};

}  // namespace

TEST_F(TunEngine, ConnectAndDisconnectLeaveNothingBehind) {
  ASSERT_EQ(run_task(rt, connect_core(app)), std::nullopt) << log();
  const Status connected = status();
  EXPECT_EQ(connected.state, "connected");
  EXPECT_EQ(connected.mode, Mode::Tun);
  EXPECT_EQ(connected.error, std::nullopt);

  // Taken while connected, since the pids are needed after the disconnect, when the handle no
  // longer has them.
  const TunView v = view();
  EXPECT_TRUE(v.has_session);
  EXPECT_FALSE(v.proxy_set);
  EXPECT_EQ(proxy->sets(), 0);
  ASSERT_GT(v.helper, 0);
  // The helper's command line, which anyone may read, holds "-" where the token would be.
  const auto cmdline = split_nul(read_text("/proc/" + std::to_string(v.helper) + "/cmdline"));
  // The five arguments are the executable, the mode switch, the port, the "-" and the parameters.
  ASSERT_EQ(cmdline.size(), 5u);
  EXPECT_EQ(cmdline[1], "--tun-helper");
  EXPECT_EQ(cmdline[3], "-");
  const auto folders = work_folders(tmp);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(folders[0].starts_with("zedada-tun-" + std::to_string(v.helper) + "-")) << folders[0];
  EXPECT_TRUE(fs::is_directory(tmp / folders[0]));
  auto starts = sing_box_starts(sing_box_record);
  ASSERT_EQ(starts.size(), 1u);
  const pid_t sing_box = starts[0]["pid"];
  EXPECT_FALSE(process_gone(sing_box));

  run_task(rt, disconnect_core(app));
  EXPECT_EQ(status().state, "disconnected");
  // These checks don't poll: the processes and the folder must already be gone when
  // disconnect_core returns.
  EXPECT_TRUE(process_gone(v.helper));
  EXPECT_TRUE(process_gone(sing_box));
  EXPECT_TRUE(process_gone(v.xray));
  EXPECT_TRUE(work_folders(tmp).empty());
  EXPECT_FALSE(view().has_session);
  EXPECT_TRUE(logged("tun helper: bye stop\n"));
  EXPECT_TRUE(logged("tun helper: connection closed\n"));
}

TEST_F(TunEngine, SingBoxDyingDropsTheConnectionEvenWithTheKillSwitch) {
  state->persist.with([](Persist& p) { p.settings.kill_switch = true; });
  ScopedEnv die("FAKE_SINGBOX_DIE_AFTER_MS", "1500");
  ASSERT_EQ(run_task(rt, connect_core(app)), std::nullopt) << log();
  const TunView v = view();
  ASSERT_GT(v.helper, 0);

  ASSERT_TRUE(eventually([&] { return status().error == "dropped"; })) << log();
  const Status dropped = status();
  EXPECT_EQ(dropped.state, "disconnected");
  // The kill switch is on, yet a dead tunnel must not leave the status blocked.
  EXPECT_FALSE(dropped.blocked);
  EXPECT_TRUE(logged("tun helper: exit code=Some(1) ")) << log();
  EXPECT_TRUE(logged("tun helper: connection closed\n"));
  // xray was still running, so the tunnel's end alone brought the connection down, and with no
  // restart tried.
  EXPECT_TRUE(logged("core down (xray exited: false, tun dead: true), restarts 0\n")) << log();
  EXPECT_FALSE(view().has_session);
  EXPECT_TRUE(process_gone(v.xray));
  EXPECT_TRUE(eventually([&] { return process_gone(v.helper); }));
  EXPECT_TRUE(work_folders(tmp).empty());
}

TEST_F(TunEngine, AHelperErrorFailsTheConnectAndStopsTheCore) {
  ScopedEnv fail("FAKE_SINGBOX_EXIT_CODE", "3");
  EXPECT_EQ(run_task(rt, connect_core(app)), "tun_exited");
  const Status failed = status();
  EXPECT_EQ(failed.state, "disconnected");
  EXPECT_EQ(failed.error, "tun_exited");
  const TunView v = view();
  EXPECT_FALSE(v.has_session);
  EXPECT_EQ(v.xray, -1);
  EXPECT_TRUE(logged("tun helper: note retry after: tun_exited: code=Some(3) "));
  EXPECT_TRUE(logged("connect failed: tun_exited\n"));
  // The helper tries sing-box once more after the first exit with code 3, which makes two starts
  // before the connect fails.
  EXPECT_EQ(sing_box_starts(sing_box_record).size(), 2u);
  // The folder may outlast the failed connect for a moment, so this one is polled.
  EXPECT_TRUE(eventually([&] { return work_folders(tmp).empty(); }));
}

TEST_F(TunEngine, MoreHostNamesThanTheHelperTakesFailTheConnectWithTheirOwnError) {
  Server server = engine_server("aaaaaaaaaaaa", "Alpha");
  Json config = server.config.tree();
  // With `distinct` equal to `count` no name repeats: h0 to h256 are 257 names, one over the limit
  // of 256.
  add_proxy_outbounds(config, 257, 257);
  server.config = config;
  state->servers.set({server});
  const std::string error = "tun_params: more than 256 host names reached outside the tunnel (257)";
  EXPECT_EQ(run_task(rt, connect_core(app)), error);
  EXPECT_EQ(status().error, error);
  EXPECT_EQ(view().xray, -1);
  EXPECT_TRUE(sing_box_starts(sing_box_record).empty());
  EXPECT_TRUE(logged("connect failed: " + error + "\n"));
}

TEST_F(TunEngine, WithoutSingBoxTheConnectFailsBeforeAnyHelper) {
  fs::remove(cores / "sing-box");
  EXPECT_EQ(run_task(rt, connect_core(app)), "core_missing");
  EXPECT_EQ(status().error, "core_missing");
  EXPECT_EQ(view().xray, -1);
  EXPECT_TRUE(work_folders(tmp).empty());
}

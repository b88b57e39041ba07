#pragma once
// Pieces shared by the all-traffic tests: the client's end of a control connection as plain
// blocking sockets, the stand-in sing-box in a cores folder, and the record it keeps of its
// starts.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine_util.hpp"
#include "test_util.hpp"
#include "tunmgr.hpp"
#include "tuq/json.hpp"
#include "tuq/text.hpp"

namespace tuq::test {

// The stand-in as `sing-box` in the cores folder.
inline void install_fake_sing_box(const std::filesystem::path& cores) {
  std::filesystem::create_directories(cores);
  std::filesystem::create_symlink(FAKE_SING_BOX_EXE, cores / "sing-box");
}

// One JSON object per sing-box start (FAKE_SINGBOX_RECORD).
inline std::vector<Json> sing_box_starts(const std::filesystem::path& record) {
  std::vector<Json> out;
  const std::string text = read_text(record);
  for (auto line : split_lines(text)) {
    if (auto doc = json_parse(line)) out.push_back(*doc);
  }
  return out;
}

// `count` more proxy outbounds, one server each, at host names "<prefix><i>.example" (i modulo
// `distinct`, so names repeat when it is smaller than `count`).
inline void add_proxy_outbounds(Json& config, int count, int distinct, const std::string& prefix = "h") {
  for (int i = 0; i < count; ++i) {
    Json server{{"address", prefix + std::to_string(i % distinct) + ".example"}, {"port", 443 + i}};
    config["outbounds"].push_back(Json{{"tag", "extra" + std::to_string(i)},
                                       {"protocol", "vless"},
                                       {"settings", Json{{"vnext", Json::array({server})}}}});
  }
}

// Names in `folder` that begin with "zedada-tun-".
inline std::vector<std::string> work_folders(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("zedada-tun-")) out.push_back(name);
  }
  return out;
}

// An engine with the one server "Alpha", both stand-in cores, a temporary folder of its own,
// and the real helper executable started directly (as if the tests ran as root). sing-box
// starts are recorded in `sing_box_record`.
class TunEngineFixture : public ::testing::Test {
 public:
  // The mixed port is looked for from test_port_base(port_base, 2000).
  explicit TunEngineFixture(uint16_t port_base) : port_base_(port_base) {}

  void SetUp() override {
    install_fake_xray(cores);
    install_fake_sing_box(cores);
    std::filesystem::create_directories(tmp);
    state = load_app_state(data, cores, {});
    state->servers.set({engine_server("aaaaaaaaaaaa", "Alpha")});
    state->persist.with([&](Persist& p) {
      configure(p.settings);
      p.settings.mixed_port = free_run(test_port_base(port_base_, 2000), 4);
    });
    install_core(*state, proxy);
    app = AppHandle{state, shell, rt.executor()};
    TunLaunch launch;
    launch.helper_exe = TUQ_TUN_HELPER_EXE;
    launch.is_admin = [] { return true; };
    set_tun_launch(launch);
  }

  void TearDown() override {
    run_task(rt, shutdown_core(app));
    set_tun_launch(TunLaunch{});
  }

  Status status() { return state->status.copy(); }

  TempDir dir;
  std::filesystem::path data = dir / "data";
  std::filesystem::path cores = dir / "cores";
  std::filesystem::path tmp = dir / "tmp";
  std::filesystem::path sing_box_record = dir / "sing-box-starts.jsonl";
  ScopedEnv tmpdir{"TMPDIR", tmp.string()};
  ScopedEnv sing_box_recording{"FAKE_SINGBOX_RECORD", sing_box_record.string()};
  Runtime rt{2};
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<MemoryProxy> proxy = std::make_shared<MemoryProxy>();
  AppHandle app;

 protected:
  // The test's own settings, saved before the core is installed.
  virtual void configure(Settings&) {}

 private:
  uint16_t port_base_;
};

// The client's side of the control protocol: a listener on 127.0.0.1 and the one
// connection it takes.
class ClientEnd {
 public:
  ClientEnd() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClientEnd() {
    if (conn_fd_ >= 0) ::close(conn_fd_);
    ::close(listen_fd_);
  }
  ClientEnd(const ClientEnd&) = delete;
  ClientEnd& operator=(const ClientEnd&) = delete;

  uint16_t port() const { return port_; }
  int connection() const { return conn_fd_; }

  bool accept(std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_fd_ >= 0;
  }

  // A connection waiting without being accepted.
  bool pending() {
    pollfd p{listen_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  // The next line without its line feed; none at the end of the stream or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{conn_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char buf[4096];
      ssize_t n = ::recv(conn_fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Every line up to the end of the stream; then this end hangs up too, as the client does.
  std::vector<std::string> rest(std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    std::vector<std::string> out;
    while (auto l = line(limit)) out.push_back(*l);
    hang_up();
    return out;
  }

  void hang_up() {
    if (conn_fd_ >= 0) ::close(conn_fd_);
    conn_fd_ = -1;
  }

  void send(const std::string& bytes) { (void)::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void shut_write() { ::shutdown(conn_fd_, SHUT_WR); }

 private:
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  uint16_t port_ = 0;
  std::string buffer_;
};

// The exit code of a started process, waiting up to `limit`; -1 when it has not ended or was
// ended by a signal.
inline int exit_code_of(DetachedProcess& process, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  if (!eventually([&] { return process.exited(); }, limit)) return -1;
  int status = *process.wait_status();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void kill_if_running(DetachedProcess& process) {
  if (!process.exited()) ::kill(process.pid(), SIGKILL);
  eventually([&] { return process.exited(); });
}

}  // namespace tuq::test

#pragma once
// Pieces shared by the engine tests: a data and cores folder with the stand-in core as `xray`,
// a runtime to run tasks on, free loopback ports, and a process-liveness check.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core.hpp"
#include "runtime.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "tuq/json.hpp"

namespace tuq::test {

// A server the stand-in core serves (see test_server_config).
inline Server engine_server(const std::string& id, const std::string& remarks) {
  Server s;
  s.id = id;
  s.name = remarks;
  s.protocol = "VLESS";
  s.config = test_server_config(remarks);
  return s;
}

// The cores folder holds the stand-in as `xray`.
inline void install_fake_xray(const std::filesystem::path& cores) {
  std::filesystem::create_directories(cores);
  std::filesystem::create_symlink(FAKE_XRAY_EXE, cores / "xray");
}

template <class T>
T run_task(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

inline void run_task(Runtime& rt, Task<> task) {
  asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Waits for a condition that the code under test makes true by itself; gives up after a
// generous limit so a broken build fails instead of hanging. The limit leaves room for a
// machine that stalls for half a minute under load; a passing test never waits it out.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A process that has ended (gone, or a zombie nobody reaped yet).
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

inline pid_t read_pid_file(const std::filesystem::path& path) {
  std::string text = read_text(path);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Holds a loopback port bound (not listening) for the life of the object.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

inline bool port_free(uint16_t port) { return PortHolder(port).ok(); }

// The first of `count` consecutive free ports at or above `from`.
inline uint16_t free_run(uint16_t from, uint16_t count) {
  for (uint32_t p = from; p + count <= 65535; ++p) {
    bool all = true;
    for (uint16_t k = 0; k < count && all; ++k) all = port_free(static_cast<uint16_t>(p + k));
    if (all) return static_cast<uint16_t>(p);
  }
  throw std::runtime_error("no free ports");
}

// Where this test starts its port search, within [from, from + span): picked by the test's
// name, so that tests run side by side start apart. Keep every range below 32768, where the
// kernel picks the client ports of outgoing connections.
inline uint16_t test_port_base(uint16_t from, uint16_t span) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const size_t h = std::hash<std::string>{}(std::string(info->test_suite_name()) + "." + info->name());
  return static_cast<uint16_t>(from + (h % (span / 5)) * 5);
}

// A switcher in memory; a set can be made to fail, and every call is counted.
class MemoryProxy final : public ProxySwitcher {
 public:
  std::variant<ProxyRecord, std::string> get() override {
    std::lock_guard lock(mutex_);
    ++gets_;
    if (get_error_) return *get_error_;
    return record_;
  }
  std::optional<std::string> set(const ProxyRecord& record) override {
    std::lock_guard lock(mutex_);
    ++sets_;
    if (set_error_) return set_error_;
    record_ = record;
    return std::nullopt;
  }
  ProxyRecord record() {
    std::lock_guard lock(mutex_);
    return record_;
  }
  void put(ProxyRecord record) {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
  }
  void fail_get(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    get_error_ = std::move(error);
  }
  void fail_set(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    set_error_ = std::move(error);
  }
  int sets() {
    std::lock_guard lock(mutex_);
    return sets_;
  }

 private:
  std::mutex mutex_;
  ProxyRecord record_;
  std::optional<std::string> get_error_;
  std::optional<std::string> set_error_;
  int gets_ = 0;
  int sets_ = 0;
};

// Puts a real switcher behind a set that can be made to fail, and counts the sets.
class WatchedProxy final : public ProxySwitcher {
 public:
  explicit WatchedProxy(std::shared_ptr<ProxySwitcher> inner) : inner_(std::move(inner)) {}
  std::variant<ProxyRecord, std::string> get() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = on_get_;
    }
    if (hook) hook();
    return inner_->get();
  }
  // Runs before every get: what a test arranges right before a backup is written.
  void on_get(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_get_ = std::move(hook);
  }
  std::optional<std::string> set(const ProxyRecord& record) override {
    {
      std::lock_guard lock(mutex_);
      ++sets_;
      if (set_error_) return set_error_;
    }
    return inner_->set(record);
  }
  void fail_set(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    set_error_ = std::move(error);
  }
  int sets() {
    std::lock_guard lock(mutex_);
    return sets_;
  }
  ProxyRecord record() {
    auto current = inner_->get();
    if (auto* r = std::get_if<ProxyRecord>(&current)) return *r;
    throw std::runtime_error(std::get<std::string>(current));
  }

 private:
  std::shared_ptr<ProxySwitcher> inner_;
  std::mutex mutex_;
  std::optional<std::string> set_error_;
  std::function<void()> on_get_;
  int sets_ = 0;
};

}  // namespace tuq::test

#pragma once
// Helpers of the stand-in core tests: child processes, temporary folders, local ports, and the
// two local servers the proxied connections go to.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tuq::tooltest {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A started program, killed (SIGKILL) and reaped when the object goes.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // Standard input from the null device, standard output and error appended to `output`.
  static Child start(const std::vector<std::string>& argv, const EnvChanges& env,
                     const std::filesystem::path& output);

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // The exit code (128 + n for death by signal n), or nullopt when still running at the
  // limit. The limit only keeps a broken test from hanging.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s);

 private:
  void kill_and_reap();

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A port that was free a moment ago on 127.0.0.1.
uint16_t free_port();

// Polls until 127.0.0.1:port accepts a connection; false when the child exited first or the
// limit passed.
bool wait_port(uint16_t port, Child& child, std::chrono::milliseconds limit = 10s);
bool port_open(uint16_t port);

// Polls `check` until it holds; false at the limit.
template <class F>
bool eventually(F check, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A TCP server on 127.0.0.1 that sends back every byte it receives.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// curl through a proxy; `proxy` empty for a direct request. Returns the body, or "curl error N".
struct CurlResult {
  int curl_code = 0;
  long status = 0;
  std::string body;
};
CurlResult curl_get(const std::string& url, const std::string& proxy, bool tunnel = false,
                    long timeout_ms = 10000);

// A raw SOCKS5 CONNECT (no authentication, domain address); returns the connected socket and
// the reply code, or fd -1 when the handshake broke off.
struct SocksConn {
  int fd = -1;
  int reply = -1;
};
SocksConn socks5_connect(uint16_t proxy_port, const std::string& host, uint16_t port);

// Sends all of `data` and reads until `expect` bytes arrived or the peer closed.
std::string send_and_read(int fd, const std::string& data, size_t expect);

}  // namespace tuq::tooltest

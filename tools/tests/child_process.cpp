/*
 * Lets tests run programs as real processes and talk to them over loopback TCP. A test typically
 * takes a port from free_port, starts a program with its output going to a file, polls with
 * wait_port until the program listens or exits, then sends traffic through it to an echo server or
 * a URL. Waiting is built on short polls of non-blocking checks, and the socket helpers share
 * connect_local, write_all and read_exact, which report failure by return value.
 */
#include "child_process.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tuq::tooltest {

TempDir::TempDir() {
  // mkdtemp replaces the X characters inside this buffer, so path_ may be taken from it only after
  // the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tuq-tools-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failed deletion without throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Clearing other.pid_ leaves a single owner; otherwise the moved-from object's destructor would
// kill the process that was just handed over.
Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() {
  // Once status_ is set the process has been reaped and its pid may belong to another one, so it
  // must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  pid_ = -1;
}

Child Child::start(const std::vector<std::string>& argv, const EnvChanges& env,
                   const std::filesystem::path& output) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Inherited variables named in `env` are dropped here, whether they are to be replaced or
    // removed; the loop below adds back only those with a value.
    if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env)
    if (v) env_text.push_back(k + "=" + *v);
  // These arrays point into the strings of env_text and argv_copy, so neither vector may change
  // until posix_spawn returns.
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in order: descriptor 1 is already the output file here, so both streams share
  // one open file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  Child c;
  int rc = posix_spawn(&c.pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  return c;
}

bool Child::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A child can be reaped only once, so its result is kept for later calls. Death by SIGKILL (9)
    // gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

void Child::signal(int sig) {
  // running() reaps a child that has already exited, so the signal goes only to a pid that is
  // still ours.
  if (running()) ::kill(pid_, sig);
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  // The poll's own result is not needed: running() fills status_ on exit, and it stays empty at
  // the limit.
  eventually([&] { return !running(); }, limit);
  return status_;
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads back the choice.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("free_port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

int connect_local(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The limit applies to each send or receive call, not to a whole exchange.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Returns fewer than n bytes when the peer closes, an error occurs or a receive times out, so
// callers check the length.
std::string read_exact(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // curl treats any other count as a write error and aborts the transfer.
  return size * n;
}

}  // namespace

bool port_open(uint16_t port) {
  int fd = connect_local(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool wait_port(uint16_t port, Child& child, std::chrono::milliseconds limit) {
  bool open = false;
  // Each probe is a real connection, which the server sees and an EchoServer counts.
  eventually([&] { return (open = port_open(port)) || !child.running(); }, limit);
  return open;
}

EchoServer::EchoServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("echo server");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;  // the listener was shut down
      ++connections_;
      // The thread captures only the socket, by value, so it may outlive the EchoServer.
      std::thread([c] {
        char buf[8192];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0)
          if (!write_all(c, std::string(buf, static_cast<size_t>(n)))) break;
        ::close(c);
      }).detach();
    }
  });
}

EchoServer::~EchoServer() {
  ::shutdown(fd_, SHUT_RDWR);
  // Shutdown wakes the blocked accept; the descriptor is closed only after the join, so the loop
  // never uses a reused number.
  thread_.join();
  ::close(fd_);
}

CurlResult curl_get(const std::string& url, const std::string& proxy, bool tunnel,
                    long timeout_ms) {
  CurlResult r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  // An empty list overrides no_proxy from the environment, which could otherwise send local URLs
  // past the proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  if (tunnel) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  r.curl_code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  return r;
}

SocksConn socks5_connect(uint16_t proxy_port, const std::string& host, uint16_t port) {
  SocksConn s;
  int fd = connect_local(proxy_port);
  if (fd < 0) return s;
  std::string req = std::string("\x05\x01\x00", 3);
  // Explicit lengths keep the zero bytes. The host follows its one-byte length, then the port,
  // high byte first: 443 becomes 1 and 187.
  std::string connect = std::string("\x05\x01\x00\x03", 4) + char(host.size()) + host +
                        char(port >> 8) + char(port & 0xFF);
  if (!write_all(fd, req) || read_exact(fd, 2) != std::string("\x05\x00", 2) ||
      !write_all(fd, connect)) {
    ::close(fd);
    return s;
  }
  // Ten bytes are a reply with an IPv4 address: four of header, four of address, two of port.
  std::string reply = read_exact(fd, 10);
  if (reply.size() != 10) {
    ::close(fd);
    return s;
  }
  // A refusal also arrives here, with a non-zero reply code and the socket open; the caller must
  // close it.
  s.fd = fd;
  s.reply = static_cast<uint8_t>(reply[1]);
  return s;
}

std::string send_and_read(int fd, const std::string& data, size_t expect) {
  if (!write_all(fd, data)) return "";
  return read_exact(fd, expect);
}

}  // namespace tuq::tooltest

#pragma once
// A plain-HTTP server on 127.0.0.1 that answers as a hostile one may: any head, bodies of any
// size at any pace, lengths that lie. Each connection runs on a thread of its own; the
// handler writes what it wants and returns when it is done or the client has gone. Also the
// peak resident memory of this process, for tests that bound what an answer may cost.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime.hpp"

namespace tuq::test {

class HostileServer {
 public:
  // Writes to the client; false once it has gone.
  class Out {
   public:
    explicit Out(asio::ip::tcp::socket& s) : s_(s) {}
    bool write(std::string_view data) {
      boost::system::error_code ec;
      asio::write(s_, asio::buffer(data.data(), data.size()), ec);
      return !ec;
    }

   private:
    asio::ip::tcp::socket& s_;
  };
  // Gets the request head (up to its blank line).
  using Handler = std::function<void(const std::string& head, Out& out)>;

  explicit HostileServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<asio::ip::tcp::socket>(ctx_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        if (ec || stop_) return;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, s] {
          asio::streambuf buf;
          boost::system::error_code rec;
          size_t n = asio::read_until(*s, buf, "\r\n\r\n", rec);
          if (rec) return;
          std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
          {
            std::lock_guard lock(mutex_);
            heads_.push_back(head);
          }
          Out out(*s);
          handler_(head, out);
          boost::system::error_code ignored;
          s->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        });
      }
    });
  }
  ~HostileServer() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(ctx_);
    poke.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    accept_thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) w.join();
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  uint16_t port = 0;
  // Handlers that stream for long look at this between writes.
  std::atomic<bool> stop_{false};

 private:
  Handler handler_;
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::list<std::thread> workers_;
  std::thread accept_thread_;
};

// The request line's path ("/a/b?q") of a request head.
inline std::string request_path(const std::string& head) {
  size_t a = head.find(' ');
  size_t b = head.find(' ', a + 1);
  return a == std::string::npos || b == std::string::npos ? std::string() : head.substr(a + 1, b - a - 1);
}

// Sends `total` bytes of `fill` in 64 KiB writes (or without end when total is 0) while the
// client reads and the server runs.
inline void stream_bytes(HostileServer::Out& out, const HostileServer& server, uint64_t total, char fill = 'A',
                         bool chunked = false) {
  const std::string block(65536, fill);
  const std::string chunk = "10000\r\n" + block + "\r\n";
  for (uint64_t sent = 0; total == 0 || sent < total; sent += block.size()) {
    if (server.stop_) return;
    if (!out.write(chunked ? std::string_view(chunk) : std::string_view(block))) return;
  }
}

// The sanitizer keeps freed memory aside for a while: peaks say nothing then.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool memory_is_measurable = false;
#else
inline constexpr bool memory_is_measurable = true;
#endif

// The sanitizer maps terabytes of shadow memory: it cannot run under an address-space limit.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_space_can_be_limited = false;
#else
inline constexpr bool address_space_can_be_limited = true;
#endif

// Peak resident memory of this process in bytes since the last reset_peak_memory().
inline uint64_t peak_memory() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
inline uint64_t current_memory() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
// The peak starts again from the current resident size.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tuq::test

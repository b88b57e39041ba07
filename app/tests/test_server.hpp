#pragma once
// Servers of the tests: the server configuration of the engine tests, and a local listener
// that records what reaches it.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime.hpp"
#include "tuq/json.hpp"

namespace tuq::test {

// Accepts connections on 127.0.0.1 (a free port) one after another on a thread of its own.
// `read` takes the request off each and what it returns is recorded; then `answer`, unless
// empty, is sent before the connection closes.
class RecordingListener {
 public:
  using Read = std::function<std::string(asio::ip::tcp::socket&)>;

  explicit RecordingListener(Read read, std::string answer = {})
      : read_(std::move(read)),
        answer_(std::move(answer)),
        acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(ctx_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        std::string request = read_(s);
        {
          std::lock_guard lock(mutex_);
          heads_.push_back(std::move(request));
        }
        if (!answer_.empty()) asio::write(s, asio::buffer(answer_), ec);
      }
    });
  }
  ~RecordingListener() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(ctx_);
    poke.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    thread_.join();
  }
  RecordingListener(const RecordingListener&) = delete;
  RecordingListener& operator=(const RecordingListener&) = delete;

  // What was recorded of each connection so far.
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  uint16_t port = 0;

 private:
  Read read_;
  std::string answer_;
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// The request head up to and with its blank line; what came after it in the same read is
// dropped.
inline std::string read_request_head(asio::ip::tcp::socket& s) {
  asio::streambuf buf;
  boost::system::error_code ec;
  size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
  return std::string(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
}

// A server configuration the stand-in serves: connections to 127.0.0.2 leave through "direct",
// every other one through the proxy outbound "proxy".
inline Json test_server_config(const std::string& remarks) {
  auto doc = json_parse(R"({"remarks":")" + remarks + R"(","log":{"loglevel":"warning"},
    "inbounds":[{"tag":"socks-in","listen":"0.0.0.0","port":1080,"protocol":"socks","settings":{}}],
    "outbounds":[
      {"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"203.0.113.7","port":443,
        "users":[{"id":"00000000-0000-0000-0000-000000000000","encryption":"none"}]}]}},
      {"tag":"direct","protocol":"freedom"}],
    "routing":{"domainStrategy":"AsIs","rules":[
      {"type":"field","ip":["127.0.0.2"],"outboundTag":"direct"}]}})");
  return *doc;
}

}  // namespace tuq::test

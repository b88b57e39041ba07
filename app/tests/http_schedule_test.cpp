// How a transfer thread shares itself between many transfers: which ready socket it serves
// first, and what of its own queue a response's head time leaves out. The server side is
// driven by hand so that the order in which answers become ready is the test's.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "engine_util.hpp"
#include "http.hpp"

using namespace tuq;
using namespace tuq::test;
using namespace std::chrono_literals;

namespace {

// Accepts connections on 127.0.0.1 and reads each request head; the test then writes what it
// wants to the connection of a path, when it wants.
class ManualServer {
 public:
  ManualServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { accept_all(); });
  }
  ~ManualServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (auto& [path, fd] : connections_) ::close(fd);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The connection whose request asked for `path`, once that request has arrived.
  int connection(const std::string& path) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 60s, [&] { return connections_.count(path) > 0; });
    return connections_.count(path) ? connections_.at(path) : -1;
  }

  // Writes `bytes` on the connection of `path` and returns once the client's end has taken
  // them in (they are acknowledged), so its socket is ready to read.
  void send(const std::string& path, std::string_view bytes) {
    const int fd = connection(path);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
    ASSERT_TRUE(eventually([&] {
      int unacked = -1;
      return ::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked == 0;
    })) << path;
  }

 private:
  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
      const size_t start = head.find(' ') + 1;
      const std::string path = head.substr(start, head.find(' ', start) - start);
      std::lock_guard lock(mutex_);
      connections_[path] = fd;
      arrived_.notify_all();
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, int> connections_;
};

// Every body chunk the transfers' receivers got, in the order the transfer thread handed them
// over, as "<name><n>" (the n-th chunk of that transfer).
class ChunkLog {
 public:
  // A request for /<name> whose receiver logs its chunks; the receiver of `holder` keeps the
  // transfer thread in its second chunk until release().
  HttpRequest request(const ManualServer& server, const std::string& name, bool holder = false,
                      std::chrono::milliseconds work = 0ms) {
    HttpRequest r;
    r.url = server.url("/" + name);
    auto calls = std::make_shared<int>(0);
    r.on_chunk = [this, name, holder, work, calls](std::string_view, std::optional<uint64_t>) {
      {
        std::lock_guard lock(mutex_);
        entries_.push_back(name + std::to_string(++*calls));
      }
      // Work of this transfer's own on the transfer thread, as a slow receiver would do.
      if (work.count() > 0) std::this_thread::sleep_for(work);
      if (holder && *calls == 2) {
        holding_ = true;
        released_.wait();
      }
      return true;
    };
    return r;
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  bool holding() const { return holding_; }
  void release() { release_.set_value(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
  std::atomic<bool> holding_{false};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

constexpr std::string_view chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr std::string_view first_chunk = "1\r\na\r\n";
constexpr std::string_view last_chunk = "1\r\nb\r\n0\r\n\r\n";
constexpr std::string_view whole_answer = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";

}  // namespace

TEST(TransferThread, AResponseHeadIsServedBeforeOtherTransfersReadyWork) {
  // One client, so one transfer thread for all. The thread is held in one transfer's receiver
  // while three other transfers' next chunks become ready and then a waited-for response; once
  // free, it serves that response first although it became ready last.
  ManualServer server;
  ChunkLog log;
  auto client = HttpClient::create();
  std::vector<std::future<HttpResult>> done;
  const std::vector<std::string> streams = {"hold", "s1", "s2", "s3"};
  for (const auto& name : streams) {
    done.push_back(client->async_send(log.request(server, name, name == "hold"), asio::use_future));
    server.send("/" + name, std::string(chunked_head) + std::string(first_chunk));
  }
  ASSERT_TRUE(eventually([&] { return log.entries().size() == streams.size(); }));
  done.push_back(client->async_send(log.request(server, "answer"), asio::use_future));
  server.connection("/answer");
  // Past curl's own timer of each connect (200 ms): fired while the thread is held, it would
  // have curl run those transfers itself, in its own order.
  std::this_thread::sleep_for(400ms);  // a span curl waits out, not a wait for an event

  server.send("/hold", last_chunk);
  ASSERT_TRUE(eventually([&] { return log.holding(); }));
  for (const char* name : {"/s1", "/s2", "/s3"}) server.send(name, last_chunk);
  server.send("/answer", whole_answer);
  log.release();
  for (auto& d : done) EXPECT_TRUE(std::holds_alternative<HttpResponse>(d.get()));

  const auto entries = log.entries();
  const std::vector<std::string> after_hold(std::find(entries.begin(), entries.end(), "hold2") + 1, entries.end());
  ASSERT_EQ(after_hold.size(), 4u);
  EXPECT_EQ(after_hold.front(), "answer1");
}

TEST(TransferThread, AHeadTimeLeavesOutTheWaitBehindOtherTransfersOnTheThread) {
  // Three other responses become ready before the measured one, and each costs its transfer
  // 300 ms of work on the thread. The measured response was ready all that while: its head
  // time is its own request's, not the 900 ms the thread spent on the others.
  constexpr auto work = 300ms;
  ManualServer server;
  ChunkLog log;
  auto client = HttpClient::create();
  auto hold = client->async_send(log.request(server, "hold", true), asio::use_future);
  server.send("/hold", std::string(chunked_head) + std::string(first_chunk));
  ASSERT_TRUE(eventually([&] { return log.entries().size() == 1; }));
  std::vector<std::future<HttpResult>> others;
  for (const char* name : {"w1", "w2", "w3"}) {
    others.push_back(client->async_send(log.request(server, name, false, work), asio::use_future));
    server.connection(std::string("/") + name);
  }
  auto measured = client->async_send(log.request(server, "measured"), asio::use_future);
  server.connection("/measured");

  server.send("/hold", last_chunk);
  ASSERT_TRUE(eventually([&] { return log.holding(); }));
  for (const char* name : {"/w1", "/w2", "/w3"}) server.send(name, whole_answer);
  server.send("/measured", whole_answer);
  log.release();
  EXPECT_TRUE(std::holds_alternative<HttpResponse>(hold.get()));
  for (auto& o : others) EXPECT_TRUE(std::holds_alternative<HttpResponse>(o.get()));
  const HttpResult result = measured.get();
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));

  // The measured transfer waited behind the others' work (its chunk came last) ...
  const auto entries = log.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(), "measured1");
  // ... and its head time holds the moments the thread was held before it saw the answer
  // ready, but not the others' 900 ms after.
  EXPECT_LT(std::get<HttpResponse>(result).head_time, 3 * work / 2);
}

#pragma once
// Module ping: the latency test of every server at once, through one test core with a local
// HTTP inbound per server.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core.hpp"
#include "runtime.hpp"
#include "state.hpp"

namespace tuq {

inline constexpr uint16_t ping_base_port = 24100;
inline constexpr std::chrono::milliseconds ping_core_timeout{8'000};
inline constexpr std::chrono::milliseconds probe_timeout{7'000};
inline constexpr int probe_attempts = 2;
inline constexpr int32_t latency_max_ms = 60'000;
// While results come in, the page gets at most one state event per this interval.
inline constexpr std::chrono::milliseconds ping_event_interval{75};

struct ProbeResult {
  std::string id;
  int32_t latency = -1;  // 1 to 60000 ms, or -1 when the server did not answer
  bool operator==(const ProbeResult&) const = default;
};

// "https://<host>/generate_204".
std::string check_url(std::string_view host);

// Whole milliseconds, rounded down, kept within 1 to 60000.
int32_t latency_ms(std::chrono::nanoseconds elapsed);

// Two attempts at the check URL of the build's check host through the HTTP proxy on
// 127.0.0.1:port, each with a client of its own: -1 when the first fails, else the faster success.
// The probe holds one connection at a time and none once it has returned.
Task<ProbeResult> probe_latency(std::string id, uint16_t port);

// The first port of the test core's inbounds for `count` servers: from 24100 upward, outside
// the kernel's ports for outgoing connections, which the probes and every other connection of
// the machine take while the core has yet to bind its inbounds.
Task<uint16_t> find_ping_ports(uint16_t count);

// Descriptors a test leaves to the rest of the client, and to the test core beside its inbounds.
inline constexpr uint64_t client_fd_reserve = 128;
inline constexpr uint64_t core_fd_reserve = 256;
// A probe's connection in and out of the test core, and one more: the core closes them a
// while after the client has closed its end and admitted the next probe.
inline constexpr uint64_t core_fds_per_probe = 3;

// How many of `probes` probes may hold their connection at once: each takes a descriptor in
// the client (whose limit is `client_limit`, `client_open` of them open) and
// core_fds_per_probe in the test core (whose limit is `core_limit`, and each of `inbounds`
// inbounds holds one). At least one.
size_t probes_at_once(size_t probes, size_t inbounds, uint64_t client_limit, uint64_t client_open,
                      uint64_t core_limit);

// Lets at most a given number of probes run at once; the others wait, unclocked, for one to
// end, instead of failing for want of a descriptor.
class ProbeAdmission {
 public:
  static std::shared_ptr<ProbeAdmission> create(asio::any_io_executor executor, size_t at_once);
  ProbeAdmission(asio::any_io_executor executor, size_t at_once);
  size_t at_once() const { return at_once_; }

  // probe_latency once a place is free.
  static Task<ProbeResult> probe(std::shared_ptr<ProbeAdmission> self, std::string id, uint16_t port);

 private:
  using Permits = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  const size_t at_once_;
  Permits permits_;
};

// The state events of a latency test: a result stored after a quiet interval goes out at
// once, later ones are gathered into one event when the interval has passed. After finish()
// returns no event goes out any more; the caller sends the final state itself.
class StateEventPacer : public std::enable_shared_from_this<StateEventPacer> {
 public:
  static std::shared_ptr<StateEventPacer> create(AppHandle app,
                                                 std::chrono::milliseconds interval = ping_event_interval);
  void changed();
  void finish();

  StateEventPacer(AppHandle app, std::chrono::milliseconds interval);

 private:
  void emit_locked();

  const AppHandle app_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point last_{};
  bool dirty_ = false;
  bool armed_ = false;
  bool finished_ = false;
};

// The page's command: null on success, else the error that stopped the test. A call while a
// test runs returns success at once.
Task<CoreResult> ping_all(const AppHandle& app);

}  // namespace tuq

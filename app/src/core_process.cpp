// Local ports and the Xray core process.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "core.hpp"
#include "tuq/text.hpp"

namespace tuq {

namespace fs = std::filesystem;

namespace {

// Counts starting points, including jumps past the avoided range, not single ports probed.
constexpr int port_search_attempts = 200;
// Ports below this need privileges and are never ours; a run that would pass 65535 goes on
// from here instead of wrapping round to port 0.
constexpr uint32_t lowest_search_port = 1024;

bool can_bind(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket that cannot be made counts as a taken port, so the search above this ends in its
  // fallback rather than an error.
  if (fd < 0) return false;
  // Xray binds with address reuse as well, so a port held only by TIME_WAIT connections is free.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string error_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

std::optional<PortRange> parse_port_range(std::string_view text) {
  // Consumes one number from the front of `text`, which it shares with the code below. On failure
  // `out` stays empty and the digits stay in place.
  auto number = [&](std::optional<uint32_t>& out) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Checked at 32 bits, so 70000 is refused here instead of being cut to 16 bits later.
    if (ec != std::errc() || n > 65535) return;
    out = n;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
  };
  std::optional<uint32_t> first, last;
  number(first);
  number(last);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
  // Leftover text and reversed bounds are refused. The latter matters because
  // find_free_ports_outside reads first > last as "avoid nothing".
  if (!first || !last || *first > *last || !text.empty()) return std::nullopt;
  return PortRange{static_cast<uint16_t>(*first), static_cast<uint16_t>(*last)};
}

PortRange ephemeral_ports() {
  const auto text = read_file_text("/proc/sys/net/ipv4/ip_local_port_range");
  return (text ? parse_port_range(*text) : std::nullopt).value_or(PortRange{32768, 60999});
}

Task<uint16_t> find_free_ports(uint16_t base, uint16_t count) {
  // The reversed range 1 to 0 is empty, which switches the avoiding off.
  co_return co_await find_free_ports_outside(base, count, PortRange{1, 0});
}

Task<uint16_t> find_free_ports_outside(uint16_t base, uint16_t count, PortRange avoid) {
  // An empty run has no last port, and the sums with `count - 1` below presume at least one.
  if (count == 0) co_return base;
  const bool avoiding = avoid.first <= avoid.last;
  // Whether a run of `count` fits outside the range at all.
  const bool fits = !avoiding || (avoid.first > lowest_search_port && avoid.first - lowest_search_port >= count) ||
                    65535u - avoid.last >= count;
  // When no run fits on either side of the range, avoiding it would use up every attempt, so the
  // range is ignored. For 32768 to 60999 and a run of 3, both sides have room.
  const bool skip = avoiding && fits;
  // Wider than a port, so that sums past 65535 can be seen instead of wrapping.
  uint32_t start = base;
  for (int attempt = 0; attempt < port_search_attempts; ++attempt) {
    // From 65534 a run of 3 would end at 65536, so the search goes on from 1024.
    if (start + count - 1 > 65535) start = lowest_search_port;
    // True when run and range share a port. A run of 3 from 32767 ends at 32769 and touches a
    // range of 32768 to 60999, so the next start is 61000.
    if (skip && start <= avoid.last && start + count - 1 >= avoid.first) {
      // For a range ending at 65535 this gives 65536, which the check at the top of the next round
      // turns into 1024.
      start = uint32_t{avoid.last} + 1;
      continue;
    }
    bool all = true;
    for (uint32_t k = 0; k < count; ++k) {
      if (!can_bind(static_cast<uint16_t>(start + k))) {
        // Every run holding the taken port would fail, so the search resumes right behind it: with
        // a start of 10808 and 10809 taken, k is 1 and the next start is 10810.
        start += k + 1;
        all = false;
        break;
      }
    }
    if (all) co_return static_cast<uint16_t>(start);
  }
  co_return base;
}

std::variant<ChildProcess, std::string> spawn_xray(const AppState& state, const fs::path& config,
                                                   std::string_view log_name) {
  const fs::path exe = core_exe_path(state, "xray");
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link whose target is gone does not
  // count as missing here.
  if (fs::symlink_status(exe, ec).type() == fs::file_type::not_found) return std::string("core_missing");

  const fs::path run = run_dir(state);
  const fs::path log = run / log_name;
  // Only a log of our own is kept as the previous one; anything else there is cleared on open.
  if (fs::symlink_status(log, ec).type() == fs::file_type::regular && fs::file_size(log, ec) > 0 && !ec) {
    fs::path prev = log;
    // Turns "xray.log" into "xray.prev.log"; the rename then replaces an older previous log.
    prev.replace_extension("prev.log");
    ::rename(log.c_str(), prev.c_str());
  }
  int log_fd = open_private_file(log, PrivateOpen::Replace);
  // errno is read straight away, before another call can change it.
  if (log_fd < 0) return error_text(errno);

  ChildSpec spec;
  spec.exe = exe;
  spec.args = {"run", "-c", config.string()};
  spec.env = {{"XRAY_LOCATION_ASSET", state.cores_dir.string()}};
  spec.stdout_fd = log_fd;
  spec.stderr_fd = log_fd;  // one open file for both, so their lines never overwrite each other
  // The descriptor is needed only until the child has been started, so it is closed on both
  // outcomes before the result is looked at.
  auto started = ChildProcess::spawn(spec);
  ::close(log_fd);
  if (auto* err = std::get_if<std::error_code>(&started)) return "core_start: " + err->message();

  ChildProcess core = std::move(std::get<ChildProcess>(started));
  // Cores started with another log name leave the recorded process number alone.
  if (log_name == "xray.log") write_xray_pid(run, core);
  return core;
}

std::chrono::milliseconds core_port_poll_step(int attempt) {
  constexpr std::chrono::milliseconds first{2};
  // Shifting by a negative count is undefined, so such an attempt counts as the first.
  if (attempt < 0) attempt = 0;
  if (attempt >= 6) return core_port_poll;  // 2 << 6 passes the step
  // The pauses run 2, 4, 8, 16, 32 and 64 ms, and from attempt 6 on 120 ms.
  return std::min(core_port_poll, first * (1 << attempt));
}

Task<CoreResult> wait_core_port(uint16_t port, ChildProcess& core, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto executor = co_await asio::this_coro::executor;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  for (int attempt = 0;; ++attempt) {
    // Each attempt gets its own socket, since one whose connect failed is not reused.
    asio::ip::tcp::socket socket(executor);
    boost::system::error_code ec;
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // The connection was only a probe; accepting it is all that the core has to show.
      socket.close(ec);
      co_return std::nullopt;
    }
    // Asked after each failed attempt, so a core that dies early is reported at once instead of as
    // a timeout. The code is -1 when none is known.
    if (core.exited()) co_return "core_exited:" + std::to_string(core.exit_code().value_or(-1));
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline) co_return std::string("core_timeout");
    // The last pause ends at the limit, so one more attempt is made right there.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    // With 3.2 ms left and a step of 120 ms, the pause is 5 ms: rounded up to 4, plus 1. The next
    // attempt then falls past the deadline and is the last.
    co_await sleep_for(std::min(core_port_poll_step(attempt), left));
  }
}

Task<> kill_core_process(std::optional<ChildProcess>& slot) {
  if (!slot) co_return;
  // Moved out and the slot emptied before the wait, so code running meanwhile finds no core there.
  // The reset is needed because a moved-from optional still counts as filled.
  ChildProcess core = std::move(*slot);
  slot.reset();
  co_await core.kill_and_wait();
}

void write_xray_pid(const fs::path& run, const ChildProcess& core) {
  // Once the process has been reaped, the system may give its number to another one, so it is not
  // recorded.
  if (core.reaped()) return;
  int fd = open_private_file(run / "xray.pid", PrivateOpen::Replace);
  // The file is a help for the next start only, so failing to create it does not stop the core.
  if (fd < 0) return;
  const std::string text = std::to_string(core.pid());
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void clean_xray_pid(const fs::path& run) {
  const fs::path path = run / "xray.pid";
  const auto read = read_file_text(path);
  if (!read) return;
  const std::string& text = *read;
  if (!is_valid_utf8(text)) return;
  std::string_view rest = trim(text);
  // An optional sign, then digits only, within the signed 32-bit range.
  std::string_view digits = rest;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return;
  // from_chars accepts a minus sign but not a plus, so the plus is taken off first.
  if (rest.front() == '+') rest.remove_prefix(1);
  int32_t value = 0;
  auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // A number outside the 32-bit range, such as 2147483648, leaves the file in place.
  if (err != std::errc() || end != rest.data() + rest.size()) return;
  std::error_code ec;
  // The error code overload keeps a failed deletion from throwing during start-up.
  fs::remove(path, ec);
}

}  // namespace tuq

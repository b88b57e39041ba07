// fake-xray: a stand-in for the Xray core in tests. It is started like Xray ("run -c <file>",
// XRAY_LOCATION_ASSET in the environment), reads the configuration the client wrote, exits with
// 23 and "Failed to start: ..." on standard error for one it cannot use (255 when a port cannot
// be bound), and then listens on 127.0.0.1 at every local inbound: "mixed"/"socks" serve SOCKS5
// and HTTP proxy clients, "http" serves HTTP proxy clients (CONNECT and absolute-URI requests),
// "dokodemo-door" forwards to its fixed destination. Connections are routed by the routing rules
// and then sent straight to their destination: a test double carries no tunnel protocol, so
// every outbound other than "blackhole", "dns" and "loopback" dials the destination itself.
// Bytes are counted per outbound and inbound tag and served at "/debug/vars" on the metrics
// listener, in the document shape of Xray's expvar endpoint.
//
// What it does not do: listen anywhere but 127.0.0.1 (an inbound or metrics listener asking
// for another address is refused), UDP (a SOCKS5 UDP ASSOCIATE is answered "command not
// supported"), SOCKS4, sniffing, DNS settings (the system resolver is used), geoip/geosite data
// other than "geoip:private" (the data files must exist in the asset folder, as for Xray, but
// entries other than "private" never match).
//
// Environment knobs for tests:
//   FAKE_XRAY_EXIT_CODE=<n>         print a message on standard error and exit with n at once,
//                                   before the configuration is read
//   FAKE_XRAY_LISTEN_DELAY_MS=<n>   read and check the configuration, then wait n ms before
//                                   opening any listener
//   FAKE_XRAY_DIE_AFTER_MS=<n>      exit n ms after the listeners are open ...
//   FAKE_XRAY_DIE_CODE=<n>          ... with this exit code (default 1)
//   FAKE_XRAY_METRICS=<mode>        "off": no metrics listener; "bad": answer a body that is not
//                                   JSON; "hang": accept and never answer; default: normal
//   FAKE_XRAY_KNOBS_FOR=<name>      the knobs above apply only when the configuration file's
//                                   name is <name> (e.g. "ping.json"), so one environment can
//                                   break the latency-test core but not the connection core
//   FAKE_XRAY_RECORD=<file>         append one compact JSON line per start to <file>:
//                                   {"pid","argv","config","cwd","asset","stdin_null"}
//                                   (asset is XRAY_LOCATION_ASSET or null); always applies
//   FAKE_XRAY_REDIRECT=<from>=<to>[,<from>=<to>...]
//                                   dial <to> whenever a routed connection names <from>
//                                   (both "host:port", IPv6 in brackets), e.g.
//                                   "check.example.invalid:443=127.0.0.1:8443" so a latency
//                                   probe reaches a local server; routing and the access log
//                                   still see <from>; always applies. A <from> written
//                                   "<outbound tag>@host:port" applies only to connections
//                                   that leave through that outbound (and wins over a plain
//                                   entry), so each server of a latency test can reach a
//                                   local server of its own
//
// Standard output also gets "fake-xray: listening <ms> ms after start" once the listeners are
// open, for benchmarks that leave the stand-in's own start-up out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <atomic>
#include <thread>

#include "tuq/base64.hpp"
#include "tuq/json.hpp"
#include "tuq/process_limits.hpp"
#include "tuq/text.hpp"
#include "xray_config.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace tuq;
using namespace tuq::fakexray;

namespace {

// main loads everything into one App, opens the listeners, spawns an accept coroutine for each and
// then runs the io_context on its own thread. An accepted proxy connection becomes a detached
// coroutine that works out the wanted Destination, from the client's request or the inbound's
// fixed address, and hands it to dispatch, which routes, dials and relays. The coroutines share
// App by reference without locks, which works because a single thread calls run(). The pumps add
// to the traffic maps and the metrics coroutine reads them. Configuration and redirects must be
// complete before the first spawn, as connections keep references into them.
constexpr const char* version_line = "Xray 0.0.0 (fake-xray test double) Custom (linux)";
constexpr auto as_tuple_aw = asio::as_tuple(use_awaitable);

// Unset, empty and malformed values all give nullopt: "12ms" stops the parser at 'm', so it counts
// as not set rather than as 12. Negative numbers pass through, and callers that need a lower bound
// apply it themselves.
std::optional<long long> env_int(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0') return std::nullopt;
  return n;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Goes on after a short write with the text that is left; an error drops the rest silently.
// Writing straight to the descriptor leaves nothing in a stdio buffer, so a following _Exit loses
// no output.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void fail_start(int code, const std::string& message) {
  write_all(2, "Failed to start: " + message + "\n");
  std::_Exit(code);
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The remainder after whole seconds is the fraction printed after the dot, padded to six digits:
  // 42 microseconds past the second become ".000042".
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()) %
                std::chrono::seconds(1);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%06lld", buf, static_cast<long long>(micros.count()));
  return out;
}

struct Logger {
  int level = 2;  // debug 0, info 1, warning 2, error 3, none 4
  int error_fd = 1;
  int access_fd = 1;  // -1: off

  void open(const LogSettings& s) {
    static const std::map<std::string, int> levels = {
        {"debug", 0}, {"info", 1}, {"warning", 2}, {"error", 3}, {"none", 4}};
    // at() throws for a name outside the table, so s.level has to be one of these five when this
    // runs.
    level = levels.at(s.level);
    auto open_file = [](const std::string& path) {
      // O_APPEND puts each write at the current end of the file, so the access and error logs can
      // name the same file through two descriptors without overwriting each other.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) fail_start(23, "main: failed to open log file: " + path);
      return fd;
    };
    // An empty path keeps the default, standard output; "none" turns access lines off through the
    // -1 that access() tests.
    if (s.access == "none")
      access_fd = -1;
    else if (!s.access.empty())
      access_fd = open_file(s.access);
    // Here "none" and an empty path both leave the descriptor on standard output; the level "none"
    // is what silences these messages.
    if (!s.error.empty() && s.error != "none") error_fd = open_file(s.error);
  }
  // `at` uses the scale of `level`. With the default 2 a message at 1 is dropped, so dispatch's
  // failed connection lines appear only at "info" or "debug".
  void write(int at, const char* name, const std::string& text) const {
    if (at < level) return;
    write_all(error_fd, timestamp() + " [" + name + "] " + text + "\n");
  }
  void access(const std::string& text) const {
    if (access_fd >= 0) write_all(access_fd, timestamp() + " " + text + "\n");
  }
};

// Counted from every relay thread at once; the maps get all their keys before the threads start.
struct Traffic {
  std::atomic<uint64_t> up{0};
  std::atomic<uint64_t> down{0};
};

struct App {
  asio::io_context io;
  Config cfg;
  std::vector<std::string> argv;
  // Both maps are keyed by tag and filled by dispatch once a destination has been reached, so a
  // tag without an entry has carried nothing yet.
  std::map<std::string, Traffic> out_traffic;
  std::map<std::string, Traffic> in_traffic;
  Logger log;
  std::string metrics_mode;
  std::map<std::string, Destination> redirects;  // by redirect_key()
  // Set by the signal handler or the die timer just before io.stop(), and read by main after run()
  // returns.
  int exit_code = 0;
};

// --- small socket helpers -------------------------------------------------------------------

struct Conn {
  App& app;
  // Refers to an element of App's cfg.inbounds, so that vector must not change while connections
  // live.
  const Inbound& in;
  tcp::socket client;
  std::string peer;
  std::string buf;
  // Index of the first byte in buf not yet consumed by take(). The SOCKS code moves it forward;
  // serve_http works on buf from the beginning and leaves it at 0.
  size_t pos = 0;
};

// Appends whatever one read delivers, at most 16384 bytes. End of stream and errors arrive as
// exceptions, which is how the reading loops in the callers end when the client leaves.
awaitable<void> read_more(tcp::socket& s, std::string& buf) {
  char tmp[16384];
  size_t n = co_await s.async_read_some(asio::buffer(tmp), use_awaitable);
  buf.append(tmp, n);
}

// Returns once at least n unread bytes are buffered; more may be there and stay for later. take()
// does no bounds check, so each take() must be covered by an earlier need().
awaitable<void> need(Conn& c, size_t n) {
  while (c.buf.size() - c.pos < n) co_await read_more(c.client, c.buf);
}

// The cast matters where char is signed: a length byte of 0xFF would otherwise become a huge
// size_t instead of 255.
uint8_t take(Conn& c) { return static_cast<uint8_t>(c.buf[c.pos++]); }

// The view has to stay valid until the write completes. Callers may pass a temporary string, since
// it lives to the end of their co_await expression.
awaitable<void> send(tcp::socket& s, std::string_view data) {
  co_await asio::async_write(s, asio::buffer(data.data(), data.size()), use_awaitable);
}

std::string host_port(const Destination& d) {
  // A colon inside the host can only mean an IPv6 literal here, which needs brackets to keep its
  // own colons apart from the port: "::1" and 443 give "[::1]:443".
  bool v6 = d.host.find(':') != std::string::npos;
  return (v6 ? "[" + d.host + "]" : d.host) + ":" + std::to_string(d.port);
}

// Host names compare without regard to case, so entries are stored and looked up in lower case.
// The destination itself keeps its spelling for the log.
std::string redirect_key(const Destination& d) {
  return host_port(Destination{ascii_lower(d.host), d.port});
}

// --- routing and forwarding -----------------------------------------------------------------

awaitable<std::optional<IpNet>> resolve_first(App& app, const std::string& host) {
  tcp::resolver res(app.io);
  // Only an address is wanted, so the service is a dummy "0", and the first result stands for the
  // host. A failed lookup gives nullopt, and routing goes on without an address.
  auto [ec, results] = co_await res.async_resolve(host, "0", as_tuple_aw);
  if (ec || results.empty()) co_return std::nullopt;
  co_return parse_ip(results.begin()->endpoint().address().to_string());
}

awaitable<RouteResult> route_async(App& app, const std::string& tag, const Destination& d) {
  const Config& cfg = app.cfg;
  // A lookup can change the outcome only if the host is a name and some rule tests addresses;
  // otherwise DNS is left alone.
  bool domain = !parse_ip(d.host) && has_ip_rules(cfg);
  std::optional<IpNet> resolved;
  if (domain && cfg.strategy == DomainStrategy::IPOnDemand)
    resolved = co_await resolve_first(app, d.host);
  RouteResult r = route(cfg, tag, d, resolved);
  // The second pass runs only when the name alone matched no rule, and its result replaces the
  // first one entirely. With IPOnDemand the address was already known in the first pass.
  if (!r.matched && domain && cfg.strategy == DomainStrategy::IPIfNonMatch) {
    resolved = co_await resolve_first(app, d.host);
    r = route(cfg, tag, d, resolved);
  }
  co_return r;
}

// Tries the resolved addresses in turn until one connects. Failure comes back as a code rather
// than an exception, because dispatch still has to tell the client what went wrong.
awaitable<boost::system::error_code> dial(App& app, tcp::socket& s, const Destination& d) {
  tcp::resolver res(app.io);
  auto [ec, results] = co_await res.async_resolve(d.host, std::to_string(d.port), as_tuple_aw);
  if (ec) co_return ec;
  auto [ec2, ep] = co_await asio::async_connect(s, results, as_tuple_aw);
  if (!ec2) {
    boost::system::error_code ignore;
    s.set_option(tcp::no_delay(true), ignore);
  }
  co_return ec2;
}

awaitable<void> pump(tcp::socket& from, tcp::socket& to, std::atomic<uint64_t>& count_a,
                     std::atomic<uint64_t>& count_b) {
  char buf[32768];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), as_tuple_aw);
    if (ec) {
      boost::system::error_code ignore;
      if (ec == asio::error::eof) {
        to.shutdown(tcp::socket::shutdown_send, ignore);
      } else {
        from.close(ignore);
        to.close(ignore);
      }
      co_return;
    }
    auto [ec2, m] = co_await asio::async_write(to, asio::buffer(buf, n), as_tuple_aw);
    if (ec2) {
      boost::system::error_code ignore;
      from.close(ignore);
      to.close(ignore);
      co_return;
    }
    count_a += m;
    count_b += m;
  }
}

// How the client asked, which decides the replies dispatch owes it: Socks and HttpConnect get one
// for success and failure, HttpPlain only for failure, and Forward none, since its client knows of
// no proxy.
enum class Front { Socks, HttpConnect, HttpPlain, Forward };

constexpr std::string_view blackhole_403 =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nCache-Control: max-age=3600, public\r\n"
    "Content-Length: 0\r\n\r\n";

std::string socks_reply(uint8_t code) {
  // The lengths are given explicitly because the text contains NUL bytes, at which a plain literal
  // would end. The ten bytes are version, code, reserved, address type 1 (IPv4), a zero address
  // and a zero port.
  return std::string("\x05", 1) + char(code) + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
}

std::string http_status(std::string_view status) {
  return "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// Routes a request and carries it to its destination. `upload` is sent to the destination
// before the relay starts (a rewritten HTTP request, or bytes the client sent early).
awaitable<void> dispatch(Conn& c, Destination dest, Front front, std::string upload) {
  App& app = c.app;
  RouteResult r = co_await route_async(app, c.in.tag, dest);
  const Outbound& out = app.cfg.outbounds[r.outbound];
  app.log.access("from " + c.peer + " accepted tcp:" + host_port(dest) + " [" + c.in.tag + " -> " +
                 out.tag + "]");
  if (out.kind != OutboundKind::Direct) {
    // Like Xray: the inbound has already said yes before the blackhole drops the connection.
    if (front == Front::Socks) co_await send(c.client, socks_reply(0));
    if (front == Front::HttpConnect)
      co_await send(c.client, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (out.http_response) co_await send(c.client, blackhole_403);
    co_return;
  }
  tcp::socket remote(app.io);
  Destination target = dest;
  if (auto it = app.redirects.find(out.tag + "@" + redirect_key(dest)); it != app.redirects.end())
    target = it->second;
  else if (auto plain = app.redirects.find(redirect_key(dest)); plain != app.redirects.end())
    target = plain->second;
  boost::system::error_code ec = co_await dial(app, remote, target);
  if (ec) {
    app.log.write(1, "Info",
                  "proxy/freedom: failed to open connection to tcp:" + host_port(dest) + " > " +
                      ec.message());
    if (front == Front::Socks) {
      uint8_t code =
          ec == asio::error::connection_refused                                              ? 5
          : ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ? 4
                                                                                             : 1;
      co_await send(c.client, socks_reply(code));
    } else if (front != Front::Forward) {
      co_await send(c.client, http_status("502 Bad Gateway"));
    }
    co_return;
  }
  if (front == Front::Socks) co_await send(c.client, socks_reply(0));
  if (front == Front::HttpConnect)
    co_await send(c.client, "HTTP/1.1 200 Connection established\r\n\r\n");
  Traffic& ot = app.out_traffic.at(out.tag);
  Traffic& it = app.in_traffic.at(c.in.tag);
  if (!upload.empty()) {
    auto [wec, n] = co_await asio::async_write(remote, asio::buffer(upload), as_tuple_aw);
    if (wec) co_return;
    ot.up += n;
    it.up += n;
  }
  co_await (pump(c.client, remote, ot.up, it.up) && pump(remote, c.client, ot.down, it.down));
}

// --- SOCKS5 ---------------------------------------------------------------------------------

awaitable<void> serve_socks(Conn& c) {
  // The greeting is a version, a count and that many method bytes: 05 02 00 02 offers "no
  // authentication" and "user name and password".
  co_await need(c, 2);
  take(c);  // version 5, checked by the caller
  size_t count = take(c);
  co_await need(c, count);
  bool want_password = !c.in.accounts.empty();
  uint8_t want = want_password ? 0x02 : 0x00;
  bool offered = false;
  // The loop runs on after a match on purpose, since take() also moves past the remaining method
  // bytes. Stopping early would leave them to be read as the next message.
  for (size_t i = 0; i < count; ++i)
    if (take(c) == want) offered = true;
  if (!offered) {
    // 0xFF tells the client that none of its methods is acceptable. An inbound with accounts
    // insists on the password method, and one without insists on 0x00.
    co_await send(c.client, std::string("\x05\xFF", 2));
    co_return;
  }
  co_await send(c.client, std::string("\x05", 1) + char(want));
  if (want_password) {
    co_await need(c, 2);
    take(c);
    size_t ulen = take(c);
    // One byte more than the name, to cover the password length that follows it: for "bob" ulen is
    // 3 and 4 bytes are needed.
    co_await need(c, ulen + 1);
    std::string user = c.buf.substr(c.pos, ulen);
    c.pos += ulen;
    size_t plen = take(c);
    co_await need(c, plen);
    std::string pass = c.buf.substr(c.pos, plen);
    c.pos += plen;
    bool ok = false;
    for (const auto& a : c.in.accounts) ok = ok || (a.user == user && a.pass == pass);
    // The status goes out before the check below, so a rejected client reads a refusal (1) instead
    // of just losing the connection.
    co_await send(c.client, std::string("\x01", 1) + char(ok ? 0 : 1));
    if (!ok) co_return;
  }
  co_await need(c, 4);
  take(c);
  uint8_t cmd = take(c);
  take(c);
  uint8_t atyp = take(c);
  Destination dest;
  // Type 1 is a 4-byte IPv4 address, 4 a 16-byte IPv6 address, and 3 a name preceded by its
  // length. Addresses become text, so routing sees the same form as from an HTTP client.
  if (atyp == 1 || atyp == 4) {
    size_t len = atyp == 1 ? 4 : 16;
    co_await need(c, len);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(atyp == 1 ? AF_INET : AF_INET6, c.buf.data() + c.pos, text, sizeof text);
    dest.host = text;
    c.pos += len;
  } else if (atyp == 3) {
    co_await need(c, 1);
    size_t len = take(c);
    co_await need(c, len);
    dest.host = c.buf.substr(c.pos, len);
    c.pos += len;
  } else {
    // With an unknown address type the length of the address is unknown too, so the request cannot
    // be read further; 8 means "address type not supported".
    co_await send(c.client, socks_reply(8));
    co_return;
  }
  co_await need(c, 2);
  // The port comes high byte first: 01 BB gives 256, then 256 | 187 = 443. Two statements fix the
  // order of the take() calls, which a single expression would leave open.
  dest.port = static_cast<uint16_t>(take(c) << 8);
  dest.port = static_cast<uint16_t>(dest.port | take(c));
  if (cmd != 1) {
    co_await send(c.client, socks_reply(7));
    co_return;
  }
  // Whatever lies behind the request is data the client sent without waiting for the reply; it
  // goes along as the upload so that it is not lost.
  co_await dispatch(c, dest, Front::Socks, c.buf.substr(c.pos));
}

// --- HTTP proxy -----------------------------------------------------------------------------

std::optional<Destination> parse_authority(std::string_view a, uint16_t default_port) {
  Destination d;
  std::string_view port_text;
  // A bracketed IPv6 address loses its brackets: "[::1]:443" gives host "::1" and port text "443".
  // After the bracket only a colon or the end is accepted.
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == a.npos) return std::nullopt;
    d.host = std::string(a.substr(1, close - 1));
    auto rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    auto colon = a.rfind(':');
    d.host = std::string(a.substr(0, colon));
    if (colon != a.npos) port_text = a.substr(colon + 1);
  }
  // Refuses an empty host and leftovers of a URL, such as the user part in "user@host".
  if (d.host.empty() || d.host.find_first_of("@/ ") != std::string::npos) return std::nullopt;
  d.port = default_port;
  // A default of 0 makes the port mandatory: "example.com" gives port 80 when 80 is the default,
  // but nullopt when it is 0.
  if (!port_text.empty() || (default_port == 0)) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
    // The number must use up the whole text and lie in 1 to 65535, so "80x", "0" and "70000" are
    // all refused.
    if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() ||
        v == 0 || v > 65535)
      return std::nullopt;
    d.port = static_cast<uint16_t>(v);
  }
  return d;
}

bool authorized(const Inbound& in, const std::vector<std::pair<std::string, std::string>>& hdr) {
  // An inbound without accounts is open to everyone. Otherwise the first Proxy-Authorization
  // header decides alone, and later ones are not looked at.
  if (in.accounts.empty()) return true;
  for (const auto& [name, value] : hdr) {
    if (!iequals_ascii(name, "Proxy-Authorization")) continue;
    std::string_view v = trim(value);
    if (!starts_with_ascii_ci(v, "basic ")) return false;
    auto decoded = b64_decode(trim(v.substr(6)), B64Alphabet::Standard);
    if (!decoded) return false;
    // Comparing the joined "user:pass" avoids splitting the decoded text, so a password may
    // contain colons itself.
    for (const auto& a : in.accounts)
      if (*decoded == a.user + ":" + a.pass) return true;
    return false;
  }
  return false;
}

awaitable<void> serve_http(Conn& c) {
  size_t end;
  while ((end = c.buf.find("\r\n\r\n")) == std::string::npos) {
    // The limit is tested only while the blank line is still missing, and before each read, so the
    // buffer can exceed it by at most one read.
    if (c.buf.size() > 65536) {
      co_await send(c.client, http_status("431 Request Header Fields Too Large"));
      // Read what the client still sends, so closing does not reset the answer away.
      boost::system::error_code ignore;
      c.client.shutdown(tcp::socket::shutdown_send, ignore);
      // Draining stops after 1 MiB, so a client that never stops sending cannot hold this
      // coroutine forever.
      for (size_t drained = 0; drained < (1u << 20);) {
        c.buf.clear();
        co_await read_more(c.client, c.buf);  // ends with an exception at EOF
        drained += c.buf.size();
      }
      co_return;
    }
    co_await read_more(c.client, c.buf);
  }
  std::string head = c.buf.substr(0, end);
  // Bytes behind the blank line are the start of a request body or, after CONNECT, early tunnel
  // data; both travel on as part of the upload.
  std::string rest = c.buf.substr(end + 4);
  auto lines = split_lines(head);
  if (lines.empty()) co_return;
  std::string_view request_line = lines[0];
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  // The target lies between the first and the last space. "GET /" has only one space, so both
  // searches find the same position and the request is refused.
  if (sp1 == request_line.npos || sp2 == sp1) {
    co_await send(c.client, http_status("400 Bad Request"));
    co_return;
  }
  std::string method(request_line.substr(0, sp1));
  std::string target(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string version(request_line.substr(sp2 + 1));
  if (version.rfind("HTTP/1.", 0) != 0) {
    co_await send(c.client, http_status("400 Bad Request"));
    co_return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    // A line without a colon is skipped. Only the first colon splits, so "Host: a.test:80" keeps
    // "a.test:80" as its value.
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(lines[i].substr(0, colon)),
                         std::string(trim(lines[i].substr(colon + 1))));
  }
  // Credentials are checked before the target is parsed, so a client without them gets 407 even if
  // its target is malformed.
  if (!authorized(c.in, headers)) {
    co_await send(c.client,
                  "HTTP/1.1 407 Proxy Authentication Required\r\n"
                  "Proxy-Authenticate: Basic realm=\"proxy\"\r\nConnection: close\r\n"
                  "Content-Length: 0\r\n\r\n");
    co_return;
  }
  if (method == "CONNECT") {
    // CONNECT has no default port, hence the 0: a target without one is answered with 400.
    auto dest = parse_authority(target, 0);
    if (!dest) {
      co_await send(c.client, http_status("400 Bad Request"));
      co_return;
    }
    co_await dispatch(c, *dest, Front::HttpConnect, rest);
    co_return;
  }
  if (!starts_with_ascii_ci(target, "http://")) {
    co_await send(c.client, http_status("400 Bad Request"));
    co_return;
  }
  std::string_view after = std::string_view(target).substr(7);
  auto path_at = after.find_first_of("/?");
  auto dest = parse_authority(after.substr(0, path_at), 80);
  if (!dest) {
    co_await send(c.client, http_status("400 Bad Request"));
    co_return;
  }
  std::string path = path_at == std::string_view::npos ? "/" : std::string(after.substr(path_at));
  if (path.front() == '?') path.insert(0, "/");
  // One request per connection: the client's next request may name another host.
  std::string forwarded = method + " " + path + " " + version + "\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    // These headers concern only the hop between client and proxy. Passing them on would hand the
    // proxy password to the destination and could contradict the "Connection: close" added below.
    if (iequals_ascii(name, "Proxy-Connection") || iequals_ascii(name, "Proxy-Authorization") ||
        iequals_ascii(name, "Connection") || iequals_ascii(name, "Keep-Alive"))
      continue;
    has_host = has_host || iequals_ascii(name, "Host");
    forwarded += name + ": " + value + "\r\n";
  }
  // HTTP/1.1 servers require a Host header, so a missing one is rebuilt from the authority in the
  // URI, including its port.
  if (!has_host) forwarded += "Host: " + std::string(after.substr(0, path_at)) + "\r\n";
  forwarded += "Connection: close\r\n\r\n" + rest;
  co_await dispatch(c, *dest, Front::HttpPlain, std::move(forwarded));
}

awaitable<void> serve_connection(App& app, const Inbound& in, tcp::socket sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  std::string peer = ec ? "?" : ep.address().to_string() + ":" + std::to_string(ep.port());
  // Relayed TLS records are small; Nagle would hold each one for the peer's delayed ACK.
  sock.set_option(tcp::no_delay(true), ec);
  Conn c{app, in, std::move(sock), std::move(peer), {}, 0};
  try {
    // No byte is awaited from the client here, so protocols in which the server speaks first work
    // through a forward inbound as well.
    if (in.kind == InboundKind::Forward) {
      // A named value: GCC 12 destroys a braced temporary coroutine argument twice.
      Destination fixed{in.forward_host, in.forward_port};
      co_await dispatch(c, fixed, Front::Forward, std::string());
      co_return;
    }
    co_await need(c, 1);
    // Only looks at the byte and leaves pos alone, because serve_socks takes the version itself
    // and serve_http needs the request from its first character.
    uint8_t first = static_cast<uint8_t>(c.buf[0]);
    if (in.kind == InboundKind::Mixed && first == 0x05)
      co_await serve_socks(c);
    else if (first == 0x04)
      co_return;  // SOCKS4 is not served
    else
      co_await serve_http(c);
  } catch (const std::exception&) {
    // The client went away mid-handshake.
  }
}

// --- metrics --------------------------------------------------------------------------------

std::string metrics_document(const App& app) {
  nlohmann::json doc = nlohmann::json::object();  // sorted keys, as Go's encoder writes them
  doc["cmdline"] = app.argv;
  const StatsSwitches& s = app.cfg.stats;
  if (s.enabled) {
    nlohmann::json out = nlohmann::json::object(), in = nlohmann::json::object();
    auto entry = [](const Traffic* t, bool up, bool down) {
      return nlohmann::json{{"downlink", down && t ? t->down.load() : 0},
                            {"uplink", up && t ? t->up.load() : 0}};
    };
    if (s.outbound_up || s.outbound_down)
      for (const auto& o : app.cfg.outbounds) {
        if (o.tag.empty()) continue;
        auto it = app.out_traffic.find(o.tag);
        out[o.tag] = entry(it == app.out_traffic.end() ? nullptr : &it->second, s.outbound_up,
                           s.outbound_down);
      }
    if (s.inbound_up || s.inbound_down)
      for (const auto& i : app.cfg.inbounds) {
        if (i.tag.empty()) continue;
        auto it = app.in_traffic.find(i.tag);
        in[i.tag] =
            entry(it == app.in_traffic.end() ? nullptr : &it->second, s.inbound_up, s.inbound_down);
      }
    doc["stats"] = {{"inbound", in}, {"outbound", out}, {"user", nlohmann::json::object()}};
  }
  return doc.dump();
}

awaitable<void> serve_metrics(App& app, tcp::socket sock) {
  std::string buf;
  try {
    while (buf.find("\r\n\r\n") == std::string::npos) {
      // An oversized request head is dropped without an answer; returning closes the socket.
      if (buf.size() > 16384) co_return;
      co_await read_more(sock, buf);
    }
    if (app.metrics_mode == "hang") {
      for (;;) co_await read_more(sock, buf);  // until the client gives up
    }
    auto line_end = buf.find("\r\n");
    // This view and those cut from it point into buf, so nothing may be appended to buf from here
    // on.
    std::string_view line(buf.data(), line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 == line.npos ? line.npos : sp1 + 1);
    std::string_view method = line.substr(0, sp1);
    // For "GET /debug/vars HTTP/1.1" the spaces are at 3 and 15, so the path has 15 - 3 - 1 = 11
    // characters. Without a second space the length wraps to a very large value and substr takes
    // the rest of the line.
    std::string_view path =
        sp1 == line.npos ? std::string_view() : line.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    std::string status = "200 OK", type = "application/json; charset=utf-8", body;
    if (method != "GET" && method != "HEAD") {
      status = "405 Method Not Allowed";
      type = "text/plain; charset=utf-8";
      body = "Method Not Allowed\n";
    } else if (path != "/debug/vars") {
      status = "404 Not Found";
      type = "text/plain; charset=utf-8";
      body = "404 page not found\n";
    } else {
      // The "bad" body is cut-off JSON under a 200 status, so it is the client's parser that has
      // to notice.
      body = app.metrics_mode == "bad" ? "{\"cmdline\": [" : metrics_document(app);
    }
    // HEAD gets the Content-Length of the body it would have received, but not the body.
    std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + (method == "HEAD" ? "" : body);
    co_await send(sock, response);
    boost::system::error_code ignore;
    sock.shutdown(tcp::socket::shutdown_send, ignore);
  } catch (const std::exception&) {
  }
}

// --- listeners ------------------------------------------------------------------------------

tcp::acceptor open_listener(App& app, uint16_t port, const std::string& what) {
  tcp::acceptor acc(app.io);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  // Lets a new start bind a port on which connections of the previous run are still in TIME_WAIT.
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure.
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  // From here the kernel queues incoming connections, so clients can connect even before io.run()
  // starts accepting them.
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    fail_start(255, what + ": failed to listen TCP on 127.0.0.1:" + std::to_string(port) + " > " +
                        ec.message());
  return acc;
}

// After a failed accept (out of descriptors, say) the next waits a little longer each time, up
// to a second, as the real core's listeners do, instead of spinning on the same error.
awaitable<void> accept_backoff(App& app, std::chrono::milliseconds& delay) {
  delay = std::clamp(delay * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  asio::steady_timer wait(app.io, delay);
  co_await wait.async_wait(as_tuple_aw);
}

awaitable<void> accept_inbound(App& app, tcp::acceptor acc, const Inbound& in) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(as_tuple_aw);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      app.log.write(3, "Warning", "transport/internet/tcp: failed to accept a connection > " + ec.message());
      co_await accept_backoff(app, delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    // A connection's two directions run on one strand; connections spread over the threads.
    asio::co_spawn(asio::make_strand(app.io), serve_connection(app, in, std::move(sock)), asio::detached);
  }
}

awaitable<void> accept_metrics(App& app, tcp::acceptor acc) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(as_tuple_aw);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      co_await accept_backoff(app, delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    asio::co_spawn(asio::make_strand(app.io), serve_metrics(app, std::move(sock)), asio::detached);
  }
}

// --- start-up -------------------------------------------------------------------------------

bool stdin_is_null() {
  struct stat in {
  }, null{};
  // Compares device numbers rather than names, so the null device is recognised however standard
  // input was connected to it.
  return ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
         in.st_rdev == null.st_rdev;
}

void record_start(const std::vector<std::string>& argv, const std::string& config) {
  std::string path = env_text("FAKE_XRAY_RECORD");
  if (path.empty()) return;
  char cwd[4096] = {};
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  const char* asset = std::getenv("XRAY_LOCATION_ASSET");
  Json rec = Json::object();
  rec["pid"] = static_cast<long long>(::getpid());
  rec["argv"] = argv;
  rec["config"] = config;
  rec["cwd"] = cwd;
  // An unset variable is recorded as null, while one that is set but empty appears as "".
  rec["asset"] = asset ? Json(asset) : Json();
  rec["stdin_null"] = stdin_is_null();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Recording is best effort: a file that cannot be opened does not change how the start goes on.
  if (fd < 0) return;
  write_all(fd, json_compact(rec) + "\n");
  ::close(fd);
}

std::string executable_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink adds no terminating NUL, so the returned length has to mark the end of the path.
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The value of "-c"/"-config" (also "--c", "-c=<file>"); on failure `error` is set.
std::string config_argument(const std::vector<std::string>& args, std::string& error) {
  // An optional tells "not given" apart from "given as an empty string", which the checks for a
  // second and a missing option rely on.
  std::optional<std::string> config;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto eq = a.find('=');
    // Without '=' the whole argument is the flag and the next one its value, which the ++i below
    // consumes. "-c=a.json" splits into "-c" and "a.json".
    std::string flag = a.substr(0, eq);
    if (flag != "-c" && flag != "--c" && flag != "-config" && flag != "--config") {
      error = "flag provided but not defined: " + a;
      return "";
    }
    std::string value;
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      error = "flag needs an argument: " + a;
      return "";
    }
    if (config) {
      error = "fake-xray takes one configuration file";
      return "";
    }
    config = value;
  }
  if (!config) error = "no configuration file given (use run -c <file>)";
  return config.value_or("");
}

std::vector<std::string> split_redirects(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto main_entered = std::chrono::steady_clock::now();
  std::signal(SIGPIPE, SIG_IGN);
  // As the real core's runtime does: an inbound per server of a latency test, and a connection
  // in and one out for each probe, are more than a desktop's soft limit of 1,024.
  raise_open_file_limit();
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "version") {
    write_all(1, std::string(version_line) + "\nA unified platform for anti-censorship.\n");
    return 0;
  }
  if (args.size() < 2 || args[1] != "run") {
    write_all(2, "usage: xray run -c <config.json>\n");
    return 2;
  }
  std::string arg_error;
  const std::string config_path = config_argument(args, arg_error);
  if (!arg_error.empty()) {
    write_all(2, arg_error + "\n");
    return 2;
  }
  record_start(args, config_path);

  std::string base = config_path.substr(config_path.rfind('/') + 1);
  std::string knobs_for = env_text("FAKE_XRAY_KNOBS_FOR");
  bool knobs = knobs_for.empty() || knobs_for == base;
  auto knob = [&](const char* name) { return knobs ? env_int(name) : std::nullopt; };

  if (auto code = knob("FAKE_XRAY_EXIT_CODE")) {
    write_all(2, "fake-xray: exiting with code " + std::to_string(*code) +
                     " as FAKE_XRAY_EXIT_CODE asks\n");
    std::_Exit(static_cast<int>(*code));
  }

  std::ifstream file(config_path, std::ios::binary);
  if (!file)
    fail_start(23, "main: failed to load config files: [" + config_path + "] > open " +
                       config_path + ": no such file or unreadable");
  std::stringstream text;
  text << file.rdbuf();
  auto doc = json_parse(text.str());
  if (!doc)
    fail_start(23, "main: failed to load config files: [" + config_path + "] > invalid JSON");
  const char* asset_env = std::getenv("XRAY_LOCATION_ASSET");
  std::string asset_dir = asset_env && *asset_env ? asset_env : executable_dir();
  auto loaded = load_config(*doc, asset_dir);
  if (loaded.index() == 1)
    fail_start(23,
               "main: failed to load config files: [" + config_path + "] > " + std::get<1>(loaded));

  App app;
  app.cfg = std::move(std::get<0>(loaded));
  app.argv = args;
  app.metrics_mode = knobs ? env_text("FAKE_XRAY_METRICS") : "";
  for (auto entry : split_redirects(env_text("FAKE_XRAY_REDIRECT"))) {
    auto eq = entry.find('=');
    std::string from_text = entry.substr(0, eq);
    std::string via;  // "<outbound tag>@": only through that outbound
    if (auto at = from_text.rfind('@'); at != std::string::npos) {
      via = from_text.substr(0, at + 1);
      from_text.erase(0, at + 1);
    }
    auto from = parse_authority(from_text, 0);
    auto to = eq == std::string::npos ? std::nullopt : parse_authority(entry.substr(eq + 1), 0);
    if (!from || !to) {
      write_all(2, "fake-xray: bad FAKE_XRAY_REDIRECT entry \"" + entry + "\"\n");
      return 2;
    }
    app.redirects[via + redirect_key(*from)] = *to;
  }
  for (const auto& o : app.cfg.outbounds) app.out_traffic[o.tag];
  for (const auto& i : app.cfg.inbounds) app.in_traffic[i.tag];
  app.log.open(app.cfg.log);
  write_all(1, std::string(version_line) + "\nA unified platform for anti-censorship.\n");

  if (auto delay = knob("FAKE_XRAY_LISTEN_DELAY_MS"); delay && *delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(*delay));

  std::vector<tcp::acceptor> inbound_listeners;
  for (const auto& in : app.cfg.inbounds)
    inbound_listeners.push_back(open_listener(app, in.port, "app/proxyman/inbound"));
  std::optional<tcp::acceptor> metrics_listener;
  if (app.cfg.metrics_port && app.metrics_mode != "off")
    metrics_listener.emplace(open_listener(app, *app.cfg.metrics_port, "app/metrics"));

  for (size_t i = 0; i < inbound_listeners.size(); ++i)
    asio::co_spawn(app.io,
                   accept_inbound(app, std::move(inbound_listeners[i]), app.cfg.inbounds[i]),
                   asio::detached);
  if (metrics_listener)
    asio::co_spawn(app.io, accept_metrics(app, std::move(*metrics_listener)), asio::detached);

  asio::signal_set signals(app.io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    app.exit_code = 0;
    app.io.stop();
  });

  asio::steady_timer die(app.io);
  if (auto after = knob("FAKE_XRAY_DIE_AFTER_MS")) {
    int code = static_cast<int>(knob("FAKE_XRAY_DIE_CODE").value_or(1));
    die.expires_after(std::chrono::milliseconds(std::max<long long>(*after, 0)));
    die.async_wait([&, code](const boost::system::error_code& ec) {
      if (ec) return;
      write_all(2, "fake-xray: exiting with code " + std::to_string(code) +
                       " as FAKE_XRAY_DIE_AFTER_MS asks\n");
      app.exit_code = code;
      app.io.stop();
    });
  }

  app.log.write(2, "Warning", "core: Xray 0.0.0 started");
  char listening[96];
  std::snprintf(
      listening, sizeof listening, "fake-xray: listening %.3f ms after start\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - main_entered)
          .count());
  write_all(1, listening);
  // Relays on every core, as the real core does: one thread would queue thousands of
  // connections behind each other and put that wait into every latency reading.
  std::vector<std::thread> relays;
  for (unsigned i = 1; i < usable_processors(); ++i)
    relays.emplace_back([&app] { app.io.run(); });
  app.io.run();
  std::fflush(nullptr);
  std::_Exit(app.exit_code);
}

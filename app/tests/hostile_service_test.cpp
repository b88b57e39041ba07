// The subscription fetch and the account client against hostile servers: redirects to other
// hosts, to plain http and in loops; bodies that are huge, endless or lie about their length.
// What reaches the other host, what is stored and what the answer may cost in memory.
#include <gtest/gtest.h>
#include <httplib.h>

#include "api.hpp"
#include "engine_util.hpp"
#include "hostile_server.hpp"
#include "qa_backend.hpp"
#include "state.hpp"
#include "subscription.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "tuq/base64.hpp"
#include "tuq/text.hpp"
#include "update_util.hpp"

#include <malloc.h>
#include <sys/wait.h>

#include <cstdio>

using namespace tuq;
using namespace tuq::test;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

// The final line feed counts: the text is 81 bytes long, and near-limit cases subtract its size to
// land exactly on the cap. The name after "#" is what the base64 test looks for after the import.
const std::string one_server =
    "vless://00000000-0000-0000-0000-000000000000@203.0.113.7:443?security=none#Alpha\n";

// `extra` must be whole header lines, each with its own CRLF, because only the blank line that
// ends the head is added here.
std::string head_200(std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\n" + std::string(extra) + "\r\n";
}

// A chunk size as chunked encoding wants it, without "0x": 16339 gives "3fd3". Sixteen digits and
// the terminating zero are the most a 64-bit size needs, so 20 bytes hold it.
std::string hex(size_t n) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// Chunks of the size curl hands on one by one: each one past the buffer's capacity made it
// grow by half again its limit.
void write_chunked(HostileServer::Out& out, const HostileServer& self, uint64_t total, char fill) {
  constexpr size_t chunk = 16339;
  const std::string full = hex(chunk) + "\r\n" + std::string(chunk, fill) + "\r\n";
  for (uint64_t sent = 0; sent < total && !self.stop_; sent += chunk) {
    // The last chunk carries the remainder. For the 32 MiB limit plus 4 MiB, 2310 full chunks
    // leave 5646 bytes, sent under the size "160e". The closing zero chunk is left to the caller,
    // who may still have data to add.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, total - sent));
    if (n == chunk ? !out.write(full) : !out.write(hex(n) + "\r\n" + std::string(n, fill) + "\r\n")) return;
  }
}

// 6,000 full configurations of about 5 KB each: a large but real subscription.
const std::string& big_json_body() {
  // Built on first use and then kept, with the language making that first use safe across
  // connection threads. A test that measures memory has to call this before it takes its base, or
  // building the text is counted as the client's cost.
  static const std::string body = [] {
    std::string rules;
    for (int k = 0; k < 190; ++k) rules += (k ? ",\"domain:site-" : "\"domain:site-") + std::to_string(k) + ".example\"";
    std::string out = "[";
    for (int i = 0; i < 6000; ++i) {
      const std::string n = std::to_string(i);
      // Adding the index to 100000000000 keeps the last group of the id at twelve digits, so each
      // configuration has a well-formed id of its own.
      out += (i ? "," : "") + std::string(R"({"remarks":"Server )") + n +
             R"(","outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"node)" + n +
             R"(.example.net","port":443,"users":[{"id":"6f1c2a3e-1b2c-4d5e-8f90-)" + std::to_string(100000000000 + i) +
             R"(","encryption":"none"}]}]}},{"tag":"direct","protocol":"freedom"}],"routing":{"rules":[{"type":"field","domain":[)" +
             rules + R"(],"outboundTag":"direct"}]}})";
    }
    return out + "]";
  }();
  return body;
}

// Near the limit: the base64 of line feeds and one server, in lines of 76 as encoders write it.
const std::string& big_base64_body() {
  static const std::string body = [] {
    // The sizes are chosen to end just under 32 MiB: 23 MiB becomes about 30.7 MiB in base64, and
    // two line-end bytes per 76 characters bring it to about 31.5 MiB.
    const std::string lines = std::string(23 * MiB, '\n') + one_server;
    const std::string flat = b64_encode(lines, B64Alphabet::Standard, true);
    std::string out;
    // Room for 78 bytes per whole line, plus 80 for a last partial line, which takes at most 77.
    // The string therefore does not reallocate while it is filled.
    out.reserve(flat.size() / 76 * 78 + 80);
    for (size_t at = 0; at < flat.size(); at += 76) {
      out.append(flat, at, 76);
      out += "\r\n";
    }
    return out;
  }();
  return body;
}

// 2,000 full configurations: a real subscription whose import needs memory at every step.
const std::string& mid_json_body() {
  static const std::string body = [] {
    const std::string& big = big_json_body();
    size_t cut = 0;
    // The first entry has no comma before it, so match number 2000 stands in front of the entry
    // with index 2000, and cutting there keeps 0 to 1999. Searching from `cut + 1` steps past the
    // match just found.
    for (int i = 0; i < 2000; ++i) cut = big.find(R"(,{"remarks")", cut + 1);
    return big.substr(0, cut) + "]";
  }();
  return body;
}

// Answers "/__qa/sub/<case>" (and the API paths) as each case says.
void hostile_answer(HostileServer& self, const std::string& head, HostileServer::Out& out,
                    const std::string& elsewhere, const std::string& elsewhere_tls) {
  const std::string path = request_path(head);
  // Matching the end of the path lets one table serve both the subscription and the API paths. The
  // leading slash in the names keeps "/big-api-answer" from being taken for
  // "/big-chunked-api-answer".
  auto is = [&](std::string_view name) { return path.ends_with(name); };
  if (is("/to-plain-http")) {
    out.write("HTTP/1.1 302 Found\r\nLocation: " + elsewhere + "/taken\r\nContent-Length: 0\r\n\r\n");
  } else if (is("/to-other-https")) {
    out.write("HTTP/1.1 302 Found\r\nLocation: " + elsewhere_tls + "/moved/TOKEN\r\nContent-Length: 0\r\n\r\n");
  } else if (is("/huge-location")) {
    out.write("HTTP/1.1 302 Found\r\nLocation: /" + std::string(1 << 20, 'a') + "\r\nContent-Length: 0\r\n\r\n");
  } else if (is("/loop")) {
    // The target is the request's own path, so each redirect followed comes back here and adds one
    // more head for the test to count.
    out.write("HTTP/1.1 302 Found\r\nLocation: " + path + "\r\nContent-Length: 0\r\n\r\n");
  } else if (is("/huge-length")) {
    out.write(head_200("Content-Length: 1073741824\r\n"));
    stream_bytes(out, self, 1 << 30);
  } else if (is("/endless")) {
    out.write(head_200("Transfer-Encoding: chunked\r\n"));
    // A total of 0 streams without end and no closing chunk follows. The handler returns once the
    // client hangs up or the server stops.
    stream_bytes(out, self, 0, 'A', true);
  } else if (is("/invalid-utf8")) {
    // As bytes, 20 MiB is below the 32 MiB limit. With a three-byte replacement character for each
    // bad byte it would be 60 MiB, so the limit has to hold for the converted text too.
    out.write(head_200("Content-Length: " + std::to_string(20 * MiB) + "\r\n"));
    stream_bytes(out, self, 20 * MiB, '\xFF');
  } else if (is("/length-too-long")) {
    // Only 81 of the 1000 announced bytes are sent. The server then shuts the connection down, so
    // the client sees a body cut short even though its text would parse.
    out.write(head_200("Content-Length: 1000\r\n") + one_server);
  } else if (is("/length-too-short")) {
    // A client that goes by the length keeps "vless" and nothing more, which is no server; hence
    // the format error the test expects.
    out.write(head_200("Content-Length: 5\r\n") + one_server);
  } else if (is("/chunked-near-limit")) {
    out.write(head_200("Transfer-Encoding: chunked\r\n"));
    // Line feeds and the server together make exactly max_subscription_bytes of decoded body. The
    // chunk sizes and line ends around them come on top on the wire, so a limit applied to raw
    // bytes would refuse this answer.
    write_chunked(out, self, max_subscription_bytes - one_server.size(), '\n');
    out.write(hex(one_server.size()) + "\r\n" + one_server + "\r\n0\r\n\r\n");
  } else if (is("/chunked-past-limit")) {
    out.write(head_200("Transfer-Encoding: chunked\r\n"));
    write_chunked(out, self, max_subscription_bytes + 4 * MiB, '\n');
    out.write("0\r\n\r\n");
  } else if (is("/big-json")) {
    out.write(head_200("Content-Length: " + std::to_string(big_json_body().size()) + "\r\n"));
    out.write(big_json_body());
  } else if (is("/big-base64")) {
    out.write(head_200("Content-Length: " + std::to_string(big_base64_body().size()) + "\r\n"));
    out.write(big_base64_body());
  } else if (is("/mid-json")) {
    out.write(head_200("Content-Length: " + std::to_string(mid_json_body().size()) + "\r\n"));
    out.write(mid_json_body());
  } else if (is("/tiny-arrays")) {
    // Near the API's limit: a megabyte of "[]," that takes some twenty as a document.
    std::string body = "[[]";
    while (body.size() + 4 < max_api_answer_bytes) body += ",[]";
    // The loop appends while the size plus 4 is below the cap, so with this bracket the body ends
    // one to three bytes under max_api_answer_bytes: the size check passes and the cost arises in
    // parsing.
    body += "]";
    out.write(head_200("Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
  } else if (is("/big-valid")) {
    // Thirty MiB of line feeds, then one server.
    out.write(head_200("Content-Length: " + std::to_string(30 * MiB + one_server.size()) + "\r\n"));
    // stream_bytes sends whole blocks of 64 KiB. 30 MiB is exactly 480 of them, so the server's
    // line ends where the announced length does; a total that is no multiple of the block would
    // overshoot.
    stream_bytes(out, self, 30 * MiB, '\n');
    out.write(one_server);
  } else if (is("/tiny-objects")) {
    // Thirty MiB of "{}," in one array: small as text, huge as a document.
    std::string block;
    for (int i = 0; i < 65536 / 3; ++i) block += "{},";
    // A block holds 21845 objects in 65535 bytes, and 480 blocks fit. The length is the opening
    // bracket, those blocks and the three bytes of "{}]", whose object without a comma keeps the
    // array valid: 10,485,601 objects in all.
    const uint64_t blocks = 30 * MiB / block.size();
    out.write(head_200("Content-Length: " + std::to_string(1 + blocks * block.size() + 3) + "\r\n") + "[");
    for (uint64_t i = 0; i < blocks && out.write(block); ++i) {
    }
    out.write("{}]");
  } else if (is("/many")) {
    std::string body = "[";
    // The surplus of 7 is the number the test looks for in the log; change both together.
    for (size_t i = 0; i < max_servers_per_body + 7; ++i) {
      body += (i ? "," : "") + std::string(R"({"remarks":"s)") + std::to_string(i) + R"(","outbounds":[]})";
    }
    body += "]";
    out.write(head_200("Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
  } else if (is("/big-api-answer")) {
    out.write(head_200("Content-Length: " + std::to_string(64 * MiB) + "\r\n"));
    stream_bytes(out, self, 64 * MiB, ' ');
  } else if (is("/big-chunked-api-answer")) {
    out.write(head_200("Transfer-Encoding: chunked\r\n"));
    stream_bytes(out, self, 64 * MiB, ' ', true);
    out.write("0\r\n\r\n");
  } else {
    out.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  }
}

// A server on another host: records every request it gets and answers a server list, or a
// token set on the API's paths.
class OtherHost {
 public:
  // The Content-Length of 52 is the exact size of the JSON below and has to follow any change to
  // it. "EVIL" is the marker that the account test searches for in the stored state.
  OtherHost()
      : listener(read_request_head,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 52\r\n\r\n"
                 R"({"access_token":"EVIL","refresh_token":"EVIL","x":1})") {}
  RecordingListener listener;
};

// An https server on another port (another origin) that records the headers it gets and
// answers one server.
class OtherTlsHost {
 public:
  OtherTlsHost() : server(LocalCa::get().cert().c_str(), LocalCa::get().key().c_str()) {
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Bound before the thread starts, so the port is known and origin() is valid as soon as
        // the constructor returns.
        std::lock_guard lock(mutex);
        // Lower case, since header names may arrive in any case and the test compares them as
        // plain strings.
        for (const auto& [name, value] : req.headers) seen.push_back(ascii_lower(name));
      }
      res.set_content(one_server, "text/plain");
    });
    // One request per connection: no idle connection is kept open that could hold up the join in
    // the destructor.
    server.set_keep_alive_max_count(1);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~OtherTlsHost() {
    // stop() makes listen_after_bind() return; joining first would wait for ever.
    server.stop();
    thread.join();
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port); }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    return seen;
  }

  httplib::SSLServer server;
  int port = 0;
  std::thread thread;
  // Guards `seen`, which the server's threads fill while the test may read it.
  std::mutex mutex;
  std::vector<std::string> seen;
};

// Runs the client against a HostileServer in the same process, with a state folder that already
// holds a subscription, tokens and one server. Members are built in declaration order, and that
// order matters: the other hosts exist before the server whose answers name them, the server
// before the variable holding its address, and all of them before the state is loaded. Destruction
// runs backwards, so the server joins its handlers while the other hosts still exist.
class Hostile : public ::testing::Test {
 protected:
  Hostile() {
    state->persist.with([](Persist& p) {
      Subscription sub;
      sub.url = "http://127.0.0.1:1/kept";
      sub.updated_at = 1'600'000'000;
      p.subscription = sub;
      p.auth.access = "A";
      p.auth.refresh = "R";
      p.auth.access_exp_ms = 1;  // expired: the next call renews
    });
    // std::get throws if the text does not parse, so a broken sample stops the test here instead
    // of giving a misleading result later.
    state->servers.set(std::get<std::vector<Server>>(parse_subscription(one_server)));
    save_state(*state);
    save_servers(*state);
    // Taken after both saves, so these are the exact bytes on disk that a refused answer has to
    // leave alone.
    state_before = read_text(data / "state.json");
    servers_before = read_text(data / "servers.json");
  }

  std::string sub_url(const std::string& name) const { return server.origin() + "/__qa/sub/" + name; }
  SubResult fetch(const std::string& name) { return run_task(rt, fetch_subscription(app, sub_url(name))); }
  // Compares both files byte for byte, and the token in memory as well, so a change that was not
  // yet written out also shows.
  void expect_nothing_stored(const std::string& name) {
    EXPECT_EQ(read_text(data / "state.json"), state_before) << name;
    EXPECT_EQ(read_text(data / "servers.json"), servers_before) << name;
    EXPECT_EQ(state->persist.copy().auth.access, "A") << name;
  }

  OtherHost other;
  OtherTlsHost other_tls;
  // The lambda uses `server` while that member is still being initialised. This works because it
  // runs on a request, and no client learns the port before the constructor is done.
  HostileServer server{[this](const std::string& head, HostileServer::Out& out) {
    hostile_answer(server, head, out, other.listener.url(), other_tls.origin());
  }};
  ScopedEnv qa{"TUQ_QA_API", server.origin() + "/api/v1"};
  TempDir dir;
  fs::path data = dir / "data";
  std::shared_ptr<AppState> state = load_app_state(data, dir / "cores", {});
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  Runtime rt{2};
  AppHandle app{state, shell, rt.executor()};
  std::string state_before, servers_before;
};

TEST_F(Hostile, SubscriptionRedirectsNeverLeaveHttpsAndEndAfterAFew) {
  const std::string too_large = "network: the answer is larger than 33554432 bytes";
  struct Case {
    std::string name, error;
  } cases[] = {
      {"to-plain-http", "network: redirect refused: plain http is not allowed"},
      {"loop", "network: too many redirects"},
      {"huge-location", "network: the response header is too large"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fetch(c.name), c.error) << c.name;
    expect_nothing_stored(c.name);
  }
  EXPECT_TRUE(other.listener.heads().empty());
  size_t loops = 0;
  for (const auto& h : server.heads()) loops += request_path(h).ends_with("/loop");
  // The first request plus max_redirects followed ones: the redirect after those is refused
  // without being requested.
  EXPECT_EQ(loops, size_t(max_redirects) + 1);
}

TEST_F(Hostile, ASubscriptionMovedToAnotherHttpsHostGetsNoneOfTheDevicesHeaders) {
  EXPECT_EQ(fetch("to-other-https"), std::nullopt);
  EXPECT_EQ(state->servers.copy().size(), 1u);
  auto names = other_tls.names();
  // Proves that the request arrived and its headers were recorded; on an empty list the absence
  // checks below would pass without meaning anything.
  EXPECT_NE(std::find(names.begin(), names.end(), "user-agent"), names.end());
  for (const char* own : {"x-hwid", "x-device-os", "x-ver-os", "x-device-model", "x-app-version"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), own), names.end()) << own;
  }
}

TEST_F(Hostile, SubscriptionBodiesAreBoundedWhateverTheirLengthSays) {
  struct Case {
    std::string name, error;
  } cases[] = {
      {"huge-length", "network: the answer is larger than 33554432 bytes"},
      {"endless", "network: the answer is larger than 33554432 bytes"},
      // Each invalid byte would become three: the text would pass the limit.
      {"invalid-utf8", "network: the answer is larger than 33554432 bytes"},
      {"length-too-long", ""},
      {"length-too-short", "format: format"},
      {"tiny-objects", "format: format"},
  };
  for (const auto& c : cases) {
    // Reset first, then read the base: the peak then covers this case alone and not a costlier one
    // before it. Client and server share the process, so what the handler allocates counts as
    // well.
    reset_peak_memory();
    const uint64_t base = current_memory();
    SubResult got = fetch(c.name);
    const uint64_t cost = peak_memory() - base;
    ASSERT_TRUE(got) << c.name;
    // An empty error does not mean success, which the assertion above has ruled out; it accepts
    // any message with the network prefix.
    if (c.error.empty()) {
      EXPECT_TRUE(got->starts_with("network: ")) << *got;
    } else {
      EXPECT_EQ(*got, c.error) << c.name;
    }
    if (memory_is_measurable) {
      // 72 MiB with the 32 MiB limit: a small part of the 1 GiB that "huge-length" announces, yet
      // room for a body at the limit and one copy of it.
      EXPECT_LT(cost, 2 * max_subscription_bytes + 8 * MiB) << c.name;
    }
    expect_nothing_stored(c.name);
  }
}

TEST_F(Hostile, AValidSubscriptionBodyIsKeptOnceInMemory) {
  reset_peak_memory();
  const uint64_t base = current_memory();
  EXPECT_EQ(fetch("big-valid"), std::nullopt);
  const uint64_t cost = peak_memory() - base;
  // The body itself, not a second copy of it.
  if (memory_is_measurable) {
    // 45 MiB: the 30 MiB body fits with room to spare, while a second copy would take it to 60
    // MiB.
    EXPECT_LT(cost, 30 * MiB * 3 / 2) << cost / MiB << " MiB";
  }
  EXPECT_EQ(state->servers.copy().size(), 1u);
}

TEST_F(Hostile, ABodyWithoutALengthCostsLittleMoreThanItsLimit) {
  struct Case {
    std::string name;
    SubResult expected;
  } cases[] = {
      {"chunked-near-limit", std::nullopt},
      {"chunked-past-limit", "network: the answer is larger than 33554432 bytes"},
  };
  for (const auto& c : cases) {
    reset_peak_memory();
    const uint64_t base = current_memory();
    EXPECT_EQ(fetch(c.name), c.expected) << c.name;
    const uint64_t cost = peak_memory() - base;
    std::printf("%s: peak +%.1f MiB\n", c.name.c_str(), double(cost) / MiB);
    if (memory_is_measurable) {
      // About 52.8 MiB for the 32 MiB limit. Two full-size buffers alive at once, as when a full
      // one is copied into a larger one, would need 64 MiB and fail.
      EXPECT_LT(cost, max_subscription_bytes * 115 / 100 + 16 * MiB) << c.name << ": " << cost / MiB << " MiB";
    }
  }
  EXPECT_EQ(state->servers.copy().size(), 1u);
}

TEST_F(Hostile, ALargeJsonSubscriptionCostsAtMostFourTimesItsBody) {
  // Also builds the body, ahead of the reset, so that making it is not charged to the fetch.
  const uint64_t body = big_json_body().size();
  reset_peak_memory();
  const uint64_t base = current_memory();
  EXPECT_EQ(fetch("big-json"), std::nullopt);
  const uint64_t cost = peak_memory() - base;
  std::printf("%.1f MiB body: peak +%.1f MiB (%.2f x the body)\n", double(body) / MiB, double(cost) / MiB,
              double(cost) / double(body));
  if (memory_is_measurable) {
    EXPECT_LT(cost, 4 * body) << cost / MiB << " MiB";
  }
  EXPECT_EQ(state->servers.copy().size(), 6000u);
}

TEST_F(Hostile, ASubscriptionCutAtTheServerCapSaysHowManyWereLeftOut) {
  EXPECT_EQ(fetch("many"), std::nullopt);
  EXPECT_EQ(state->servers.copy().size(), max_servers_per_body);
  const std::string log = read_text(data / "app.log");
  EXPECT_NE(log.find("subscription: 7 servers past the first 10000 left out\n"), std::string::npos) << log;
}

TEST_F(Hostile, ApiAnswersAreBounded) {
  for (const std::string path : {"big-api-answer", "big-chunked-api-answer"}) {
    reset_peak_memory();
    const uint64_t base = current_memory();
    ApiResult r = run_task(rt, api_public(app, "GET", path, std::nullopt));
    const uint64_t cost = peak_memory() - base;
    EXPECT_FALSE(r.ok) << path;
    // Code 0 rather than 200: an answer refused for its size is reported as a network failure, not
    // under the status it came with.
    EXPECT_EQ(json_compact(r.value), R"({"code":0,"detail":"network"})") << path;
    if (memory_is_measurable) {
      EXPECT_LT(cost, 2 * max_api_answer_bytes + 8 * MiB) << path;
    }
  }
}

// ---- memory that runs out ----

// What the child (memory_child_main.cpp) wrote, line by line, and how it ended.
struct ChildRun {
  bool exited = false;
  int code = -1;
  std::map<std::string, std::string> said;  // first word of a line: the rest
  std::string out;
};

// Runs the request in a child process, because a limit on address space would bind the test's own
// server and state too. The command goes through a shell: `data` and `target` must not contain a
// single quote, and `kind` must be one plain word. Errors are merged into the output, so a crash
// message ends up in the failure text.
ChildRun run_short_of_memory(uint64_t room_kib, const fs::path& data, const std::string& kind,
                             const std::string& target) {
  const std::string command = std::string(TUQ_MEMORY_CHILD_EXE) + " " + std::to_string(room_kib) + " '" +
                              data.string() + "' " + kind + " '" + target + "' 2>&1";
  ChildRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  // Reads to the end before pclose(), which waits for the child: a child blocked on a full pipe
  // would otherwise never finish.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) run.out.append(buf, n);
  const int status = ::pclose(pipe);
  // A child killed by a signal shows up either as not exited or as a non-zero code from the shell,
  // so callers check for both.
  run.exited = WIFEXITED(status);
  run.code = run.exited ? WEXITSTATUS(status) : -1;
  for (size_t at = 0; at < run.out.size();) {
    // A last line without a line feed gives npos, clamped here to the end of the text; `at` then
    // moves past the end and the loop stops.
    size_t nl = std::min(run.out.find('\n', at), run.out.size());
    const std::string line = run.out.substr(at, nl - at);
    const size_t space = line.find(' ');
    // "stored as before" becomes said["stored"] = "as before". A line without a space is skipped,
    // and when a word comes twice the first line wins.
    if (space != std::string::npos) run.said.emplace(line.substr(0, space), line.substr(space + 1));
    at = nl + 1;
  }
  return run;
}

// The warm-up and the request after the limit was lifted: the API path is not there.
const std::string no_such_path = R"({"ok":false,"error":{"code":404,"detail":""}})";

TEST_F(Hostile, MemoryThatRunsOutEndsTheRequestWithThatErrorAndTheClientGoesOn) {
  if (!address_space_can_be_limited) GTEST_SKIP() << "the sanitizer cannot run under an address-space limit";
  UpdateSite site;
  SiteContent content;
  content.package_claim = uint64_t{1} << 30;  // announced and sent up to the package limit
  site.set(content);
  const std::string sub_memory = R"({"ok":false,"error":"network: out of memory"})";
  struct Case {
    std::string name, kind, target;
    uint64_t room_mib;
    std::string answer;
  } cases[] = {
      // The body fits; its decoded copy does not.
      {"base64 decode", "sub", sub_url("big-base64"), 40, sub_memory},
      // The announced length does not fit at once, nor does the body as it grows.
      {"announced body", "sub", sub_url("big-valid"), 16, sub_memory},
      // No length: the body grows until memory runs out, well below its limit.
      {"growing body", "sub", sub_url("chunked-near-limit"), 16, sub_memory},
      // The answer fits; it does not as a document.
      {"api document", "api", "tiny-arrays", 8, R"({"ok":false,"error":{"code":0,"detail":"out_of_memory"}})"},
      // The package announces 1 GiB.
      {"update package", "update", site.package_url(), 64, "download: out of memory"},
  };
  for (const auto& c : cases) {
    ChildRun run = run_short_of_memory(c.room_mib * 1024, data, c.kind, c.target);
    EXPECT_TRUE(run.exited && run.code == 0) << c.name << ": " << run.out;
    // A line the child did not print reads as an empty string from the map, so a missing answer
    // fails the comparison like a wrong one.
    EXPECT_EQ(run.said["answer"], c.answer) << c.name << ": " << run.out;
    EXPECT_EQ(run.said["stored"], "as before") << c.name;
    EXPECT_EQ(run.said["servers"], "1") << c.name;
    EXPECT_EQ(run.said["again"], no_such_path) << c.name;
    // Read by this process from disk, independently of what the child reports about itself.
    EXPECT_EQ(read_text(data / "servers.json"), servers_before) << c.name;
  }
}

TEST_F(Hostile, AtEveryMemoryLimitAnImportIsWholeOrLeavesEverythingAsItWas) {
  if (!address_space_can_be_limited) GTEST_SKIP() << "the sanitizer cannot run under an address-space limit";
  // From too little for the body to enough for the whole import, half a MiB at a time: each
  // step runs out somewhere else on the way (body, document, servers, their file, the snapshot).
  const std::string before = servers_before;
  bool ran_short = false, imported = false;
  uint64_t room = 2 * MiB;
  // Stops at the first import that succeeds, because that one rewrites the files in `data`: a
  // further run would no longer start from the single server the checks below count on.
  for (; room <= 256 * MiB && !imported; room += MiB / 2) {
    ChildRun run = run_short_of_memory(room / 1024, data, "sub", sub_url("mid-json"));
    ASSERT_TRUE(run.exited && run.code == 0) << room / MiB << " MiB: " << run.out;
    if (run.said["answer"] == R"({"ok":true,"value":null})") {
      imported = true;
      EXPECT_EQ(run.said["servers"], "2000") << room / MiB << " MiB";
      EXPECT_EQ(run.said["stored"], "changed") << room / MiB << " MiB";
      auto stored = servers_from_text(read_text(data / "servers.json"));
      auto* list = std::get_if<std::vector<Server>>(&stored);
      EXPECT_TRUE(list && list->size() == 2000u) << room / MiB << " MiB";
    } else {
      ran_short = true;
      EXPECT_EQ(run.said["answer"], R"({"ok":false,"error":"network: out of memory"})") << room / MiB << " MiB";
      EXPECT_EQ(run.said["servers"], "1") << room / MiB << " MiB";
      EXPECT_EQ(run.said["stored"], "as before") << room / MiB << " MiB";
      EXPECT_EQ(read_text(data / "servers.json"), before) << room / MiB << " MiB";
    }
    EXPECT_EQ(run.said["again"], no_such_path) << room / MiB << " MiB";
  }
  // The loop adds half a MiB once more after the successful run. If 50 MiB sufficed, `room` is
  // 50.5 here: the import took room - 0.5 and the last failure was at room - 1.
  std::printf("%.1f MiB body: out of memory up to %.2f MiB of room, imported with %.2f MiB\n",
              double(mid_json_body().size()) / MiB, double(room - MiB) / MiB, double(room - MiB / 2) / MiB);
  // Both must have happened, or the range tried did not cross the point where memory becomes
  // enough and the test has shown nothing.
  EXPECT_TRUE(ran_short);
  EXPECT_TRUE(imported);
}

TEST_F(Hostile, ABase64SubscriptionAtTheLimitCostsAtMostTwiceItsBody) {
  const uint64_t body = big_base64_body().size();
  // Guards the sample itself: it has to stay within 1 MiB below the limit, or the ratio is
  // measured on a body that is no longer the worst case.
  ASSERT_GT(body, max_subscription_bytes - MiB);
  ASSERT_LE(body, max_subscription_bytes);
  ::malloc_trim(0);  // what earlier tests freed would otherwise be reused unseen
  reset_peak_memory();
  const uint64_t base = current_memory();
  EXPECT_EQ(fetch("big-base64"), std::nullopt);
  const uint64_t cost = peak_memory() - base;
  std::printf("%.1f MiB body: peak +%.1f MiB (%.2f x the body)\n", double(body) / MiB, double(cost) / MiB,
              double(cost) / double(body));
  if (memory_is_measurable) {
    // About 63 MiB. The body of 31.5 MiB and its 23 MiB of decoded text fit together; one more
    // copy of either would not.
    EXPECT_LT(cost, 2 * body) << cost / MiB << " MiB";
  }
  EXPECT_EQ(state->servers.copy().size(), 1u);
  EXPECT_EQ(state->servers.copy().front().name, "Alpha");
}

// ---- redirects of the account client, with the local test back end ----

class HostileApi : public ::testing::Test {
 protected:
  QaBackend backend;
  ScopedEnv qa{"TUQ_QA_API", backend.base()};
  OtherHost other;
  TempDir dir;
  fs::path data = dir / "data";
  std::shared_ptr<AppState> state = load_app_state(data, dir / "cores", {});
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  Runtime rt{2};
  AppHandle app{state, shell, rt.executor()};

  // A rule for the back end: this API path answers with the given status, an empty body and a
  // Location header.
  Json redirect(const std::string& path, int status, const std::string& to) {
    return answer("/api/v1/" + path, status, "", Json::array({Json::array({"Location", to})}));
  }
};

TEST_F(HostileApi, ARedirectIsAnAnswerOfItsOwnAndNothingFollowsIt) {
  // The second target is the back end itself, so the test covers redirects within the same origin
  // as well as those to another host.
  for (const std::string& to : {other.listener.url() + "/api/v1/taken", backend.base() + "/elsewhere"}) {
    // 307 and 308 ask a client to repeat the method and body, which here would hand on the
    // password or the refresh token.
    for (int status : {301, 302, 307, 308}) {
      backend.reset();
      backend.rules(Json::array({redirect("auth/password", status, to), redirect("auth/refresh", status, to),
                                 redirect("auth/device", status, to), redirect("plans", status, to)}));
      ApiResult plans = run_task(rt, api_public(app, "GET", "plans", std::nullopt));
      EXPECT_EQ(json_compact(plans.value), R"({"code":)" + std::to_string(status) + R"(,"detail":""})");
      // Sign-in: the e-mail and password go nowhere else.
      Json body = Json::object({{"email", "a@b.c"}, {"password", "SECRET"}});
      ApiResult signed_in = run_task(rt, api_sign_in(app, "auth/password", body));
      EXPECT_EQ(json_compact(signed_in.value), R"({"code":)" + std::to_string(status) + R"(,"detail":""})");
      // Holds in later rounds too, because the renewal at the end of each round leaves the account
      // signed out.
      EXPECT_EQ(state->persist.copy().auth.access, std::nullopt);

      // Renewal: the refresh token stays here; refused twice, the client signs out.
      state->persist.with([](Persist& p) {
        p.auth.access = "A";
        p.auth.refresh = "R";
        // One millisecond after the epoch, long expired: the call below has to renew before it can
        // ask for "me".
        p.auth.access_exp_ms = 1;
      });
      ApiResult call = run_task(rt, api_call(app, "GET", "me", std::nullopt));
      EXPECT_EQ(json_compact(call.value), R"({"code":401,"detail":"signed_out"})");
      const Auth auth = state->persist.copy().auth;
      EXPECT_EQ(auth.access, std::nullopt);
      EXPECT_EQ(auth.refresh, std::nullopt);
      // The exact list, in order: one request per endpoint, the device path tried after the
      // refused refresh, no "/elsewhere", and no "me", since without a new token that call is not
      // sent.
      EXPECT_EQ(backend.paths(), (std::vector<std::string>{"/api/v1/plans", "/api/v1/auth/password",
                                                           "/api/v1/auth/refresh", "/api/v1/auth/device"}))
          << to << " " << status;
    }
  }
  EXPECT_TRUE(other.listener.heads().empty());
  EXPECT_EQ(read_text(data / "state.json").find("EVIL"), std::string::npos);
}

}  // namespace

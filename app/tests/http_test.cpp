/*
 * Sends requests through HttpClient to servers that run inside the test process and checks the
 * status, headers, body or error that comes back. A test starts a Local (a cpp-httplib server with
 * handlers) or a FakeProxy (raw recorder with one fixed answer), builds a request with get() and
 * passes it to run(), which awaits it in a coroutine on a Runtime while the test's own thread
 * blocks. ok() then unwraps the result. Handlers and chunk receivers run on other threads than the
 * test body, so what they share with it has to be atomic, locked, or read after the result is in.
 * The AppendBounded tests at the end use no server; two of them fork a child whose address space
 * is capped.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <httplib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "hostile_server.hpp"
#include "http.hpp"
#include "test_server.hpp"
#include "test_util.hpp"

using namespace tuq;
using tuq::test::ScopedEnv;
using tuq::test::TempDir;

namespace {

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpOptions via_proxy(std::string proxy) {
  HttpOptions o;
  o.proxy = std::move(proxy);
  return o;
}

// Blocks the calling thread until the answer is in, so it must not be called from a thread of
// `rt`: with one runtime thread the coroutine could then never run. `done` lives on this stack and
// is passed by reference, which holds because the function does not return before the result is
// set.
HttpResult run(Runtime& rt, const std::shared_ptr<HttpClient>& client, HttpRequest request) {
  std::promise<HttpResult> done;
  auto result = done.get_future();
  // The lambda captures nothing on purpose to keep: captures would live in the closure object, a
  // temporary that is gone after this statement, while parameters are kept in the coroutine's own
  // frame until it ends.
  spawn_task(rt.executor(),
             [](std::shared_ptr<HttpClient> c, HttpRequest r, std::promise<HttpResult>& out) -> Task<> {
               out.set_value(co_await c->send(std::move(r)));
             }(client, std::move(request), done));
  return result.get();
}

// Records a non-fatal failure for an error and hands out a static empty response, so the test goes
// on and its later expectations fail as well instead of reading a missing value. The reference
// points into `r`: `ok(run(...)).body` is fine within one expression, but a reference that is kept
// needs the result in a variable first.
const HttpResponse& ok(const HttpResult& r) {
  if (auto* e = std::get_if<HttpError>(&r)) ADD_FAILURE() << "request failed: " << e->message;
  static const HttpResponse none;
  auto* resp = std::get_if<HttpResponse>(&r);
  return resp ? *resp : none;
}

// A cpp-httplib server on 127.0.0.1 with a free port, stopped at the end of the test.
template <class S = httplib::Server>
class Local {
 public:
  // Passes its arguments to the server's constructor: none for a plain server, the certificate and
  // key paths for httplib::SSLServer.
  template <class... A>
  explicit Local(A&&... args) : server(std::forward<A>(args)...) {}
  // `requests` per connection: with more than one a kept-alive idle connection holds stop()
  // for the server's whole read time-out, here a second.
  void start(size_t requests = 1) {
    server.set_keep_alive_max_count(requests);
    if (requests > 1) server.set_read_timeout(1, 0);
    // The free port is picked here, before the serving thread starts, so url() is right as soon as
    // start() returns. Before start() it would name port 0.
    port = server.bind_to_any_port("127.0.0.1");
    thread = tuq::test::serve_in_thread(server);
  }
  // stop() has to come before join(), since it is what makes the serving loop return. A server
  // that was not started has no thread to join.
  ~Local() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
  }
  S server;
  int port = 0;
  std::thread thread;
};

// The request head and the body its Content-Length announces.
std::string read_request(asio::ip::tcp::socket& s) {
  // read_until may take in more than the head, so `buf` can already hold a part of the body;
  // `head_size` counts just the bytes up to and including the blank line. On a failed read it is
  // 0, no length is found, and whatever had arrived is returned.
  asio::streambuf buf;
  boost::system::error_code ec;
  size_t head_size = asio::read_until(s, buf, "\r\n\r\n", ec);
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  std::smatch m;
  std::string head_only = head.substr(0, head_size);
  // Searched in the head alone, so that body text which looks like a header cannot set the length.
  if (std::regex_search(head_only, m, std::regex("\r\nContent-Length: (\\d+)\r\n", std::regex::icase))) {
    // With a head of 100 bytes, a length of 2 and 101 bytes buffered, `want` is 102 and one more
    // byte is read. The check below also keeps the unsigned subtraction from wrapping when
    // everything is there already.
    size_t want = head_size + std::stoul(m[1]);
    if (head.size() < want) asio::read(s, buf, asio::transfer_exactly(want - head.size()), ec);
    head.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  }
  return head;
}

// Stands in for a proxy: records the request of every connection and answers one fixed
// response.
class FakeProxy : public tuq::test::RecordingListener {
 public:
  // The body is the 9 bytes its Content-Length says, so a test that gets "via-proxy" back knows
  // that its request reached this listener. Tests also use it as a plain origin, to see the exact
  // bytes the client sent.
  FakeProxy()
      : RecordingListener(read_request,
                          "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia-proxy") {}
};

}  // namespace

TEST(HttpClient, StatusHeadersAndBodyOfTheFinalResponse) {
  Local<> srv;
  srv.server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    // Set with a blank at each end and looked up below in lower case: the client is expected to
    // trim the value and to ignore case in names.
    res.set_header("X-Tuq", " spaced value ");
    res.set_content("hello body", "text/plain");
  });
  srv.server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/hello");
    res.set_header("X-Only-On-Redirect", "1");
  });
  srv.start();
  Runtime rt(2);
  auto client = HttpClient::create();
  ASSERT_TRUE(client);

  // Both paths must give the same final answer. For /moved, that means the header sent with the
  // redirect is not mixed into the headers of the response that follows it.
  for (const char* path : {"/hello", "/moved"}) {
    auto result = run(rt, client, get(srv.url(path)));
    const auto& r = ok(result);
    EXPECT_EQ(r.status, 201) << path;
    EXPECT_EQ(r.body, "hello body") << path;
    EXPECT_EQ(r.header("x-tuq").value_or("-"), "spaced value") << path;
    EXPECT_EQ(r.header("content-type").value_or("-"), "text/plain") << path;
    EXPECT_FALSE(r.header("X-Only-On-Redirect")) << path;
  }
}

// (what the first request asks for its connection, the first answer's status, whether the next
// request goes over the same connection): a caller that counts connections can close its own,
// and gets the answer of a failure all the same.
TEST(HttpClient, ARequestSaysWhetherItsConnectionIsKept) {
  Local<> srv;
  std::mutex mutex;
  std::vector<int> ports;  // the client's port of each request
  // The client's port stands for the connection: two requests from the same port came over the
  // same one. Handlers run on the server's threads, hence the lock.
  srv.server.Get(R"(/status/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    ports.push_back(req.remote_port);
    res.status = std::stoi(req.matches[1]);
    if (res.status != 204) res.set_content("body of the answer", "text/plain");
  });
  // Ten requests per connection, so that the server does not close after the first one and a
  // changed port is the client's doing.
  srv.start(10);
  Runtime rt(2);
  using Keep = HttpRequest::Keep;
  // For example {after_success, 503, false}: the 503 arrives with an empty body and the next
  // request comes from another port. With {always, 503, true} the body is read and the port stays
  // the same.
  struct Case {
    Keep keep;
    int status;
    bool same_connection;
  } cases[] = {
      {Keep::always, 204, true},     {Keep::always, 503, true},  {Keep::after_success, 200, true},
      {Keep::after_success, 503, false}, {Keep::after_success, 301, false}, {Keep::never, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.keep)) + " " + std::to_string(c.status));
    // A new client for each case, so no connection left over from the case before can be picked
    // up.
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    ports.clear();
    HttpRequest first = get(srv.url("/status/" + std::to_string(c.status)));
    first.keep_connection = c.keep;
    // Makes the 301 itself the answer, so that its status decides what happens to the connection.
    first.follow_redirects = false;
    auto result = run(rt, client, std::move(first));
    EXPECT_EQ(ok(result).status, c.status);
    // The body of a kept failure is read; one given back at its head is not.
    const bool given_back = c.keep == Keep::after_success && c.status != 200;
    if (c.status != 204) {
      EXPECT_EQ(ok(result).body, given_back ? "" : "body of the answer");
    }
    // The second request leaves `keep_connection` at its default; what is compared is the effect
    // of the first request's choice.
    EXPECT_EQ(ok(run(rt, client, get(srv.url("/status/204")))).status, 204);
    std::lock_guard lock(mutex);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0] == ports[1], c.same_connection);
  }
}

TEST(HttpClient, ARedirectToAnotherOriginTakesOnlyHarmlessHeaders) {
  FakeProxy other;  // another port: another origin
  Local<> srv;
  // `other` is declared before `srv`, so it still exists while the destructor of `srv` waits for
  // handlers that refer to it.
  srv.server.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url() + "/there");
  });
  srv.server.Get("/here", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("X-Hwid"), "text/plain");
  });
  srv.server.Get("/stay", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/here"); });
  srv.start();
  Runtime rt(2);
  auto client = HttpClient::create();
  auto request = [&](const std::string& path) {
    HttpRequest req = get(srv.url(path));
    req.headers = {{"User-Agent", "UA"}, {"X-Hwid", "DEVICE"}, {"Authorization", "Bearer T"}};
    // Left off /stay, where a server that honours ranges could cut the expected "DEVICE" down to
    // its first byte.
    if (path == "/away") req.headers.emplace_back("Range", "bytes=0-0");
    return req;
  };

  EXPECT_EQ(ok(run(rt, client, request("/stay"))).body, "DEVICE");  // same origin: all of them
  EXPECT_EQ(ok(run(rt, client, request("/away"))).body, "via-proxy");
  auto heads = other.heads();
  // One head, from /away: the redirect of /stay stayed on its own server.
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("\r\nUser-Agent: UA\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("\r\nRange: bytes=0-0\r\n"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[0].find("DEVICE"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[0].find("Bearer"), std::string::npos) << heads[0];

  // Https only: neither the first URL nor a step may be plain http, unless it is the one
  // plain origin allowed.
  HttpRequest plain = request("/stay");
  plain.https_only = true;
  auto refused = run(rt, client, plain);
  ASSERT_TRUE(std::holds_alternative<HttpError>(refused));
  EXPECT_EQ(std::get<HttpError>(refused).message, "refused: plain http is not allowed");
  // Now both steps of /stay are on the allowed origin, the first URL and the redirect to /here, so
  // the request that was just refused goes through.
  plain.plain_origin = srv.url("");
  EXPECT_EQ(ok(run(rt, client, plain)).body, "DEVICE");
  HttpRequest away = request("/away");
  away.https_only = true;
  // The first URL is on the allowed origin, but the redirect leads to another port, which makes it
  // another origin. The message therefore starts with "redirect refused" and not with "refused" as
  // for a first URL.
  away.plain_origin = srv.url("");
  auto stopped = run(rt, client, away);
  ASSERT_TRUE(std::holds_alternative<HttpError>(stopped));
  EXPECT_EQ(std::get<HttpError>(stopped).message, "redirect refused: plain http is not allowed");
  // Still the one head from before: the refused step did not send a request.
  EXPECT_EQ(other.heads().size(), 1u);
}

// With a receiver set, an error status must show in the response alone: the 200,000 bytes of the
// page go neither to the receiver nor into `body`, so a caller that writes chunks to a file does
// not store an error page there.
TEST(HttpClient, AStreamedRequestGetsNoneOfAnErrorPage) {
  Local<> srv;
  srv.server.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(200'000, 'e'), "text/html");
  });
  srv.start();
  Runtime rt(2);
  auto client = HttpClient::create();
  // Atomic because the receiver is called on the client's transfer thread and the test reads the
  // count on its own.
  std::atomic<int> chunks{0};
  HttpRequest req = get(srv.url("/gone"));
  req.on_chunk = [&](std::string_view, std::optional<uint64_t>) {
    ++chunks;
    return true;
  };
  auto result = run(rt, client, std::move(req));
  const auto& r = ok(result);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(chunks, 0);
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  Local<> srv;
  // Joins what the server saw with "|". A header that was not sent reads as an empty string, so a
  // GET without a body gives "GET||Bearer t|", which also shows that no Content-Type was made up
  // for it.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" +
                        req.get_header_value("Authorization") + "|" + req.body,
                    "text/plain");
  };
  srv.server.Post("/e", echo);
  srv.server.Delete("/e", echo);
  srv.server.Get("/e", echo);
  srv.start();
  Runtime rt(2);
  auto client = HttpClient::create();

  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string expected;
  } cases[] = {
      {"POST", R"({"a":1})", R"(POST|application/json|Bearer t|{"a":1})"},
      {"DELETE", "{}", "DELETE|application/json|Bearer t|{}"},
      {"GET", std::nullopt, "GET||Bearer t|"},
  };
  for (const auto& c : cases) {
    HttpRequest req = get(srv.url("/e"));
    req.method = c.method;
    req.headers = {{"Authorization", "Bearer t"}};
    if (c.body) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = c.body;
    }
    auto result = run(rt, client, std::move(req));
    EXPECT_EQ(ok(result).body, c.expected) << c.method;
  }

  // A GET with a body, as the account client sends for unknown methods (the test server
  // above would not read it, so a raw listener records the bytes).
  FakeProxy raw;
  // Here the listener is the origin itself and not a proxy, so the request line holds the bare
  // path and not the whole URL.
  HttpRequest req = get(raw.url() + "/api/v1/x");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = "{}";
  auto result = run(rt, client, std::move(req));
  EXPECT_EQ(ok(result).body, "via-proxy");
  auto heads = raw.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /api/v1/x HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("\r\nContent-Length: 2\r\n"), std::string::npos) << heads[0];
  EXPECT_TRUE(heads[0].ends_with("\r\n\r\n{}")) << heads[0];
  // libcurl can add "Expect: 100-continue" to a request with a body and hold the body back for an
  // interim answer, which this listener does not send.
  EXPECT_EQ(heads[0].find("Expect:"), std::string::npos) << heads[0];
}

// A line break in a method, header name or value would let one value add further header lines to
// the request. Such input has to be refused as a whole, with a message that names the header but
// does not repeat its value.
TEST(HttpClient, AHeadThatWouldNotStayOneLinePerHeaderIsNeverSent) {
  FakeProxy raw;
  Runtime rt(2);
  auto client = HttpClient::create();
  struct Case {
    std::string method;
    HttpHeaders headers;
    std::string refused;  // empty: sent
  };
  // Values are refused for CR, LF, NUL, other control characters and DEL (0x7f), while a tab,
  // bytes above 0x7f and an empty value pass. Names and the method have to be tokens, so a blank
  // or an empty name is refused. The explicit length 16 keeps the text behind the NUL (2 + 1 + 13
  // bytes), which a plain literal would lose.
  const Case cases[] = {
      {"GET", {{"Authorization", "Bearer AT\r\nX-Injected: 1"}}, "the header Authorization holds a control character"},
      {"GET", {{"Authorization", "Bearer AT\nX-Injected: 1"}}, "the header Authorization holds a control character"},
      {"GET", {{"x-hwid", "id\rX-Injected: 1"}}, "the header x-hwid holds a control character"},
      {"GET", {{"User-Agent", std::string("ua\0X-Injected: 1", 16)}}, "the header User-Agent holds a control character"},
      {"GET", {{"x-device-model", "m\x01"}}, "the header x-device-model holds a control character"},
      {"GET", {{"x-device-model", "m\x7f"}}, "the header x-device-model holds a control character"},
      {"GET", {{"X-Injected: 1\r\nX-Other", "v"}}, "a header name is not a token"},
      {"GET", {{"Bad Name", "v"}}, "a header name is not a token"},
      {"GET", {{"", "v"}}, "a header name is not a token"},
      {"POST\r\nX-Injected: 1", {}, "the method is not a token"},
      {"GET", {{"X-Fine", "tab\tand \xc3\xbc non-ASCII"}, {"X-Empty", ""}}, ""},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    HttpRequest req = get(raw.url() + "/x");
    req.method = c.method;
    req.headers = c.headers;
    auto result = run(rt, client, std::move(req));
    if (c.refused.empty()) {
      EXPECT_EQ(ok(result).body, "via-proxy");
      ++sent;
      continue;
    }
    auto* error = std::get_if<HttpError>(&result);
    ASSERT_TRUE(error) << c.refused;
    EXPECT_EQ(error->message, "refused: " + c.refused);
  }
  // Of the eleven cases one is sent, so a single head is expected, that of the last case, with its
  // tab and non-ASCII bytes unchanged.
  auto heads = raw.heads();
  ASSERT_EQ(heads.size(), sent) << "a refused request opens no connection";
  for (const auto& head : heads) EXPECT_EQ(head.find("X-Injected"), std::string::npos) << head;
  EXPECT_NE(heads.back().find("\r\nX-Fine: tab\tand \xc3\xbc non-ASCII\r\n"), std::string::npos) << heads.back();
}

TEST(HttpClient, StreamsTheBodyInChunksWithTheContentLength) {
  // 1 MiB, large enough that the body is expected in more than one piece.
  const std::string big(1 << 20, 'z');
  Local<> srv;
  srv.server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  srv.start();
  Runtime rt(2);
  auto client = HttpClient::create();

  std::string got;
  int chunks = 0;
  std::optional<uint64_t> announced;
  HttpRequest req = get(srv.url("/big"));
  req.on_chunk = [&](std::string_view chunk, std::optional<uint64_t> total) {
    got.append(chunk);
    ++chunks;
    // Keeps the value given with the last chunk; it has to be the full 1,048,576 bytes from the
    // Content-Length and not the size of the chunk.
    announced = total;
    return true;
  };
  auto result = run(rt, client, std::move(req));
  EXPECT_EQ(ok(result).status, 200);
  EXPECT_TRUE(ok(result).body.empty());
  EXPECT_EQ(got, big);
  EXPECT_GT(chunks, 1);
  EXPECT_EQ(announced, big.size());

  // A receiver that returns false ends the transfer, and the caller gets an error even though the
  // server had answered with success.
  HttpRequest abort = get(srv.url("/big"));
  abort.on_chunk = [](std::string_view, std::optional<uint64_t>) { return false; };
  auto aborted = run(rt, client, std::move(abort));
  ASSERT_TRUE(std::holds_alternative<HttpError>(aborted));
  EXPECT_EQ(std::get<HttpError>(aborted).message, "aborted by the receiver");
}

TEST(HttpClient, IgnoresProxiesFromTheEnvironment) {
  FakeProxy proxy;
  Local<> srv;
  srv.server.Get("/direct", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  srv.start();
  ScopedEnv e1("http_proxy", proxy.url());
  ScopedEnv e2("HTTP_PROXY", proxy.url());
  ScopedEnv e3("https_proxy", proxy.url());
  ScopedEnv e4("HTTPS_PROXY", proxy.url());
  ScopedEnv e5("all_proxy", proxy.url());
  ScopedEnv e6("ALL_PROXY", proxy.url());
  ScopedEnv e7("no_proxy", std::nullopt);
  ScopedEnv e8("NO_PROXY", std::nullopt);
  Runtime rt(2);
  auto client = HttpClient::create();
  auto result = run(rt, client, get(srv.url("/direct")));
  EXPECT_EQ(ok(result).body, "direct");
  EXPECT_TRUE(proxy.heads().empty());
}

TEST(HttpClient, AnExplicitProxyCarriesEveryRequestEvenWithNoProxySet) {
  FakeProxy proxy;
  // For libcurl "*" turns proxies off for every host, so the explicit option has to win over it.
  ScopedEnv e1("no_proxy", "*");
  ScopedEnv e2("NO_PROXY", "*");
  Runtime rt(2);
  auto client = HttpClient::create(via_proxy(proxy.url()));
  ASSERT_TRUE(client);
  // Names under .invalid do not resolve, so an answer can come through the proxy alone. The proxy
  // must get the whole URL in the request line, since it has to find the host itself.
  auto result = run(rt, client, get("http://sub.example.invalid/some/path?q=1"));
  EXPECT_EQ(ok(result).body, "via-proxy");
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET http://sub.example.invalid/some/path?q=1 HTTP/1.1\r\n")) << heads[0];

  // A proxy address that cannot be parsed makes create() return nothing, so the mistake shows
  // before any request is made.
  EXPECT_FALSE(HttpClient::create(via_proxy("http://[bad")));
}

TEST(HttpClient, TheWholeRequestTimeOutEndsASlowAnswer) {
  // Declared before `srv`, whose destructor waits for the handler that reads it.
  std::atomic<bool> release{false};
  Local<> srv;
  srv.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Waits at most 500 x 10 ms = 5 s, far beyond the request's 100 ms, so the time-out is what
    // ends the request.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("late", "text/plain");
  });
  srv.start();
  Runtime rt(2);
  auto client = HttpClient::create();
  HttpRequest req = get(srv.url("/slow"));
  req.timeout = std::chrono::milliseconds(100);
  auto result = run(rt, client, std::move(req));
  // Set as soon as the result is in, so that the server can be stopped without sitting out the
  // rest of the 5 s.
  release = true;
  ASSERT_TRUE(std::holds_alternative<HttpError>(result));
  EXPECT_TRUE(std::get<HttpError>(result).timed_out);
  // The message must not carry the requested path, so it can be shown or logged without giving
  // away the URL.
  EXPECT_EQ(std::get<HttpError>(result).message.find("/slow"), std::string::npos);
}

TEST(HttpClient, AWaitingRequestLeavesTheRuntimeThreadFree) {
  // With a single runtime thread, the answer only comes once another task on that thread has
  // run; a request that blocked the thread would end in its time-out instead.
  std::atomic<bool> release{false};
  Local<> srv;
  srv.server.Get("/gate", [&](const httplib::Request&, httplib::Response& res) {
    // The bound of 60 s keeps a failing run from hanging; the body then says "stuck" and the
    // comparison fails.
    for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content(release ? "released" : "stuck", "text/plain");
  });
  srv.start();
  Runtime rt(1);
  auto client = HttpClient::create();
  // Spelled out instead of calling run(), which returns once the answer is in: the second task has
  // to be spawned while the first is still waiting.
  std::promise<HttpResult> done;
  auto future = done.get_future();
  spawn_task(rt.executor(), [](std::shared_ptr<HttpClient> c, std::string url,
                               std::promise<HttpResult>& out) -> Task<> {
    out.set_value(co_await c->send(get(url)));
  }(client, srv.url("/gate"), done));
  spawn_task(rt.executor(), [](std::atomic<bool>& flag) -> Task<> {
    co_await sleep_for(std::chrono::milliseconds(20));
    flag = true;
  }(release));
  auto result = future.get();
  EXPECT_EQ(ok(result).body, "released");
}

TEST(HttpClient, ARequestThatOutlivesItsRuntimeIsDroppedSafely) {
  // The answer arrives after the runtime that waits for it is gone; handing it over would
  // touch the destroyed context (AddressSanitizer reports that).
  std::atomic<int> answered{0};
  Local<> srv;
  srv.server.Get("/late", [&](const httplib::Request&, httplib::Response& res) {
    // The runtime is given up after about 100 ms, so the answer comes roughly 200 ms after it is
    // gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.set_content("late", "text/plain");
    ++answered;
  });
  srv.start();
  auto client = HttpClient::create();
  {
    Runtime rt(1);
    // The line after co_await must not be reached: the coroutine is still suspended when its
    // runtime goes away, and its frame may not be resumed after that.
    spawn_task(rt.executor(), [](std::shared_ptr<HttpClient> c, std::string url) -> Task<> {
      co_await c->send(get(url));
      ADD_FAILURE() << "resumed on a runtime that was shut down";
    }(client, srv.url("/late")));
    // Gives the request time to reach the server; otherwise the runtime could end before anything
    // had been sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < 6000 && answered == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(answered, 1);
  // The counter goes up inside the handler, before the answer is written to the socket. This pause
  // leaves time for the answer to reach the client while it has no runtime to go to.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The client goes on serving other runtimes.
  Runtime rt(1);
  EXPECT_EQ(ok(run(rt, client, get(srv.url("/late")))).body, "late");
}

TEST(HttpClient, TrustsRootsNamedBySslCertFileAndDir) {
  TempDir dir;
  // Runs a shell command inside the temporary directory. The ASSERT leaves just this lambda, so
  // after a failed command the test goes on with its failure recorded.
  auto sh = [&](const std::string& cmd) {
    std::string full = "cd '" + dir.path().string() + "' && " + cmd + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
  };
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  sh("printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > leaf.ext");
  // Two independent roots, each signing the certificate of one server, so that trust in one can be
  // told apart from trust in both.
  for (std::string n : {"1", "2"}) {
    sh("openssl req -x509 " + ec + " -keyout ca" + n + ".key -out ca" + n +
       ".pem -days 2 -subj '/CN=Tuq Test CA " + n + "'");
    sh("openssl req " + ec + " -keyout srv" + n + ".key -out srv" + n + ".csr -subj '/CN=127.0.0.1'");
    sh("openssl x509 -req -in srv" + n + ".csr -CA ca" + n + ".pem -CAkey ca" + n +
       ".key -CAcreateserial -out srv" + n + ".pem -days 2 -extfile leaf.ext");
  }
  // OpenSSL finds a root in a directory by a file name made from the hash of its subject; rehash
  // creates those names, and without them ca2.pem would not be found.
  sh("mkdir hashed && cp ca2.pem hashed/ && openssl rehash hashed");

  // Returns a pointer because a Local, which owns a thread, cannot be copied. The certificate
  // files must exist by now, as the server is constructed from them.
  auto make = [&](const std::string& n) {
    auto s = std::make_unique<Local<httplib::SSLServer>>((dir / ("srv" + n + ".pem")).c_str(),
                                                          (dir / ("srv" + n + ".key")).c_str());
    s->server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("tls ok", "text/plain");
    });
    s->start();
    return s;
  };
  auto one = make("1");
  auto two = make("2");
  Runtime rt(2);
  auto client = HttpClient::create();

  // Unknown roots are refused before the variables name them (curl keeps the roots it has
  // loaded, so the refusals come first).
  {
    ScopedEnv f("SSL_CERT_FILE", std::nullopt);
    ScopedEnv d("SSL_CERT_DIR", std::nullopt);
    EXPECT_TRUE(std::holds_alternative<HttpError>(run(rt, client, get(one->url("/", "https")))));
    EXPECT_TRUE(std::holds_alternative<HttpError>(run(rt, client, get(two->url("/", "https")))));
  }
  {
    // Names the first root only. The refusal of the second server shows that the variable adds
    // this one root and does not switch the check off.
    ScopedEnv f("SSL_CERT_FILE", (dir / "ca1.pem").string());
    ScopedEnv d("SSL_CERT_DIR", std::nullopt);
    EXPECT_EQ(ok(run(rt, client, get(one->url("/", "https")))).body, "tls ok");
    EXPECT_TRUE(std::holds_alternative<HttpError>(run(rt, client, get(two->url("/", "https")))));
  }
  {
    ScopedEnv f("SSL_CERT_FILE", std::nullopt);
    // The variable holds a list separated by colons. The first entry does not exist and must not
    // keep the second from being searched.
    ScopedEnv d("SSL_CERT_DIR", "/nonexistent:" + (dir / "hashed").string());
    EXPECT_EQ(ok(run(rt, client, get(two->url("/", "https")))).body, "tls ok");
  }
}

// Covers one huge redirect target, one huge header and many ordinary ones, each with and without a
// receiver. The caller must be told the same reason in all of them, not a general transfer error.
TEST(HttpClient, AResponseHeaderTooLargeIsCalledSo) {
  struct Case {
    std::string name, head;
  } cases[] = {
      {"1 MB Location", "HTTP/1.1 302 Found\r\nLocation: /" + std::string(1 << 20, 'a') + "\r\nContent-Length: 0\r\n\r\n"},
      {"2 MB header", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\nContent-Length: 2\r\n\r\nok"},
      {"2 MB of headers", [] {
         std::string head = "HTTP/1.1 200 OK\r\n";
         // Each line is about 1 KB, so none is large by itself; together the 2048 lines come to
         // 2,067,370 bytes, which tests the sum.
         for (int i = 0; i < 2048; ++i) head += "X-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
         return head + "Content-Length: 2\r\n\r\nok";
       }()},
  };
  for (const auto& c : cases) {
    tuq::test::HostileServer server([&](const std::string&, tuq::test::HostileServer::Out& out) { out.write(c.head); });
    Runtime rt{1};
    auto client = HttpClient::create();
    for (bool streamed : {false, true}) {
      HttpRequest request = get(server.origin() + "/");
      // The announced bodies are 0 or 2 bytes, far below this limit, so the refusal cannot come
      // from the size of the body.
      request.max_body = 1 << 20;
      if (streamed) request.on_chunk = [](std::string_view, std::optional<uint64_t>) { return true; };
      HttpResult r = run(rt, client, std::move(request));
      auto* e = std::get_if<HttpError>(&r);
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(e->message, "the response header is too large") << c.name << (streamed ? ", streamed" : "");
    }
  }
}

// Growth by doubling would overshoot: a text a little over half the limit would get a buffer
// larger than the limit. The capacity is therefore checked after each append and not just the
// size.
TEST(AppendBounded, TheCapacityNeverPassesTheLimit) {
  const std::string chunk(16339, 'x');
  // With the limit 1000 the first chunk does not fit and the loop body does not run: 4 bytes stay,
  // 996 are left. With 1 MiB, 64 chunks fit, which makes 1,045,700 bytes with the 4 of "head" and
  // leaves 2,876.
  for (uint64_t limit : {uint64_t{1000}, uint64_t{1} << 20, (uint64_t{1} << 20) + 12345, uint64_t{32} << 20}) {
    // A small piece first, then full chunks until the next would not fit.
    std::string text = "head";
    uint64_t appended = text.size();
    while (append_bounded(text, chunk, limit)) {
      appended += chunk.size();
      ASSERT_LE(text.capacity(), limit) << limit;
    }
    // The append that ended the loop must have changed nothing: no part of the refused chunk may
    // be in the text.
    EXPECT_EQ(text.size(), appended) << limit;
    EXPECT_GT(appended + chunk.size(), limit) << limit;
    // What is left up to the limit still fits, and not a byte more.
    const size_t rest = static_cast<size_t>(limit - text.size());
    EXPECT_TRUE(append_bounded(text, std::string_view(chunk).substr(0, rest), limit)) << limit;
    EXPECT_FALSE(append_bounded(text, "x", limit)) << limit;
    EXPECT_EQ(text.size(), limit) << limit;
    EXPECT_LE(text.capacity(), limit) << limit;
  }
}

TEST(AppendBounded, MemoryRefusedIsToldApartFromTheLimit) {
  std::string small = "abc";
  // 3 + 2 = 5 bytes do not fit into 4. The text stays "abc" and is not filled up to "abcd".
  EXPECT_EQ(append_bounded(small, "de", 4).outcome, Appended::past_limit);
  EXPECT_EQ(small, "abc");
  if (!tuq::test::memory_is_measurable) GTEST_SKIP() << "the sanitizer needs more address space than this leaves";
  // The address space limit holds for a whole process, so it is set in a child. The child reports
  // by exit status, 0 for success, 1 for a wrong result and 2 for a failed set-up, and leaves
  // through _exit so that none of the parent's exit handlers run in it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Room for 64 MiB more, with a limit of 4 GiB: the text grows until memory is refused.
    uint64_t used = 0;
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      // The kernel gives the value in kB: "VmSize:   20480 kB" becomes 20,971,520 bytes. stoull
      // skips the blanks and stops at the unit.
      if (line.rfind("VmSize:", 0) == 0) used = std::stoull(line.substr(7)) * 1024;
    }
    const rlimit room{used + (64u << 20), used + (64u << 20)};
    if (used == 0 || ::setrlimit(RLIMIT_AS, &room) != 0) ::_exit(2);
    std::string text;
    // The 1 GiB cannot be had with 64 MiB of room. The request for it must leave the text usable
    // and not end the child with an exception.
    reserve_bounded(text, uint64_t{1} << 30);  // a length announced ahead that does not fit
    const std::string chunk(16339, 'x');
    uint64_t appended = 0;
    // Keeps the result of the append that stopped the loop. Success needs three things: the reason
    // is memory and not the limit, the text still holds exactly what was appended, and that is
    // over 8 MiB, or at least 514 chunks. The bar lies well below 64 MiB because the old and the
    // new buffer exist side by side while the text grows.
    Appended last;
    while ((last = append_bounded(text, chunk, uint64_t{4} << 30))) appended += chunk.size();
    ::_exit(last.outcome == Appended::no_memory && text.size() == appended && appended > (8u << 20) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // False if a signal ended the child, as when an uncaught std::bad_alloc aborts it, so this
  // failure is told apart from a wrong exit status.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A limit is an upper bound and not a promise that so much memory exists: an append that would fit
// in memory must work even where a buffer of the limit's size cannot be had.
TEST(AppendBounded, WithoutTheAddressSpaceForTheLimitItGrowsAsItCan) {
  if (!tuq::test::memory_is_measurable) GTEST_SKIP() << "the sanitizer needs more address space than this leaves";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Room for what is used now and 256 MiB more, not for a 4 GiB limit.
    uint64_t used = 0;
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmSize:", 0) == 0) used = std::stoull(line.substr(7)) * 1024;
    }
    const rlimit room{used + (256u << 20), used + (256u << 20)};
    if (used == 0 || ::setrlimit(RLIMIT_AS, &room) != 0) ::_exit(2);
    // Starts at 3 << 19 = 1,572,864 bytes, so the append of 4096 should end at 1,576,960. The
    // capacity must stay under 64 MiB, which shows that the text grew by a modest step and did not
    // take most of the 256 MiB of room.
    std::string text(3 << 19, 'x');
    const bool appended = append_bounded(text, std::string(4096, 'y'), uint64_t{4} << 30);
    ::_exit(appended && text.size() == (3 << 19) + 4096 && text.capacity() < (64u << 20) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // As above, a child ended by a signal fails here before its exit status is looked at.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

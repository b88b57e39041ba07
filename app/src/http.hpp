#pragma once
// HTTP client on libcurl. Requests run on a few background transfer threads shared by every
// client; a runtime thread only starts a request and is resumed when it has ended.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bounded_append.hpp"
#include "runtime.hpp"

namespace tuq {

struct HttpOptions {
  // Every request, whatever its scheme, goes through this proxy ("http://127.0.0.1:23808").
  // None means no proxy at all: neither the environment's nor the system's.
  std::optional<std::string> proxy;
  std::chrono::milliseconds connect_timeout{10'000};  // 0: curl's default
  std::chrono::milliseconds timeout{25'000};          // whole request; 0: none
  // The TLS key-exchange groups offered, in order ("X25519:P-256"); the first gets the key share.
  // None, or a list this OpenSSL cannot use: the system's.
  std::optional<std::string> tls_groups;
  // TLS sessions are kept for, and resumed by, every client with this set: a resumed handshake
  // skips the server's certificate, which costs most of a handshake's CPU time.
  bool share_tls_sessions = false;
};

// The settings of the shared client: no proxy, 10 s to connect, 25 s per request.
inline HttpOptions shared_http_options() { return HttpOptions{}; }

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  // "GET", "POST", "DELETE", ... sent as given. A body is sent with any method.
  std::string method = "GET";
  std::string url;
  // A method or header name that is not an HTTP token, or a value with a control character
  // other than tab (CR, LF, NUL, ...), refuses the request before anything is sent.
  HttpHeaders headers;
  std::optional<std::string> body;
  // Replaces the client's whole-request time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Off: a 3xx answer is the response itself, not a step to another URL. On: GET and HEAD
  // follow at most max_redirects steps; a step to another origin takes along only the
  // headers that carry nothing of the user (User-Agent, Accept, Range).
  bool follow_redirects = true;
  // Every URL of the request, its redirects included, must be https, except those of
  // plain_origin ("http://127.0.0.1:8090", the local test back end).
  bool https_only = false;
  std::optional<std::string> plain_origin;
  // The body may not be longer: a larger Content-Length ends the request before the body is
  // read, and so does the first byte past the limit. The body grows by append_bounded.
  // Memory that runs out ends the request with an error, never the process.
  std::optional<uint64_t> max_body;
  // Receives the body of a 2xx answer piece by piece on the transfer thread instead of
  // collecting it, with the announced content length when there is one; the body of any other
  // answer is dropped. Returning false aborts the transfer; std::bad_alloc thrown from it ends
  // the request as out of memory.
  std::function<bool(std::string_view chunk, std::optional<uint64_t> content_length)> on_chunk;
  // What becomes of the connection when the request has ended: kept for a later request, kept
  // only after a 2xx answer (any other is given back as soon as its head has arrived, without
  // its body), or closed. A caller that counts its connections closes them.
  enum class Keep { always, after_success, never };
  Keep keep_connection = Keep::always;
};

inline constexpr int max_redirects = 5;

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response, in arrival order, values as sent
  std::string body;     // empty when on_chunk took the body
  std::string url;      // the URL that gave this response (after redirects)
  // From the moment its transfer thread started the request that gave this response (not
  // when it was handed over: it may wait there behind other transfers) to the first byte of
  // the response; connection and TLS set-up included.
  std::chrono::microseconds head_time{0};

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpError {
  // curl's description; it never carries the request URL.
  std::string message;
  bool timed_out = false;
  bool too_large = false;  // the body would pass the request's max_body
  // Memory for the answer (or for the receiver's work on it) could not be had; the message
  // is then "out of memory".
  bool out_of_memory = false;
};

using HttpResult = std::variant<HttpResponse, HttpError>;

class HttpClient {
 public:
  // None when libcurl cannot be set up or the proxy address is not a URL.
  static std::shared_ptr<HttpClient> create(HttpOptions options = shared_http_options());

  const HttpOptions& options() const { return options_; }

  // How many transfer threads there are; clients take them in turn.
  static unsigned transfer_threads();

  // Completes on the caller's executor with signature void(HttpResult).
  template <class Token>
  auto async_send(HttpRequest request, Token&& token) const {
    return asio::async_initiate<Token, void(HttpResult)>(
        [this](auto handler, HttpRequest req) {
          asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
          start(std::move(req), std::move(ex),
                asio::any_completion_handler<void(HttpResult)>(std::move(handler)));
        },
        token, std::move(request));
  }

  Task<HttpResult> send(HttpRequest request) const {
    co_return co_await async_send(std::move(request), asio::use_awaitable);
  }

  explicit HttpClient(HttpOptions options) : options_(std::move(options)) {}

 private:
  void start(HttpRequest request, asio::any_io_executor executor,
             asio::any_completion_handler<void(HttpResult)> handler) const;

  HttpOptions options_;
  unsigned lane_ = 0;  // which transfer thread runs this client's requests
  mutable std::atomic<bool> used_{false};  // a request has been started
};

}  // namespace tuq

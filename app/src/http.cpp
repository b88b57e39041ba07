#include "http.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "tuq/text.hpp"

namespace tuq {

namespace {

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest request;
  HttpResponse response;
  bool aborted_by_receiver = false;
  char error[CURL_ERROR_SIZE] = {};
  asio::any_io_executor executor;  // where the waiting task resumes
  asio::any_completion_handler<void(HttpResult)> handler;

  // The handler is only ever move-constructed: its move assignment recurses forever in
  // Boost 1.81.
  Transfer(asio::any_io_executor ex, asio::any_completion_handler<void(HttpResult)> h)
      : executor(std::move(ex)), handler(std::move(h)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

// Hands the result to the waiting task on its own executor. The request's callback goes along
// so that whatever it holds is released there, not on the transfer thread.
void complete(std::unique_ptr<Transfer> t, HttpResult result) {
  auto handler = std::move(t->handler);
  auto on_chunk = std::move(t->request.on_chunk);
  auto ex = std::move(t->executor);
  t.reset();
  asio::post(ex, [h = std::move(handler), cb = std::move(on_chunk), r = std::move(result)]() mutable {
    cb = nullptr;
    std::move(h)(std::move(r));
  });
}

// One transfer thread for the whole process, driving a curl multi handle. It lives until
// exit; the exit handler stops it before OpenSSL's own clean-up runs.
class Engine {
 public:
  static Engine* instance() {
    static Engine* engine = [] () -> Engine* {
      if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
      CURLM* multi = curl_multi_init();
      if (!multi) return nullptr;
      auto* e = new Engine(multi);
      std::atexit([] { instance()->stop(); });
      return e;
    }();
    return engine;
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        incoming_.push_back(std::move(t));
        curl_multi_wakeup(multi_);
        return;
      }
    }
    complete(std::move(t), HttpError{"client shut down", false});
  }

 private:
  explicit Engine(CURLM* multi) : multi_(multi) {
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      curl_multi_wakeup(multi_);
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // whatever still runs is abandoned with the process
        fresh.swap(incoming_);
      }
      for (auto& t : fresh) {
        CURL* easy = t->easy;
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
          complete(std::move(t), HttpError{"cannot start the transfer", false});
          continue;
        }
        active_.emplace(easy, std::move(t));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = std::move(it->second);
        active_.erase(it);
        CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_, t->easy);
        finish(std::move(t), code);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  static void finish(std::unique_ptr<Transfer> t, CURLcode code) {
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = status;
      HttpResponse response = std::move(t->response);
      complete(std::move(t), std::move(response));
      return;
    }
    HttpError error;
    if (t->aborted_by_receiver) {
      error.message = "aborted by the receiver";
    } else if (t->error[0]) {
      error.message = t->error;
    } else {
      error.message = curl_easy_strerror(code);
    }
    error.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    complete(std::move(t), std::move(error));
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  bool stopping_ = false;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;  // transfer thread only
  std::thread thread_;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (redirect, 100-continue, proxy CONNECT): keep only the last one's.
    t->response.headers.clear();
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.emplace_back(std::string(name), std::string(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->request.on_chunk) {
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<uint64_t> total;
    if (length >= 0) total = static_cast<uint64_t>(length);
    if (!t->request.on_chunk(std::string_view(data, n), total)) {
      t->aborted_by_receiver = true;
      return 0;
    }
    return n;
  }
  t->response.body.append(data, n);
  return n;
}

// Adds the roots named by SSL_CERT_FILE / SSL_CERT_DIR to the system's, as OpenSSL's own
// tools do; curl alone would only use its built-in bundle.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store) return CURLE_OK;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    X509_STORE_load_file(store, file);
  }
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs && *dirs) {
    std::string_view rest(dirs);
    while (!rest.empty()) {
      size_t sep = rest.find(':');
      std::string dir(rest.substr(0, sep));
      if (!dir.empty()) X509_STORE_load_path(store, dir.c_str());
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }
  ERR_clear_error();
  return CURLE_OK;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals_ascii(h.first, name)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals_ascii(h.first, name)) return std::string_view(h.second);
  }
  return std::nullopt;
}

std::shared_ptr<HttpClient> HttpClient::create(HttpOptions options) {
  if (!Engine::instance()) return nullptr;
  if (options.proxy) {
    CURLU* url = curl_url();
    if (!url) return nullptr;
    bool ok = curl_url_set(url, CURLUPART_URL, options.proxy->c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(url);
    if (!ok) return nullptr;
  }
  return std::make_shared<HttpClient>(std::move(options));
}

void HttpClient::start(HttpRequest request, asio::any_io_executor executor,
                       asio::any_completion_handler<void(HttpResult)> handler) const {
  auto t = std::make_unique<Transfer>(std::move(executor), std::move(handler));
  t->request = std::move(request);
  t->easy = curl_easy_init();
  if (!t->easy) {
    complete(std::move(t), HttpError{"cannot create a transfer", false});
    return;
  }
  CURL* e = t->easy;
  const HttpRequest& req = t->request;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // An empty proxy switches off every proxy, the environment's included; an empty no-proxy
  // list keeps no_proxy from exempting hosts from an explicit one.
  curl_easy_setopt(e, CURLOPT_PROXY, options_.proxy ? options_.proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  }
  auto timeout = req.timeout.value_or(options_.timeout);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() > 0 ? timeout.count() : 0));
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  for (const auto& [name, value] : req.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (!has_header(req.headers, "Expect")) {
    t->header_list = curl_slist_append(t->header_list, "Expect:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  Engine::instance()->submit(std::move(t));
}

}  // namespace tuq

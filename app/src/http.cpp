#include "http.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <queue>
#include <tuple>
#include <string>
#include <thread>
#include <unordered_map>

#include "tuq/process_limits.hpp"
#include "tuq/text.hpp"

namespace tuq {

namespace {

// Whether the context a waiting task runs on still exists. A request may end after its
// runtime has gone (a test's fixture, or the exit of the process), and posting to a destroyed
// context is a use after free; the context closes its gate while it shuts down.
struct GateState {
  std::mutex mutex;
  bool open = true;
};

class CompletionGate final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit CompletionGate(asio::execution_context& context)
      : asio::execution_context::service(context), state_(std::make_shared<GateState>()) {}
  std::shared_ptr<GateState> state() const { return state_; }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->open = false;
  }
  std::shared_ptr<GateState> state_;
};
asio::execution_context::id CompletionGate::id;

HttpError out_of_memory_error();

// What a finished request hands to its task. It is made with the request, so that handing it
// over needs no memory for itself.
struct Completion {
  // The handler is only ever move-constructed: its move assignment recurses forever in
  // Boost 1.81.
  explicit Completion(asio::any_completion_handler<void(HttpResult)> h) : handler(std::move(h)) {}
  void operator()() {
    on_chunk = nullptr;
    std::move(handler)(std::move(result));
  }
  asio::any_completion_handler<void(HttpResult)> handler;
  std::function<bool(std::string_view, std::optional<uint64_t>)> on_chunk;  // released with the task
  HttpResult result;
};

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest request;
  HttpResponse response;
  std::string url;  // of the current step
  std::string tls_groups;  // read when a connection is set up
  int redirects = 0;
  std::chrono::steady_clock::time_point deadline{};  // none when the time-out is 0
  // Of the response being received.
  long head_status = 0;
  std::optional<uint64_t> head_length;
  bool following = false;    // a redirect that will be followed: its body is dropped
  bool to_receiver = false;  // the body goes to on_chunk
  uint64_t received = 0;
  bool aborted_by_receiver = false;
  bool too_large = false;
  bool out_of_memory = false;  // a callback could not have the memory it needed
  uint64_t head_bytes = 0;  // of the response head being received
  bool head_done = false;
  bool head_too_large = false;
  bool dropped_after_failure = false;  // a non-2xx answer of a Keep::after_success request
  char error[CURL_ERROR_SIZE] = {};
  bool follow_up = false;  // its client has sent a request before: a connection may be kept
  // Of the current step, on the transfer thread.
  uint64_t order = 0;         // when the thread started it: the earlier, the sooner served
  bool requested = false;     // connected (or on a kept connection) and the request sent
  bool kept = false;          // sent on a connection that served a transfer before
  std::chrono::steady_clock::time_point requested_at{};
  bool head_clocked = false;  // the first byte of a response head has been read
  // How long this transfer's ready socket waited while the thread served other transfers,
  // in all and up to the first byte of the head: the head time leaves that out. ready_since:
  // the socket is ready and queued, since then.
  std::chrono::steady_clock::duration waited{};
  std::chrono::steady_clock::duration waited_to_head{};
  std::optional<std::chrono::steady_clock::time_point> ready_since;

  // The wait ends now: the thread serves this transfer.
  void served() {
    if (ready_since) waited += std::chrono::steady_clock::now() - *std::exchange(ready_since, std::nullopt);
  }
  asio::any_io_executor executor;  // where the waiting task resumes
  std::shared_ptr<GateState> gate;  // of the executor's context
  std::shared_ptr<Completion> completion;

  Transfer(asio::any_io_executor ex, asio::any_completion_handler<void(HttpResult)> h)
      : executor(std::move(ex)),
        gate(asio::use_service<CompletionGate>(asio::query(executor, asio::execution::context)).state()),
        completion(std::make_shared<Completion>(std::move(h))) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

// Hands the result to the waiting task on its own executor. The request's callback goes along
// so that whatever it holds is released there, not on the transfer thread. When that context
// is gone the task can never resume: what it left is kept, unrun and unfreed, since freeing it
// here could touch what the context owned.
// Posting needs a little memory; when even that is refused, the answer gives back its own (the
// task then learns that memory ran out) and the post is tried again for a while.
void complete(std::unique_ptr<Transfer> t, HttpResult result) {
  std::shared_ptr<Completion> done = std::move(t->completion);
  done->on_chunk = std::move(t->request.on_chunk);
  done->result = std::move(result);
  auto ex = std::move(t->executor);
  auto gate = std::move(t->gate);
  t.reset();
  std::lock_guard lock(gate->mutex);
  if (gate->open) {
    for (int tries = 0; tries < 200; ++tries) {
      try {
        asio::post(ex, [done] { (*done)(); });
        return;
      } catch (const std::bad_alloc&) {
        done->result = out_of_memory_error();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return;  // the task never resumes; its frame goes with the handler
  }
  static std::mutex orphans_mutex;
  static auto* orphans = new std::vector<std::shared_ptr<void>>;
  std::lock_guard keep(orphans_mutex);
  orphans->push_back(std::move(done));
  orphans->push_back(std::make_shared<asio::any_io_executor>(std::move(ex)));
}

// Short enough for the string's own buffer: making this error needs no memory.
HttpError out_of_memory_error() {
  HttpError error{"out of memory", false};
  error.out_of_memory = true;
  return error;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    Origin o;
    bool ok = true;
    for (auto [part, slot, flags] : {std::tuple{CURLUPART_SCHEME, &o.scheme, 0u},
                                     std::tuple{CURLUPART_HOST, &o.host, 0u},
                                     std::tuple{CURLUPART_PORT, &o.port, unsigned(CURLU_DEFAULT_PORT)}}) {
      char* text = nullptr;
      if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) {
        ok = false;
        break;
      }
      *slot = ascii_lower(text);
      curl_free(text);
    }
    if (ok) out = std::move(o);
  }
  curl_url_cleanup(u);
  return out;
}

// Why `url` may not be used by the request, or none when it may.
std::optional<std::string> refusal(const HttpRequest& req, const std::string& url) {
  auto origin = origin_of(url);
  if (!origin) return "not a URL";
  if (origin->scheme == "https") return std::nullopt;
  if (origin->scheme != "http") return origin->scheme + " is not allowed";
  if (!req.https_only) return std::nullopt;
  if (req.plain_origin && origin_of(*req.plain_origin) == origin) return std::nullopt;
  return "plain http is not allowed";
}

// Only these go along to another origin: none of them says anything of the user.
bool travels_to_other_origins(std::string_view header) {
  return iequals_ascii(header, "User-Agent") || iequals_ascii(header, "Accept") || iequals_ascii(header, "Range");
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals_ascii(h.first, name)) return true;
  }
  return false;
}

bool is_token_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Why the method or a header would not go out as the one line it is meant to be, or none.
// Header values come from outside (tokens in the back end's answers, the stored hardware id):
// a CR or LF in one would end the line and start a header of the sender's choosing.
std::optional<std::string> malformed_head(const HttpRequest& req) {
  if (!is_token(req.method)) return std::string("the method is not a token");
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name)) return std::string("a header name is not a token");
    for (char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7F) return "the header " + name + " holds a control character";
    }
  }
  return std::nullopt;
}

// Points the handle at t.url with the request's headers (only the harmless ones once the
// request has left its first origin) and the time left; clears what the last step received.
std::optional<std::string> prepare_step(Transfer& t, bool same_origin) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  if (t.header_list) curl_slist_free_all(t.header_list);
  t.header_list = nullptr;
  if (!same_origin) {
    auto& h = t.request.headers;
    h.erase(std::remove_if(h.begin(), h.end(), [](const auto& p) { return !travels_to_other_origins(p.first); }),
            h.end());
  }
  for (const auto& [name, value] : t.request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  if (!has_header(t.request.headers, "Expect")) t.header_list = curl_slist_append(t.header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  if (t.deadline != std::chrono::steady_clock::time_point{}) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string("Operation timed out");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  t.response = HttpResponse{};
  t.head_status = 0;
  t.head_length.reset();
  t.following = t.to_receiver = false;
  t.received = 0;
  t.head_bytes = 0;
  t.head_done = t.head_too_large = false;
  t.requested = t.head_clocked = t.kept = false;
  t.waited = t.waited_to_head = {};
  t.ready_since.reset();
  return std::nullopt;
}

// When the oldest unread bytes of a socket reached it, on the steady clock; none without the
// kernel's time stamp.
std::optional<std::chrono::steady_clock::time_point> arrival_of_unread(int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(fd, &msg, MSG_PEEK | MSG_DONTWAIT) < 1) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec at{};
    std::memcpy(&at, CMSG_DATA(c), sizeof at);
    timespec real{};
    const auto now = std::chrono::steady_clock::now();
    ::clock_gettime(CLOCK_REALTIME, &real);
    const auto age = std::chrono::seconds(real.tv_sec - at.tv_sec) + std::chrono::nanoseconds(real.tv_nsec - at.tv_nsec);
    if (age.count() < 0) return std::nullopt;
    return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
  }
  return std::nullopt;
}

// A few transfer threads for the whole process, each driving a curl multi handle of its own.
// One thread would set up every TLS connection in turn, and a latency test opens thousands at
// once. A client keeps to one thread so that its connections are reused. The threads live
// until exit; the exit handler stops them before OpenSSL's own clean-up runs.
// Each thread waits on its sockets with epoll and lets curl act on the ones that are ready
// (curl_multi_socket_action): curl_multi_perform and curl_multi_poll walk every transfer of
// the thread on each wake-up, which with thousands of transfers costs more than the transfers.
// A thread that sets up hundreds of TLS connections at once has more ready sockets than it
// can serve at once. It takes them off epoll into queues of its own (each socket armed for one
// event at a time) and serves first the sockets of transfers that wait for a response head,
// then the others, those of the transfers it started first before later ones (which then
// finish their set-up sooner and leave a TLS session for the later ones), looking again for
// ready sockets every slice.
// A response thus waits at most about a slice behind other transfers' set-up, and what it
// does wait after it was seen ready (on a kept connection: after its first bytes arrived) is
// left out of its head time.
class Engine {
 public:
  // None when libcurl cannot be set up.
  static Engine* at(unsigned lane) {
    static std::vector<Engine*>* engines = [] {
      auto* all = new std::vector<Engine*>;
      if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return all;
      for (unsigned i = 0; i < lanes(); ++i) {
        Engine* engine = create();
        if (!engine) break;
        all->push_back(engine);
      }
      std::atexit([] {
        for (Engine* e : *engines) e->stop();
      });
      return all;
    }();
    if (engines->empty()) return nullptr;
    return (*engines)[lane % engines->size()];
  }

  // Half the processors the process may use (its affinity, its cgroup's quota), not the
  // machine's: threads beyond those only take turns.
  static unsigned lanes() { return std::clamp(usable_processors() / 2, 1u, 8u); }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        incoming_.push_back(std::move(t));
        wake();
        return;
      }
    }
    complete(std::move(t), HttpError{"client shut down", false});
  }

 private:
  static Engine* create() {
    CURLM* multi = curl_multi_init();
    if (!multi) return nullptr;
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    if (epoll < 0 || wake < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev) != 0) {
      if (epoll >= 0) ::close(epoll);
      if (wake >= 0) ::close(wake);
      curl_multi_cleanup(multi);
      return nullptr;
    }
    return new Engine(multi, epoll, wake);
  }

  Engine(CURLM* multi, int epoll, int wake) : multi_(multi), epoll_(epoll), wake_(wake) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Kept connections wait for their clients' next requests even while thousands are open:
    // curl's own limit (four per transfer it runs) closes the oldest of them in a burst.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_kept_connections);
    thread_ = std::thread([this] { run(); });
  }

  void wake() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  // curl says which of a socket's events it waits for. A socket taken into a queue is armed
  // again once it has been served.
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* self, void*) {
    auto* engine = static_cast<Engine*>(self);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(engine->epoll_, EPOLL_CTL_DEL, s, nullptr);
      engine->watches_.erase(s);
      return 0;
    }
    auto [it, fresh] = engine->watches_.try_emplace(s);
    Watch& w = it->second;
    if (fresh) w.serial = ++engine->serials_;
    w.want = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    char* transfer = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
    w.owner = easy;
    w.owner_order = transfer ? reinterpret_cast<Transfer*>(transfer)->order : 0;
    if (!w.queued) engine->arm(s, w.want, fresh);
    return 0;
  }

  void arm(int fd, uint32_t want, bool fresh) const {
    epoll_event ev{};
    ev.data.fd = fd;
    ev.events = want | EPOLLONESHOT;
    if (::epoll_ctl(epoll_, fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
      ::epoll_ctl(epoll_, fresh ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    }
  }

  // curl says when it next wants to run its timers (-1: no timer).
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* engine = static_cast<Engine*>(self);
    if (timeout_ms < 0) {
      engine->timer_.reset();
    } else {
      engine->timer_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  // A socket curl watches, and the transfer that last told curl what it waits for on it.
  struct Watch {
    uint64_t serial = 0;  // tells a socket from a later one with the same number
    uint32_t want = 0;    // epoll events
    int flags = 0;        // CURL_CSELECT_* seen while queued
    bool queued = false;  // taken off epoll until served
    CURL* owner = nullptr;
    uint64_t owner_order = 0;  // tells the owner from a later transfer at the same address
  };
  struct Ready {
    int fd;
    uint64_t serial;
    uint64_t order = 0;  // of its transfer
    bool operator<(const Ready& o) const { return order > o.order; }  // the earliest on top
  };

  Transfer* owner(const Watch& w) {
    auto it = active_.find(w.owner);
    return it == active_.end() || it->second->order != w.owner_order ? nullptr : it->second.get();
  }

  bool has_ready() const { return !heads_.empty() || !others_.empty(); }

  std::optional<Ready> next_ready() {
    if (!heads_.empty()) {
      Ready r = heads_.front();
      heads_.pop_front();
      return r;
    }
    if (!others_.empty()) {
      Ready r = others_.top();
      others_.pop();
      return r;
    }
    return std::nullopt;
  }

  // Waits up to wait_ms for ready sockets and queues them.
  void poll(int wait_ms, std::vector<epoll_event>& ready) {
    const int n = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), wait_ms);
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      const uint32_t events = ready[i].events;
      if (fd == wake_) {
        uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
        continue;
      }
      auto it = watches_.find(fd);
      if (it == watches_.end()) continue;
      Watch& w = it->second;
      if (events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) w.flags |= CURL_CSELECT_IN;
      if (events & EPOLLOUT) w.flags |= CURL_CSELECT_OUT;
      if (events & EPOLLERR) w.flags |= CURL_CSELECT_ERR;
      if (w.queued) continue;
      w.queued = true;
      Transfer* t = owner(w);
      if (t && !t->ready_since) {
        t->ready_since = now;
        // On a kept connection nothing but the response comes after the request, so the
        // oldest unread bytes are its first and their arrival is when the wait began, however
        // long the thread was busy before it looked.
        if (t->kept && t->requested && !t->head_clocked) {
          if (auto at = arrival_of_unread(fd); at && *at >= t->requested_at && *at < now) t->ready_since = *at;
        }
      }
      if (t && t->requested && !t->head_clocked) {
        heads_.push_back({fd, w.serial});
      } else {
        others_.push({fd, w.serial, t ? t->order : UINT64_MAX});
      }
    }
  }

  // curl's due timers, before a socket is served: curl would otherwise run them first within
  // that socket's call, and the socket's transfer would be clocked after them.
  void run_due_timers() {
    if (!timer_ || std::chrono::steady_clock::now() < *timer_) return;
    timer_.reset();  // the call may set the next one
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    collect_done();
  }

  void serve(Ready r) {
    run_due_timers();
    auto it = watches_.find(r.fd);
    if (it == watches_.end() || it->second.serial != r.serial) return;  // gone meanwhile
    Watch& w = it->second;
    if (Transfer* t = owner(w)) t->served();
    const int flags = std::exchange(w.flags, 0);
    int running = 0;
    curl_multi_socket_action(multi_, r.fd, flags, &running);
    it = watches_.find(r.fd);
    if (it != watches_.end() && it->second.serial == r.serial) {
      it->second.queued = false;
      arm(r.fd, it->second.want, false);
    }
    collect_done();
  }

  // Hands the transfers over to curl, a few per round (curl sets up each one it is given at its
  // next call, all in that one call). A client's later requests go first, on their kept
  // connections; the others not while set-up work waits that the thread cannot serve at once:
  // a started transfer whose next step waits here is one whose peer waits too.
  void start_waiting() {
    for (size_t i = 0; i < starts_per_round; ++i) {
      auto& from = !waiting_follow_ups_.empty() ? waiting_follow_ups_ : waiting_;
      if (from.empty() || (&from == &waiting_ && others_.size() >= start_backlog)) break;
      auto t = std::move(from.front());
      from.pop_front();
      add(std::move(t));
    }
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      auto t = std::move(it->second);
      active_.erase(it);
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi_, t->easy);
      // Memory that runs out while the result is made still ends the request.
      try {
        if (code == CURLE_OK && t->following) {
          follow(t);
        } else {
          finish(t, code);
        }
      } catch (const std::bad_alloc&) {
        if (t) complete(std::move(t), out_of_memory_error());
      }
    }
  }

  void run() {
    std::vector<epoll_event> ready(256);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // whatever still runs is abandoned with the process
        for (auto& t : incoming_) (t->follow_up ? waiting_follow_ups_ : waiting_).push_back(std::move(t));
        incoming_.clear();
      }
      start_waiting();
      int wait_ms = 0;
      if (!has_ready() && waiting_.empty() && waiting_follow_ups_.empty()) {
        wait_ms = 1000;
        if (timer_) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer_ - std::chrono::steady_clock::now());
          wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
        }
      }
      poll(wait_ms, ready);
      run_due_timers();
      const auto slice_end = std::chrono::steady_clock::now() + slice;
      while (auto r = next_ready()) {
        serve(*r);
        if (std::chrono::steady_clock::now() >= slice_end) break;
      }
    }
  }

  // Hands the transfer to curl; it stays owned by this thread until it ends.
  void add(std::unique_ptr<Transfer> t) {
    CURL* easy = t->easy;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>>::iterator slot;
    try {
      slot = active_.emplace(easy, nullptr).first;  // a failure here leaves t alone
    } catch (const std::bad_alloc&) {
      complete(std::move(t), out_of_memory_error());
      return;
    }
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      active_.erase(slot);
      complete(std::move(t), HttpError{"cannot start the transfer", false});
      return;
    }
    t->order = ++started_;
    slot->second = std::move(t);
  }

  // The next step of a followed redirect, on the same handle. `t` is left to the caller when
  // memory runs out.
  void follow(std::unique_ptr<Transfer>& t) {
    char* location = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
    if (!location) {  // a 3xx without a usable Location is the answer itself
      finish(t, CURLE_OK);
      return;
    }
    std::string next = location;
    if (++t->redirects > max_redirects) {
      complete(std::move(t), HttpError{"too many redirects", false});
      return;
    }
    if (auto refused = refusal(t->request, next)) {
      complete(std::move(t), HttpError{"redirect refused: " + *refused, false});
      return;
    }
    const bool same_origin = origin_of(next) == origin_of(t->url);
    t->url = std::move(next);
    if (auto why = prepare_step(*t, same_origin)) {
      complete(std::move(t), HttpError{*why, false});
      return;
    }
    add(std::move(t));
  }

  // `t` is left to the caller when memory runs out.
  static void finish(std::unique_ptr<Transfer>& t, CURLcode code) {
    if (code == CURLE_OK || t->dropped_after_failure) {
      long status = t->head_status;
      if (code == CURLE_OK) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = status;
      t->response.url = t->url;
      curl_off_t head_us = 0;
      curl_easy_getinfo(t->easy, CURLINFO_STARTTRANSFER_TIME_T, &head_us);
      const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(t->waited_to_head);
      t->response.head_time = std::max(std::chrono::microseconds(head_us) - waited, std::chrono::microseconds(1));
      HttpResponse response = std::move(t->response);
      complete(std::move(t), std::move(response));
      return;
    }
    HttpError error;
    if (t->out_of_memory || (code == CURLE_OUT_OF_MEMORY && t->head_done && !t->head_too_large)) {
      complete(std::move(t), out_of_memory_error());
      return;
    }
    // curl refuses a header line past its own limit as if memory had run out.
    if (t->head_too_large || (code == CURLE_OUT_OF_MEMORY && !t->head_done)) {
      error.message = "the response header is too large";
    } else if (t->too_large) {
      error.message = "the answer is larger than " + std::to_string(*t->request.max_body) + " bytes";
      error.too_large = true;
    } else if (t->aborted_by_receiver) {
      error.message = "aborted by the receiver";
    } else if (t->error[0]) {
      error.message = t->error;
    } else {
      error.message = curl_easy_strerror(code);
    }
    error.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    complete(std::move(t), std::move(error));
  }

  // How long the thread serves queued sockets before it looks for ready ones again.
  static constexpr std::chrono::microseconds slice{1000};
  static constexpr size_t starts_per_round = 32;
  static constexpr size_t start_backlog = 32;
  static constexpr long max_kept_connections = 16384;

  CURLM* multi_;
  const int epoll_;
  const int wake_;  // eventfd: new transfers or the stop
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  bool stopping_ = false;
  // The transfer thread's own.
  std::optional<std::chrono::steady_clock::time_point> timer_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
  // Handed over, not yet given to curl: clients' later requests, and the others.
  std::deque<std::unique_ptr<Transfer>> waiting_follow_ups_;
  std::deque<std::unique_ptr<Transfer>> waiting_;
  std::unordered_map<int, Watch> watches_;
  uint64_t serials_ = 0;
  uint64_t started_ = 0;
  std::deque<Ready> heads_;               // sockets of transfers that wait for a response head
  std::priority_queue<Ready> others_;     // the rest, those of the earliest started transfers first
  std::thread thread_;
};

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<uint64_t> parse_length(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

constexpr uint64_t max_head_bytes = 256 << 10;

// At the blank line that ends a response head: what becomes of its body.
bool head_complete(Transfer* t) {
  if (t->head_status >= 100 && t->head_status < 200) return true;  // an interim response
  const HttpRequest& req = t->request;
  const bool may_follow = req.follow_redirects && (req.method == "GET" || req.method == "HEAD");
  t->following = may_follow && is_redirect_status(t->head_status) && t->response.header("Location");
  if (t->following) return true;
  // Ending the transfer here closes its connection; finish() gives the answer back.
  if (req.keep_connection == HttpRequest::Keep::after_success && (t->head_status < 200 || t->head_status > 299)) {
    t->dropped_after_failure = true;
    return false;
  }
  if (req.max_body && t->head_length && *t->head_length > *req.max_body && req.method != "HEAD") {
    t->too_large = true;
    return false;
  }
  t->to_receiver = req.on_chunk && t->head_status >= 200 && t->head_status <= 299;
  if (!req.on_chunk && req.max_body && t->head_length) reserve_bounded(t->response.body, *t->head_length);
  return true;
}

size_t read_header(Transfer* t, char* data, size_t size, size_t count) {
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    if (!t->head_clocked) {
      t->served();
      t->head_clocked = true;
      t->waited_to_head = t->waited;
    }
    // A new response (redirect, 100-continue): keep only the last one's.
    t->response.headers.clear();
    t->response.body.clear();
    t->head_status = 0;
    t->head_length.reset();
    t->following = t->to_receiver = false;
    t->received = 0;
    t->head_bytes = n;
    t->head_done = false;
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      if (auto v = parse_length(code)) t->head_status = static_cast<long>(*v);
    }
    return n;
  }
  // Below curl's own limit for a whole head, so that one text names both.
  t->head_bytes += n;
  if (t->head_bytes > max_head_bytes) {
    t->head_too_large = true;
    return 0;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    t->head_done = true;
    return head_complete(t) ? n : 0;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (iequals_ascii(name, "Content-Length")) t->head_length = parse_length(value);
  t->response.headers.emplace_back(std::string(name), std::string(value));
  return n;
}

// The connection is up (or kept from before) and the request goes out now.
int on_request(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->requested = true;
  t->requested_at = std::chrono::steady_clock::now();
  // A TLS connection set up for this transfer has taken time to set up; a kept one none.
  curl_off_t tls_set_up = 0;
  curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &tls_set_up);
  t->kept = tls_set_up == 0 && t->url.starts_with("https:");
  return CURL_PREREQFUNC_OK;
}

// Every socket notes when data reaches it.
int on_socket_options(void*, curl_socket_t fd, curlsocktype) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return CURL_SOCKOPT_OK;
}

// curl has just run the transfer, at the end of each run. It also runs transfers from timers
// of its own (a connect's), reading whatever is ready before that socket's turn in the queue;
// when that was a step before the head, the moment is not known, so its wait is not counted.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  static_cast<Transfer*>(user)->ready_since.reset();
  return 0;
}

size_t read_body(Transfer* t, char* data, size_t size, size_t count) {
  size_t n = size * count;
  if (t->following) return n;
  t->received += n;
  const uint64_t limit = t->request.max_body.value_or(UINT64_MAX);
  if (t->received > limit) {
    t->too_large = true;
    return 0;
  }
  if (t->to_receiver) {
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
  if (t->request.on_chunk) return n;  // the error page of a streamed request is not wanted
  const Appended appended = append_bounded(t->response.body, std::string_view(data, n), limit);
  if (!appended) {
    (appended.outcome == Appended::no_memory ? t->out_of_memory : t->too_large) = true;
    return 0;
  }
  return n;
}

// curl's callbacks are C: nothing may be thrown through them. Memory that runs out there ends
// the transfer, whose partial answer is dropped with it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return read_header(t, data, size, count);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return read_body(t, data, size, count);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  }
}

// The roots every TLS context verifies with: the system's (curl's built-in bundle and folder)
// plus those named by SSL_CERT_FILE / SSL_CERT_DIR, as OpenSSL's own tools add them. Parsing the
// system bundle costs tens of milliseconds, so it is done once per value of those variables
// instead of once per connection: connections set up one after another on the transfer thread,
// and a latency test opens hundreds at once.
class RootStore {
 public:
  static RootStore& instance() {
    static RootStore* roots = new RootStore;  // lives until exit, like the transfer thread
    return *roots;
  }

  // The store for the current environment, with a reference for the caller.
  X509_STORE* acquire() {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dirs = std::getenv("SSL_CERT_DIR");
    std::string key = std::string(file ? file : "") + '\0' + (dirs ? dirs : "");
    std::lock_guard lock(mutex_);
    if (!store_ || key != key_) {
      X509_STORE* fresh = build(file, dirs);
      if (!fresh) return nullptr;
      if (store_) X509_STORE_free(store_);
      store_ = fresh;
      key_ = std::move(key);
    }
    X509_STORE_up_ref(store_);
    return store_;
  }

 private:
  RootStore() {
    if (CURL* probe = curl_easy_init()) {
      char* path = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) system_file_ = path;
      path = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &path) == CURLE_OK && path) system_dir_ = path;
      curl_easy_cleanup(probe);
    }
  }

  X509_STORE* build(const char* file, const char* dirs) const {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    if (!system_file_.empty()) X509_STORE_load_file(store, system_file_.c_str());
    if (!system_dir_.empty()) X509_STORE_load_path(store, system_dir_.c_str());
    if (file && *file) X509_STORE_load_file(store, file);
    if (dirs && *dirs) {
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
    return store;
  }

  std::string system_file_;
  std::string system_dir_;
  std::mutex mutex_;
  X509_STORE* store_ = nullptr;
  std::string key_;
};

// The TLS session cache of the clients that share theirs; it lives until exit, like the
// transfer threads that use it. None when curl cannot make one.
CURLSH* shared_tls_sessions() {
  static CURLSH* share = [] {
    CURLSH* sh = curl_share_init();
    if (!sh) return sh;
    static std::mutex locks[CURL_LOCK_DATA_LAST];
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void*) {
      locks[data].lock();
    });
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void*) { locks[data].unlock(); });
    if (curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(sh);
      return static_cast<CURLSH*>(nullptr);
    }
    return sh;
  }();
  return share;
}

// curl is told to load no roots of its own (see start()); the shared store takes their place.
// `groups` is the transfer's key-exchange list or null; a list this OpenSSL cannot use (no
// X25519 in a FIPS set-up, say) leaves the system's in place instead of failing the transfer.
CURLcode on_ssl_context(CURL* easy, void* ssl_ctx, void* groups) {
  X509_STORE* store = nullptr;
  try {
    store = RootStore::instance().acquire();
  } catch (const std::bad_alloc&) {
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    if (t) t->out_of_memory = true;
    return CURLE_OUT_OF_MEMORY;
  }
  if (!store) return CURLE_OUT_OF_MEMORY;
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_cert_store(ctx, store);  // takes the reference
  if (groups && SSL_CTX_set1_groups_list(ctx, static_cast<const char*>(groups)) != 1) ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals_ascii(h.first, name)) return std::string_view(h.second);
  }
  return std::nullopt;
}

unsigned HttpClient::transfer_threads() { return Engine::lanes(); }

std::shared_ptr<HttpClient> HttpClient::create(HttpOptions options) {
  static std::atomic<unsigned> next_lane{0};
  const unsigned lane = next_lane++;
  if (!Engine::at(lane)) return nullptr;
  if (options.proxy) {
    CURLU* url = curl_url();
    if (!url) return nullptr;
    bool ok = curl_url_set(url, CURLUPART_URL, options.proxy->c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(url);
    if (!ok) return nullptr;
  }
  auto client = std::make_shared<HttpClient>(std::move(options));
  client->lane_ = lane;
  return client;
}

void HttpClient::start(HttpRequest request, asio::any_io_executor executor,
                       asio::any_completion_handler<void(HttpResult)> handler) const {
  auto t = std::make_unique<Transfer>(std::move(executor), std::move(handler));
  t->request = std::move(request);
  if (auto why = malformed_head(t->request)) {
    complete(std::move(t), HttpError{"refused: " + *why, false});
    return;
  }
  t->follow_up = used_.exchange(true, std::memory_order_relaxed);
  t->easy = curl_easy_init();
  if (!t->easy) {
    complete(std::move(t), HttpError{"cannot create a transfer", false});
    return;
  }
  CURL* e = t->easy;
  const HttpRequest& req = t->request;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  // Redirects are followed here, step by step, so that each step is checked (see follow()).
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, req.https_only && !req.plain_origin ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy switches off every proxy, the environment's included; an empty no-proxy
  // list keeps no_proxy from exempting hosts from an explicit one.
  curl_easy_setopt(e, CURLOPT_PROXY, options_.proxy ? options_.proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  }
  auto timeout = req.timeout.value_or(options_.timeout);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() > 0 ? timeout.count() : 0));
  if (timeout.count() > 0) t->deadline = std::chrono::steady_clock::now() + timeout;
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  if (options_.tls_groups) {
    t->tls_groups = *options_.tls_groups;
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t->tls_groups.c_str());
  }
  if (options_.share_tls_sessions) {
    if (CURLSH* sessions = shared_tls_sessions()) curl_easy_setopt(e, CURLOPT_SHARE, sessions);
  }
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &on_socket_options);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_request);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (req.keep_connection == HttpRequest::Keep::never) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);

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

  t->url = req.url;
  if (auto refused = refusal(req, t->url)) {
    complete(std::move(t), HttpError{"refused: " + *refused, false});
    return;
  }
  prepare_step(*t, true);

  Engine::at(lane_)->submit(std::move(t));
}

}  // namespace tuq

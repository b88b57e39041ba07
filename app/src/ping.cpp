// The latency test.
#include "ping.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tuq/hosts.hpp"
#include "tuq/process_limits.hpp"
#include "tuq/xcfg.hpp"

namespace tuq {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// One result per probe, taken in pair order; a probe that ended without one sends an error.
using ResultChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, ProbeResult)>;

// One attempt: the time from the request leaving to its response head, or none on any failure.
// The transfer thread's own clock: a request handed over while the thread is busy with other
// probes waits there, and that wait is the client's, not the server's.
Task<std::optional<std::chrono::nanoseconds>> probe_once(const HttpClient& client, HttpRequest::Keep keep) {
  HttpRequest request;
  request.keep_connection = keep;
  request.url = check_url(build_service_hosts().check);
  // The endpoint itself must answer: a redirect elsewhere is a failure, not a step.
  request.follow_redirects = false;
  // The body is not wanted.
  request.on_chunk = [](std::string_view, std::optional<uint64_t>) { return true; };
  HttpResult result = co_await client.send(std::move(request));
  auto* response = std::get_if<HttpResponse>(&result);
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(response->head_time);
}

}  // namespace

StateEventPacer::StateEventPacer(AppHandle app, std::chrono::milliseconds interval)
    : app_(std::move(app)), interval_(interval), timer_(app_.executor) {}

std::shared_ptr<StateEventPacer> StateEventPacer::create(AppHandle app, std::chrono::milliseconds interval) {
  return std::make_shared<StateEventPacer>(std::move(app), interval);
}

// Under the lock, so two events never pass each other on the way to the page.
void StateEventPacer::emit_locked() {
  dirty_ = false;
  emit_state(app_);
  // From the end of this one: the next is an interval after the page has had this one, however
  // long its snapshot took to make.
  last_ = Clock::now();
}

void StateEventPacer::changed() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  if (!armed_ && Clock::now() - last_ >= interval_) return emit_locked();
  dirty_ = true;
  if (armed_) return;
  armed_ = true;
  timer_.expires_at(last_ + interval_);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    std::lock_guard lock(self->mutex_);
    self->armed_ = false;
    if (!ec && !self->finished_ && self->dirty_) self->emit_locked();
  });
}

void StateEventPacer::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  timer_.cancel();
}

namespace {

// Steps from the copy of the list to the end of the test core; `pinging` is the caller's.
Task<CoreResult> run_test(const AppHandle& app) {
  AppState& state = *app.state;
  std::vector<Server> servers = state.servers.copy();
  if (servers.empty()) co_return std::nullopt;

  const auto count = static_cast<uint16_t>(std::min<size_t>(servers.size(), 65535));
  const uint16_t base = co_await find_ping_ports(count);
  std::vector<Json> configs;
  configs.reserve(servers.size());
  for (const auto& s : servers) configs.push_back(s.config.tree());
  auto built = build_ping_config(configs, base);
  if (auto* error = std::get_if<std::string>(&built)) co_return *error;
  PingConfig& ping = std::get<PingConfig>(built);
  if (ping.ports.empty()) co_return std::nullopt;

  const fs::path config_path = run_dir(state) / "ping.json";
  if (auto ec = write_atomic(config_path, json_compact(ping.config))) co_return ec.message();

  auto spawned = spawn_xray(state, config_path, "ping.log");
  if (auto* error = std::get_if<std::string>(&spawned)) co_return *error;
  ChildProcess core = std::move(std::get<ChildProcess>(spawned));

  if (CoreResult waited = co_await wait_core_port(ping.ports.front().second, core, ping_core_timeout)) {
    co_await core.kill_and_wait();
    co_return waited;  // ping.json stays for a look at what the core refused
  }

  // Every probe starts before the first result is taken; those past what the descriptors of
  // the client and of the core allow wait for one to end. The core inherits this process's
  // limits and raises its soft one to the hard one, as this process has.
  auto executor = co_await asio::this_coro::executor;
  auto admission = ProbeAdmission::create(executor, probes_at_once(ping.ports.size(), ping.ports.size(), open_file_limit(),
                                                                   open_descriptors(), hard_open_file_limit()));
  std::vector<std::shared_ptr<ResultChannel>> results;
  results.reserve(ping.ports.size());
  for (const auto& [position, port] : ping.ports) {
    auto channel = std::make_shared<ResultChannel>(executor, 1);
    results.push_back(channel);
    asio::co_spawn(executor, ProbeAdmission::probe(admission, servers[position].id, port),
                   [channel](std::exception_ptr failure, ProbeResult result) {
                     auto code = failure ? asio::error::make_error_code(asio::error::operation_aborted)
                                         : boost::system::error_code();
                     channel->try_send(code, std::move(result));
                   });
  }
  auto events = StateEventPacer::create(app);
  for (auto& channel : results) {
    auto [ec, result] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    state.persist.with([&](Persist& p) { p.pings[result.id] = result.latency; });
    events->changed();
  }
  events->finish();  // ping_all sends the final state

  co_await core.kill_and_wait();
  std::error_code ignored;
  fs::remove(config_path, ignored);
  co_return std::nullopt;
}

}  // namespace

std::string check_url(std::string_view host) {
  return "https://" + std::string(host) + "/generate_204";
}

int32_t latency_ms(std::chrono::nanoseconds elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms <= 0) return 1;
  if (ms > latency_max_ms) return latency_max_ms;
  return static_cast<int32_t>(ms);
}

Task<ProbeResult> probe_latency(std::string id, uint16_t port) {
  ProbeResult out{std::move(id), -1};
  HttpOptions options;
  options.proxy = "http://127.0.0.1:" + std::to_string(port);
  options.connect_timeout = std::chrono::milliseconds(0);  // the whole-request limit covers it
  options.timeout = probe_timeout;
  // Thousands of handshakes at once: the key share is the cheapest to make (a system may put a
  // costly curve first); the others stay offered for an endpoint without it.
  options.tls_groups = "X25519:P-256:P-384:P-521";
  // A probe that starts after another's handshake resumes its session: the same round trips
  // to the endpoint, a fraction of the CPU time on both ends.
  options.share_tls_sessions = true;
  auto client = HttpClient::create(options);
  if (!client) co_return out;
  for (int attempt = 0; attempt < probe_attempts; ++attempt) {
    // The connection of a success is kept for the next attempt; the last, and any failure,
    // closes it, so a probe that has ended holds no descriptor.
    const auto keep = attempt + 1 < probe_attempts ? HttpRequest::Keep::after_success : HttpRequest::Keep::never;
    auto elapsed = co_await probe_once(*client, keep);
    if (!elapsed) {
      if (out.latency == -1) co_return out;  // no second chance after a first failure
      continue;
    }
    const int32_t ms = latency_ms(*elapsed);
    if (out.latency == -1 || ms < out.latency) out.latency = ms;
  }
  co_return out;
}

Task<uint16_t> find_ping_ports(uint16_t count) {
  co_return co_await find_free_ports_outside(ping_base_port, count, ephemeral_ports());
}

size_t probes_at_once(size_t probes, size_t inbounds, uint64_t client_limit, uint64_t client_open,
                      uint64_t core_limit) {
  auto left = [](uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; };
  const uint64_t client = left(client_limit, client_open + client_fd_reserve);
  const uint64_t core = left(core_limit, inbounds + core_fd_reserve) / core_fds_per_probe;
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>({probes, client, core})));
}

std::shared_ptr<ProbeAdmission> ProbeAdmission::create(asio::any_io_executor executor, size_t at_once) {
  return std::make_shared<ProbeAdmission>(std::move(executor), at_once);
}

ProbeAdmission::ProbeAdmission(asio::any_io_executor executor, size_t at_once)
    : at_once_(std::max<size_t>(at_once, 1)), permits_(std::move(executor), at_once_) {
  for (size_t i = 0; i < at_once_; ++i) permits_.try_send(boost::system::error_code());
}

Task<ProbeResult> ProbeAdmission::probe(std::shared_ptr<ProbeAdmission> self, std::string id, uint16_t port) {
  co_await self->permits_.async_receive(asio::use_awaitable);
  struct Release {
    ProbeAdmission& admission;
    ~Release() { admission.permits_.try_send(boost::system::error_code()); }
  } release{*self};
  co_return co_await probe_latency(std::move(id), port);
}

Task<CoreResult> ping_all(const AppHandle& app) {
  AppState& state = *app.state;
  const bool running = state.status.with([](Status& s) { return std::exchange(s.pinging, true); });
  if (running) co_return std::nullopt;
  emit_state(app);

  CoreResult result = co_await run_test(app);

  state.status.with([](Status& s) { s.pinging = false; });
  save_state(state);
  emit_state(app);
  co_return result;
}

}  // namespace tuq

// The core supervisor: traffic figures once a second, restarts of a dead core on the same
// port, and the give-up with or without the kill switch's hold.
#include "core.hpp"
#include "tuq/xcfg.hpp"

namespace tuq {

namespace {

constexpr uint64_t metrics_max_body = 4u << 20;

constexpr auto tick_pause = std::chrono::seconds(1);
constexpr uint32_t healthy_ticks_for_new_budget = 60;
constexpr uint32_t restart_budget = 3;

std::string flag(bool value) { return value ? "true" : "false"; }

uint64_t since_last(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

}  // namespace

Json traffic_stats_to_value(const TrafficStats& stats) {
  Json o = Json::object();
  o["up"] = stats.up;
  o["down"] = stats.down;
  o["upTotal"] = stats.up_total;
  o["downTotal"] = stats.down_total;
  return o;
}

void spawn_supervisor(const AppHandle& app, uint64_t generation) {
  spawn_task(app.executor, supervise_core(app, generation));
}

Task<> supervise_core(AppHandle app, uint64_t generation) {
  AppState& state = *app.state;
  uint32_t tick = 0;
  uint64_t prev_up = 0;
  uint64_t prev_down = 0;
  for (;;) {
    co_await sleep_for(tick_pause);
    auto guard = co_await state.core.lock.lock();
    CoreHandle& core = locked_core_handle(state);
    if (core.generation != generation) co_return;
    tick += 1;
    if (tick == healthy_ticks_for_new_budget) core.restarts = 0;

    const bool exited = !core.xray || core.xray->exited();
    const bool tun_dead = core.tun && tun_session_closed(*core.tun);

    if (!exited && !tun_dead) {
      const uint16_t metrics = core.metrics;
      const std::vector<std::string> tags = core.tags;
      guard.unlock();  // a slow metrics endpoint must never hold up connect or disconnect

      HttpRequest request;
      request.url = "http://127.0.0.1:" + std::to_string(metrics) + "/debug/vars";
      // Only the core's own listener answers, and its document is small.
      request.follow_redirects = false;
      request.max_body = metrics_max_body;
      HttpResult result = co_await state.http_client->send(std::move(request));
      auto* response = std::get_if<HttpResponse>(&result);
      if (!response) continue;
      std::optional<Json> doc = json_parse(response->body);
      if (!doc) continue;
      const OutboundTraffic totals = read_outbound_traffic(*doc, tags);
      const TrafficStats stats{since_last(totals.uplink, prev_up), since_last(totals.downlink, prev_down),
                               totals.uplink, totals.downlink};
      prev_up = totals.uplink;
      prev_down = totals.downlink;

      // The connection may have been replaced or ended during the request: its figures are
      // then no longer anyone's.
      auto again = co_await state.core.lock.lock();
      if (locked_core_handle(state).generation != generation) co_return;
      state.status.with([&](Status& s) {
        s.up_speed = stats.up;
        s.down_speed = stats.down;
        s.up_total = stats.up_total;
        s.down_total = stats.down_total;
      });
      if (app.shell) app.shell->emit("tuq://stats", traffic_stats_to_value(stats));
      continue;
    }

    const bool kill_switch = state.persist.with([](const Persist& p) { return p.settings.kill_switch; });
    log_line(state.data_dir, "core down (xray exited: " + flag(exited) + ", tun dead: " + flag(tun_dead) +
                                 "), restarts " + std::to_string(core.restarts));
    tick = 0;

    if (core.restarts < restart_budget && !tun_dead) {
      core.restarts += 1;
      core.xray.reset();  // already ended; this only lets go of it
      const bool proxy_was_set = core.proxy_set;
      core.proxy_set = true;  // the new core takes the port the routing points at
      CoreResult error = co_await start_core(app, core);
      core.proxy_set = proxy_was_set;
      if (!error) {
        prev_up = 0;
        prev_down = 0;
        continue;
      }
    }

    core.generation += 1;
    co_await kill_core_process(core.xray);
    if (kill_switch && !tun_dead) {
      // The routing stays on the dead core so that nothing leaves unprotected.
      mark_dropped_blocked(app);
    } else {
      co_await stop_routing(app, core);
      mark_dropped(app);
    }
    co_return;
  }
}

}  // namespace tuq

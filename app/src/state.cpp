// AppState, the snapshot and the status update path.
#include "state.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <new>
#include <unordered_map>

#include "tuq/build_settings.hpp"
#include "tuq/platform.hpp"
#include "tuq/text.hpp"

namespace tuq {

namespace {

// The one rule for the server in use: the selected id when it is in the list, else the first.
const Server* pick_current(const std::vector<Server>& servers, const std::optional<std::string>& selected) {
  if (servers.empty()) return nullptr;
  if (selected) {
    for (const auto& s : servers) {
      if (s.id == *selected) return &s;
    }
  }
  return &servers.front();
}

void append_text(std::string& out, std::string_view text) { json_append_string(out, text); }

void append_int(std::string& out, int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

// The servers are written as text directly: a snapshot goes out after every state change,
// and a document tree of a thousand servers costs several times the whole budget. Each
// server's text stops before its latency, which comes from the other lock.
void append_snapshot_server(std::string& out, const Server& s) {
  out += "{\"id\":";
  append_text(out, s.id);
  out += ",\"name\":";
  append_text(out, s.name);
  out += ",\"flag\":";
  append_text(out, s.flag);
  out += ",\"description\":";
  append_text(out, s.description);
  out += ",\"group\":\"";
  out += server_group_text(s.group);
  out += "\",\"protocol\":";
  append_text(out, s.protocol);
  out += s.balancer ? ",\"balancer\":true,\"ping\":" : ",\"balancer\":false,\"ping\":";
}

template <class F>
void update_status(const AppHandle& app, F&& change) {
  app.state->status.with(std::forward<F>(change));
  emit_state(app);
}

}  // namespace

AppState::AppState(std::filesystem::path data_dir_, std::filesystem::path cores_dir_,
                   std::shared_ptr<HttpClient> http_client_, Persist persist_,
                   std::vector<Server> servers_, std::optional<SecretBox> secret_box_)
    : data_dir(std::move(data_dir_)),
      cores_dir(std::move(cores_dir_)),
      http_client(std::move(http_client_)),
      persist(std::move(persist_)),
      servers(std::move(servers_)),
      secret_box(std::move(secret_box_)) {}

std::string build_snapshot_text(AppState& state) {
  // Each part is read under its own lock, one after the other, never two at once. The server
  // list goes first, as text up to each latency, with the ids kept aside; the latencies are
  // then looked up for those ids under the persist lock, so the map is never copied.
  std::string servers;
  std::string ids;                    // every id, one after the other
  std::vector<size_t> cuts;           // per server: where its text ends in `servers`, its id in `ids`
  state.servers.with([&](const std::vector<Server>& list) {
    servers.reserve(64 + list.size() * 224);
    cuts.reserve(list.size() * 2);
    for (const Server& s : list) {
      servers += servers.empty() ? '[' : ',';
      append_snapshot_server(servers, s);
      cuts.push_back(servers.size());
      ids += s.id;
      cuts.push_back(ids.size());
    }
  });
  const size_t count = cuts.size() / 2;

  // Each distinct id gets a slot, so the latencies can be matched by one walk over the map
  // (in order, node after node) instead of a tree search per server, which at ten thousand
  // servers is mostly cache misses.
  std::unordered_map<std::string_view, uint32_t> slot_of;
  slot_of.reserve(count);
  std::vector<uint32_t> slots(count);
  std::vector<std::string_view> slot_ids;
  slot_ids.reserve(count);
  for (size_t i = 0, from = 0; i < count; ++i) {
    const std::string_view id = std::string_view(ids).substr(from, cuts[2 * i + 1] - from);
    from = cuts[2 * i + 1];
    auto [it, added] = slot_of.try_emplace(id, static_cast<uint32_t>(slot_ids.size()));
    if (added) slot_ids.push_back(id);
    slots[i] = it->second;
  }

  constexpr int64_t no_ping = std::numeric_limits<int64_t>::min();
  std::vector<int64_t> pings(slot_ids.size(), no_ping);
  Settings settings;
  std::optional<Subscription> subscription;
  std::optional<std::string_view> selected;
  std::optional<std::string> hwid;
  bool signed_in = false;
  state.persist.with([&](const Persist& p) {
    settings = p.settings;
    subscription = p.subscription;
    hwid = p.hwid;
    signed_in = p.auth.access.has_value() || p.auth.refresh.has_value();
    if (p.pings.size() <= 4 * slot_ids.size()) {
      for (const auto& [id, ms] : p.pings) {
        if (auto it = slot_of.find(id); it != slot_of.end()) pings[it->second] = ms;
      }
    } else {  // many stale entries: look the few servers up instead
      for (size_t k = 0; k < slot_ids.size(); ++k) {
        if (auto it = p.pings.find(slot_ids[k]); it != p.pings.end()) pings[k] = it->second;
      }
    }
    // The same rule as pick_current: the selected id when it is in the list, else the first.
    if (p.selected) {
      if (auto it = slot_of.find(*p.selected); it != slot_of.end()) selected = slot_ids[it->second];
    }
  });
  if (!selected && count) selected = slot_ids.front();

  Json status = state.status.with([](const Status& s) { return status_to_value(s); });

  std::string out;
  out.reserve(servers.size() + count * 8 + 2048);
  out += "{\"version\":";
  append_text(out, build::app_version);
  out += ",\"platform\":";
  append_text(out, os_id());
  out += ",\"hwid\":";
  if (hwid) {
    append_text(out, *hwid);
  } else {
    out += "null";
  }
  out += ",\"settings\":";
  out += json_compact(settings_to_value(settings));
  out += ",\"subscription\":";
  out += subscription ? json_compact(subscription_to_value(*subscription)) : "null";
  out += ",\"servers\":";
  if (!count) out += '[';
  for (size_t i = 0, from = 0; i < count; ++i) {
    out.append(servers, from, cuts[2 * i] - from);
    from = cuts[2 * i];
    if (const int64_t ms = pings[slots[i]]; ms == no_ping) {
      out += "null";
    } else {
      append_int(out, ms);
    }
    out += '}';
  }
  out += ']';
  out += ",\"selected\":";
  if (selected) {
    append_text(out, *selected);
  } else {
    out += "null";
  }
  out += ",\"status\":";
  out += json_compact(status);
  out += signed_in ? ",\"signedIn\":true}" : ",\"signedIn\":false}";
  return out;
}

Json build_snapshot(AppState& state) {
  auto doc = json_parse(build_snapshot_text(state));
  if (!doc) std::abort();  // the writer above only writes valid JSON
  return std::move(*doc);
}

std::optional<Server> current_server(AppState& state) {
  auto selected = state.persist.with([](const Persist& p) { return p.selected; });
  return state.servers.with([&](const std::vector<Server>& list) -> std::optional<Server> {
    if (const Server* s = pick_current(list, selected)) return *s;
    return std::nullopt;
  });
}

std::string hwid_or_empty(AppState& state) {
  return state.persist.with([](const Persist& p) { return p.hwid.value_or(std::string()); });
}

void emit_state(const AppHandle& app) {
  std::string snapshot;
  try {
    snapshot = build_snapshot_text(*app.state);
  } catch (const std::bad_alloc&) {
    return;
  }
  if (!app.shell) return;
  app.shell->emit_text("tuq://state", snapshot);
  app.shell->refresh_tray();
}

void mark_connecting(const AppHandle& app, Mode mode) {
  update_status(app, [mode](Status& s) {
    s.state = "connecting";
    s.mode = mode;
    s.error.reset();
    s.blocked = false;
    s.up_speed = s.down_speed = s.up_total = s.down_total = 0;
  });
}

void set_status_server(const AppHandle& app, std::string server_id) {
  update_status(app, [&](Status& s) { s.server_id = std::move(server_id); });
}

void mark_connected(const AppHandle& app) {
  uint64_t now = unix_now();
  update_status(app, [now](Status& s) {
    s.state = "connected";
    s.since = now;
  });
}

void mark_failed(const AppHandle& app, std::string error) {
  update_status(app, [&](Status& s) {
    s.state = "disconnected";
    s.error = std::move(error);
  });
}

void reset_session_counters(const AppHandle& app) {
  uint64_t now = unix_now();
  update_status(app, [now](Status& s) {
    s.since = now;
    s.up_total = s.down_total = 0;
  });
}

void mark_dropped(const AppHandle& app) {
  update_status(app, [](Status& s) {
    s.state = "disconnected";
    s.error = "dropped";
  });
}

void mark_dropped_blocked(const AppHandle& app) {
  update_status(app, [](Status& s) {
    s.state = "disconnected";
    s.error = "dropped";
    s.blocked = true;
  });
}

void mark_disconnecting(const AppHandle& app) {
  update_status(app, [](Status& s) { s.state = "disconnecting"; });
}

void mark_disconnected(const AppHandle& app) {
  update_status(app, [](Status& s) {
    s.state = "disconnected";
    s.error.reset();
    s.blocked = false;
    s.up_speed = s.down_speed = 0;
  });
}

void mark_disconnected_for_update(const AppHandle& app) {
  update_status(app, [](Status& s) {
    s.state = "disconnected";
    s.up_speed = s.down_speed = 0;
  });
}

}  // namespace tuq

// AppState, the snapshot and the status update path.
#include "state.hpp"

#include <charconv>
#include <cstdlib>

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

// Writes a text as nlohmann's compact dump does; the common case (nothing to escape, valid
// UTF-8) is copied straight through.
void append_text(std::string& out, std::string_view text) {
  bool plain = true;
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain && is_valid_utf8(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += json_compact(Json(std::string(text)));
}

// The servers are written as text directly: a snapshot goes out after every state change,
// and a document tree of a thousand servers costs several times the whole budget.
void append_snapshot_server(std::string& out, const Server& s, const PingMap& pings) {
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
  auto it = pings.find(s.id);
  if (it == pings.end()) {
    out += "null";
  } else {
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, it->second);
    (void)ec;
    out.append(buf, end);
  }
  out += '}';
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
  // Each part is copied under its own lock, one after the other, never two at once.
  struct PersistCopy {
    Settings settings;
    std::optional<Subscription> subscription;
    std::optional<std::string> selected;
    std::optional<std::string> hwid;
    bool signed_in = false;
    PingMap pings;
  };
  PersistCopy p = state.persist.with([](const Persist& v) {
    return PersistCopy{v.settings,
                       v.subscription,
                       v.selected,
                       v.hwid,
                       v.auth.access.has_value() || v.auth.refresh.has_value(),
                       v.pings};
  });

  std::string servers;
  std::optional<std::string> selected;
  state.servers.with([&](const std::vector<Server>& list) {
    servers.reserve(64 + list.size() * 224);
    servers += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) servers += ',';
      append_snapshot_server(servers, list[i], p.pings);
    }
    servers += ']';
    if (const Server* current = pick_current(list, p.selected)) selected = current->id;
  });

  Json status = state.status.with([](const Status& s) { return status_to_value(s); });

  std::string out;
  out.reserve(servers.size() + 2048);
  out += "{\"version\":";
  append_text(out, build::app_version);
  out += ",\"platform\":";
  append_text(out, os_id());
  out += ",\"hwid\":";
  if (p.hwid) {
    append_text(out, *p.hwid);
  } else {
    out += "null";
  }
  out += ",\"settings\":";
  out += json_compact(settings_to_value(p.settings));
  out += ",\"subscription\":";
  out += p.subscription ? json_compact(subscription_to_value(*p.subscription)) : "null";
  out += ",\"servers\":";
  out += servers;
  out += ",\"selected\":";
  if (selected) {
    append_text(out, *selected);
  } else {
    out += "null";
  }
  out += ",\"status\":";
  out += json_compact(status);
  out += p.signed_in ? ",\"signedIn\":true}" : ",\"signedIn\":false}";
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
  std::string snapshot = build_snapshot_text(*app.state);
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

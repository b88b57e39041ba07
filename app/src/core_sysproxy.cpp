// The system proxy with its backup: set only after the user's settings are saved, put back on
// disconnect, repaired at the next start when a crash left it pointing at our dead port.

#include "core.hpp"

namespace tuq {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view loopback_host = "127.0.0.1";


// Gives none for a missing key, a fraction, or a number outside 0 to 65535. Unsigned and signed
// values are read apart, so a huge unsigned number is compared before any narrowing and -1 is
// refused instead of becoming 65535.
std::optional<uint16_t> u16_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
  }
  auto v = it->get<int64_t>();
  if (v < 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

bool points_at(const ProxyRecord& r, uint16_t port) {
  return r.enable && r.host == loopback_host && r.port == port;
}

}  // namespace

fs::path proxy_backup_path(const fs::path& data_dir) { return data_dir / "run" / "proxy_backup.json"; }

std::string proxy_backup_to_text(const ProxyBackup& backup) {
  Json o = Json::object();
  o["enable"] = backup.saved.enable;
  o["host"] = backup.saved.host;
  o["port"] = backup.saved.port;
  o["bypass"] = backup.saved.bypass;
  o["ours"] = backup.ours;
  return json_compact(o);
}

std::optional<ProxyBackup> proxy_backup_from_text(std::string_view text) {
  auto doc = json_parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& o = *doc;
  auto enable = o.find("enable");
  auto host = o.find("host");
  auto bypass = o.find("bypass");
  auto port = u16_member(o, "port");
  auto ours = u16_member(o, "ours");
  // One missing or mistyped field rejects the whole backup, so a half-read record is never put
  // back as the user's settings.
  if (enable == o.end() || !enable->is_boolean() || host == o.end() || !host->is_string() ||
      bypass == o.end() || !bypass->is_string() || !port || !ours)
    return std::nullopt;
  ProxyBackup b;
  b.saved = {enable->get<bool>(), host->get<std::string>(), *port, bypass->get<std::string>()};
  b.ours = *ours;
  return b;
}

CoreResult apply_system_proxy(const fs::path& data_dir, ProxySwitcher& proxy, uint16_t ours) {
  const fs::path path = proxy_backup_path(data_dir);
  std::error_code ec;
  // A backup already there holds the settings from before an earlier apply. Reading again now
  // could save our own proxy over them.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) {
    ProxyBackup backup;
    backup.ours = ours;
    // When the settings cannot be read, the saved record keeps its defaults, so restoring it later
    // switches the proxy off.
    auto current = proxy.get();
    if (auto* r = std::get_if<ProxyRecord>(&current)) {
      backup.saved = *r;
      // Already ours (a crash we could not repair): putting it back must switch it off.
      if (r->host == loopback_host && r->port == ours) backup.saved.enable = false;
    }
    // A proxy that no backup can undo would outlive a crash, so no backup means no proxy.
    if (auto err = write_atomic(path, proxy_backup_to_text(backup))) {
      fs::path tmp = path;
      tmp.replace_extension("tmp");
      // The result of this removal is ignored; the error reported is the one from the write.
      fs::remove(tmp, ec);
      return "sysproxy: cannot save the current proxy settings: " + err.message();
    }
  }
  ProxyRecord ourselves{true, std::string(loopback_host), ours, std::string(proxy_bypass_list)};
  if (auto err = proxy.set(ourselves)) {
    fs::remove(path, ec);
    return "sysproxy: " + *err;
  }
  return std::nullopt;
}

void restore_system_proxy(const fs::path& data_dir, ProxySwitcher& proxy) {
  const fs::path path = proxy_backup_path(data_dir);
  // This default is what gets set when the backup is absent or does not parse, so the proxy does
  // not stay on our port.
  ProxyRecord target;  // switched off
  if (auto text = read_file_text(path)) {
    if (auto backup = proxy_backup_from_text(*text)) target = backup->saved;
  }
  (void)proxy.set(target);
  std::error_code ec;
  fs::remove(path, ec);
}

void recover_system_proxy(const AppState& state, ProxySwitcher& proxy) {
  const fs::path path = proxy_backup_path(state.data_dir);
  if (auto text = read_file_text(path)) {
    if (auto backup = proxy_backup_from_text(*text)) {
      auto current = proxy.get();
      auto* r = std::get_if<ProxyRecord>(&current);
      // The settings are put back only while the proxy is enabled and still points at our port.
      // With ours 2080 and a current port of 3128, someone has changed it since, so that choice
      // stays and just the stale backup goes.
      if (r && points_at(*r, backup->ours)) {
        restore_system_proxy(state.data_dir, proxy);
      } else {
        std::error_code ec;
        fs::remove(path, ec);
      }
    }
  }
  clean_xray_pid(run_dir(state));
}

}  // namespace tuq

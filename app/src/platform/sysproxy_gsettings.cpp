/*
 * Translates between GNOME's proxy keys and the flat proxy record, and reads and writes those keys
 * through GSettings. The mapping half, proxy_from_gnome and gnome_from_proxy with their helpers,
 * is plain string work without GLib. The GSettings half, open_keys, read_keys and write_keys, runs
 * as jobs on the one SettingsThread. get_system_proxy does all its work inside such a job, while
 * set_system_proxy maps first and hands over only the write, so a record that cannot be mapped
 * changes nothing.
 */
#include "platform/sysproxy_gsettings.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <array>
#include <charconv>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace tuq {
namespace {

constexpr const char* root_schema = "org.gnome.system.proxy";
constexpr std::array<const char*, 3> child_names = {"http", "https", "socks"};

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal byte as written canonically: "0" or 1-3 digits without a leading zero, <= 255.
bool is_byte(std::string_view s) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so the end check is what rejects
  // "1a".
  return ec == std::errc() && p == s.data() + s.size() && v <= 255;
}

// Gives one piece more than there are separators, empty ones included: "a;;b" yields "a", "" and
// "b", and an empty text yields one empty piece. The pieces are views into `s`, which must outlive
// them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == s.npos ? s.npos : at - start));
    if (at == s.npos) return out;
    start = at + 1;
  }
}

// "10.*" -> "10.0.0.0/8", "172.16.*" -> "172.16.0.0/16", "1.2.3.*" -> "1.2.3.0/24".
std::optional<std::string> wildcard_to_network(std::string_view entry) {
  if (!entry.ends_with(".*")) return std::nullopt;
  auto bytes = split(entry.substr(0, entry.size() - 2), '.');
  // More than three bytes before the "*" leave no room for a wildcard byte. A bare ".*" yields one
  // empty piece, which is_byte turns down.
  if (bytes.size() > 3) return std::nullopt;
  std::string out;
  for (auto b : bytes) {
    if (!is_byte(b)) return std::nullopt;
    out += std::string(b) + ".";
  }
  for (size_t i = bytes.size(); i < 4; ++i) out += "0.";
  out.pop_back();
  return out + "/" + std::to_string(8 * bytes.size());
}

// The inverse, only for the networks wildcard_to_network produces.
std::optional<std::string> network_to_wildcard(std::string_view entry) {
  auto slash = entry.find('/');
  if (slash == entry.npos) return std::nullopt;
  auto prefix = entry.substr(slash + 1);
  // The number of whole bytes the prefix covers; 0 marks a prefix that has no wildcard form, such
  // as "12".
  size_t kept = prefix == "8" ? 1 : prefix == "16" ? 2 : prefix == "24" ? 3 : 0;
  auto bytes = split(entry.substr(0, slash), '.');
  if (kept == 0 || bytes.size() != 4) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (!is_byte(bytes[i])) return std::nullopt;
    if (i < kept)
      out += std::string(bytes[i]) + ".";
    else if (bytes[i] != "0")
      return std::nullopt;
  }
  return out + "*";
}

std::string server_text(const GnomeProxyServer& s) {
  // A host that itself starts with "[" is wrapped once more, so that parse_server, which strips
  // one pair, gives it back whole: "[::1]" becomes "[[::1]]:80" and returns as "[::1]".
  bool bracket = s.host.find(':') != std::string::npos || s.host.starts_with("[");
  return (bracket ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.port);
}

std::optional<GnomeProxyServer> parse_server(std::string_view text) {
  GnomeProxyServer s;
  std::string_view port;
  if (text.starts_with("[") && text.rfind("]:") != text.npos) {
    auto close = text.rfind("]:");
    s.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    // Without brackets the last colon parts host and port, so "::1:80" reads as host "::1" and
    // port 80.
    auto colon = text.rfind(':');
    if (colon == text.npos) return std::nullopt;
    s.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The whole port text must be digits; an empty host is refused because it would mean an unset
  // child.
  if (s.host.empty() || port.empty() || ec != std::errc() || p != port.data() + port.size() ||
      v > 65535)
    return std::nullopt;
  s.port = static_cast<uint16_t>(v);
  return s;
}

// --- GSettings ------------------------------------------------------------------------------

struct Unref {
  void operator()(GSettings* s) const { g_object_unref(s); }
};
using Settings = std::unique_ptr<GSettings, Unref>;

// The children stand in the order of child_names; the loops below pair them with the http, https
// and socks servers by index alone.
struct ProxyKeys {
  Settings root;
  std::array<Settings, 3> children;  // http, https, socks
};

// GSettings objects are not thread-safe, and the keyfile backend reloads its file from its file
// monitor in the main context that was the thread's default when the backend was made. So every
// GSettings call of this module runs on this one thread, which owns a main context of its own
// and makes the process's settings backend before anything else can; callers hand their work
// over and wait. The thread never waits on anyone, so no caller can deadlock on it.
class SettingsThread {
 public:
  // Never destroyed: callers may still come during the process's exit.
  static SettingsThread& instance() {
    // Initialization of a local static happens once even when several threads arrive together, so
    // there is a single settings thread.
    static SettingsThread* thread = new SettingsThread;
    return *thread;
  }

  template <class F>
  auto run(F&& f) -> decltype(f()) {
    // A call from the settings thread itself runs at once: queued, it would wait for a job that
    // this same thread could not start until the call returned.
    if (g_main_context_is_owner(context_)) return f();
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    // std::function needs a copyable target and a packaged_task is not one, so the job refers to
    // the task in this frame, which waits below for its result. An exception from `f` comes out of
    // get() in the caller.
    post([&task] { task(); });
    return result.get();
  }

 private:
  SettingsThread() : context_(g_main_context_new()) {
    std::promise<void> ready;
    std::thread([this, &ready] {
      g_main_context_push_thread_default(context_);
      // Kept for the life of the process, monitor included.
      g_settings_backend_get_default();
      ready.set_value();
      g_main_loop_run(g_main_loop_new(context_, FALSE));
    }).detach();
    // Waits until the backend exists, so no caller of instance() can reach GSettings before it is
    // made on this thread.
    ready.get_future().wait();
  }

  // The jobs go through a queue of our own (the idle source only wakes the thread), so that a
  // race checker sees the hand-over without looking inside GLib.
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, &SettingsThread::run_jobs, this, nullptr);
    g_source_attach(source, context_);
    // The context holds its own reference once the source is attached, so ours is given back.
    g_source_unref(source);
  }

  // One call may drain the jobs of several posts; the sources left over then find the queue empty
  // and remove themselves.
  static gboolean run_jobs(gpointer data) {
    auto* self = static_cast<SettingsThread*>(data);
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(self->mutex_);
        if (self->jobs_.empty()) return G_SOURCE_REMOVE;
        job = std::move(self->jobs_.front());
        self->jobs_.pop_front();
      }
      // Runs with the mutex released, so other threads can post while a job is busy.
      job();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  GMainContext* context_;
};

// GSettings treats an unknown key, or a read as the wrong type, as a programming error instead of
// reporting it, so name and type are both checked beforehand.
bool key_has_type(GSettingsSchema* schema, const char* key, const char* type) {
  if (!g_settings_schema_has_key(schema, key)) return false;
  GSettingsSchemaKey* k = g_settings_schema_get_key(schema, key);
  bool ok = g_variant_type_equal(g_settings_schema_key_get_value_type(k), G_VARIANT_TYPE(type));
  g_settings_schema_key_unref(k);
  return ok;
}

// Looks the schemas up first: g_settings_new aborts the process on a missing schema.
std::variant<ProxyKeys, std::string> open_keys() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  auto missing = std::string("GSettings schema ") + root_schema + " is not installed";
  if (!source) return missing;
  auto check = [&](const std::string& id,
                   std::initializer_list<std::pair<const char*, const char*>> keys) {
    // TRUE extends the search to the parent sources, where schemas from other data folders are
    // found.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id.c_str(), TRUE);
    if (!schema) return false;
    bool ok = true;
    for (const auto& [key, type] : keys) ok = ok && key_has_type(schema, key, type);
    g_settings_schema_unref(schema);
    return ok;
  };
  if (!check(root_schema, {{"mode", "s"}, {"ignore-hosts", "as"}})) return missing;
  for (const char* child : child_names)
    if (!check(std::string(root_schema) + "." + child, {{"host", "s"}, {"port", "i"}}))
      return missing;

  ProxyKeys keys;
  keys.root.reset(g_settings_new(root_schema));
  for (size_t i = 0; i < child_names.size(); ++i)
    keys.children[i].reset(
        g_settings_new((std::string(root_schema) + "." + child_names[i]).c_str()));

  // With the memory backend writes would appear to succeed and be lost with the process, so it is
  // reported as an error. g_object_get hands over a reference, which is dropped only after the
  // type name has been read.
  GSettingsBackend* backend = nullptr;
  g_object_get(keys.root.get(), "backend", &backend, nullptr);
  bool memory =
      backend && std::string_view(G_OBJECT_TYPE_NAME(backend)) == "GMemorySettingsBackend";
  if (backend) g_object_unref(backend);
  if (memory) return std::string("GSettings keeps settings in memory only (no settings backend)");
  return keys;
}

GnomeProxy read_keys(const ProxyKeys& keys) {
  GnomeProxy g;
  gchar* mode = g_settings_get_string(keys.root.get(), "mode");
  g.mode = mode ? mode : "";
  g_free(mode);
  gchar** hosts = g_settings_get_strv(keys.root.get(), "ignore-hosts");
  for (gchar** h = hosts; h && *h; ++h) g.ignore_hosts.emplace_back(*h);
  g_strfreev(hosts);
  std::array<GnomeProxyServer*, 3> out = {&g.http, &g.https, &g.socks};
  for (size_t i = 0; i < 3; ++i) {
    gchar* host = g_settings_get_string(keys.children[i].get(), "host");
    out[i]->host = host ? host : "";
    g_free(host);
    int port = g_settings_get_int(keys.children[i].get(), "port");
    // An out-of-range port becomes 0, since the bare cast would wrap it into a believable one:
    // 70000 would turn into 4464.
    out[i]->port = static_cast<uint16_t>(port < 0 || port > 65535 ? 0 : port);
  }
  return g;
}

// On the settings thread.
std::optional<std::string> write_keys(const GnomeProxy& g) {
  auto opened = open_keys();
  if (opened.index() == 1) return std::get<1>(opened);
  const ProxyKeys& keys = std::get<0>(opened);

  // All keys are checked before the first write. A locked key discovered halfway would leave new
  // servers beside an old mode.
  for (const char* key : {"mode", "ignore-hosts"})
    if (!g_settings_is_writable(keys.root.get(), key))
      return std::string(root_schema) + " " + key + " is not writable";
  for (size_t i = 0; i < 3; ++i)
    for (const char* key : {"host", "port"})
      if (!g_settings_is_writable(keys.children[i].get(), key))
        return std::string(root_schema) + "." + child_names[i] + " " + key + " is not writable";

  const std::array<const GnomeProxyServer*, 3> servers = {&g.http, &g.https, &g.socks};
  bool ok = true;
  for (size_t i = 0; i < 3; ++i) {
    GSettings* child = keys.children[i].get();
    if (servers[i]->host.empty()) {
      // A reset removes the user's own value, so the key falls back to its default.
      g_settings_reset(child, "host");
      g_settings_reset(child, "port");
    } else {
      ok = ok && g_settings_set_string(child, "host", servers[i]->host.c_str());
      ok = ok && g_settings_set_int(child, "port", servers[i]->port);
    }
  }
  // The list borrows the strings of `g` and ends with a null pointer, as g_settings_set_strv
  // expects.
  std::vector<const gchar*> hosts;
  for (const auto& h : g.ignore_hosts) hosts.push_back(h.c_str());
  hosts.push_back(nullptr);
  ok = ok && g_settings_set_strv(keys.root.get(), "ignore-hosts", hosts.data());
  // Because `ok` guards it, the mode is not switched after a failed write of a server or of the
  // host list.
  ok = ok && g_settings_set_string(keys.root.get(), "mode", g.mode.c_str());
  g_settings_sync();
  if (!ok) return std::string("the proxy settings could not be written");
  return std::nullopt;
}

}  // namespace

std::string ignore_hosts_to_bypass(const std::vector<std::string>& ignore_hosts) {
  std::string out;
  for (const auto& entry : ignore_hosts) {
    if (entry.empty()) continue;
    if (!out.empty()) out += ';';
    // An entry that is no byte-aligned network passes through unchanged.
    out += network_to_wildcard(entry).value_or(entry);
  }
  return out;
}

std::vector<std::string> bypass_to_ignore_hosts(std::string_view bypass) {
  std::vector<std::string> out;
  for (auto raw : split(bypass, ';')) {
    auto entry = trim_blanks(raw);
    if (entry.empty()) continue;
    out.push_back(wildcard_to_network(entry).value_or(std::string(entry)));
  }
  return out;
}

std::variant<ProxySettings, std::string> proxy_from_gnome(const GnomeProxy& g) {
  ProxySettings p;
  p.enable = g.mode == "manual";
  p.bypass = ignore_hosts_to_bypass(g.ignore_hosts);
  const std::array<std::pair<const char*, const GnomeProxyServer*>, 3> children = {
      {{"http", &g.http}, {"https", &g.https}, {"socks", &g.socks}}};
  // A ";" inside a host would be taken for a separator when the record is read back.
  for (const auto& [name, s] : children)
    if (s->host.find(';') != std::string::npos)
      return "the " + std::string(name) + " proxy host holds \";\"";
  bool all_unset = g.http.host.empty() && g.https.host.empty() && g.socks.host.empty();
  bool all_same = !g.http.host.empty() && g.http == g.https && g.http == g.socks;
  if (all_unset) return p;
  // A shared host containing "=" goes to the per-protocol form as well, because gnome_from_proxy
  // takes any "=" in the host as the mark of that form. Written as "http=a=b:80" it survives,
  // since the name ends at the first "=".
  if (all_same && g.http.host.find('=') == std::string::npos) {
    p.host = g.http.host;
    p.port = g.http.port;
    return p;
  }
  for (const auto& [name, s] : children) {
    if (s->host.empty()) continue;
    if (!p.host.empty()) p.host += ';';
    p.host += std::string(name) + "=" + server_text(*s);
  }
  return p;
}

std::variant<GnomeProxy, std::string> gnome_from_proxy(const ProxySettings& p) {
  GnomeProxy g;
  g.mode = p.enable ? "manual" : "none";
  g.ignore_hosts = bypass_to_ignore_hosts(p.bypass);
  if (p.host.find('=') == std::string::npos) {
    // An empty host leaves the three children empty, which write_keys turns into resets.
    if (!p.host.empty()) g.http = g.https = g.socks = GnomeProxyServer{p.host, p.port};
    return g;
  }
  bool seen[3] = {false, false, false};
  for (auto raw : split(p.host, ';')) {
    auto entry = trim_blanks(raw);
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    auto name = entry.substr(0, eq);
    // Names are compared exactly, so "HTTP" or "ftp" gets -1 and the whole record is refused.
    int index = name == "http" ? 0 : name == "https" ? 1 : name == "socks" ? 2 : -1;
    // An entry without "=" has no server and fails below, even when the entry is just the word
    // "http".
    auto server = eq == entry.npos ? std::nullopt : parse_server(entry.substr(eq + 1));
    // A protocol listed twice is an error too, rather than letting the later entry win.
    if (index < 0 || seen[index] || !server)
      return "unsupported proxy server entry \"" + std::string(entry) + "\"";
    seen[index] = true;
    (index == 0 ? g.http : index == 1 ? g.https : g.socks) = *server;
  }
  return g;
}

// Creating the instance is enough, as its constructor returns only once the backend is made.
void prepare_system_proxy() { SettingsThread::instance(); }

std::variant<ProxySettings, std::string> get_system_proxy() {
  // The GSettings objects are opened, read and released within the job, so none of them leaves the
  // settings thread.
  return SettingsThread::instance().run([]() -> std::variant<ProxySettings, std::string> {
    auto keys = open_keys();
    if (keys.index() == 1) return std::get<1>(keys);
    return proxy_from_gnome(read_keys(std::get<0>(keys)));
  });
}

std::optional<std::string> set_system_proxy(const ProxySettings& proxy) {
  auto mapped = gnome_from_proxy(proxy);
  if (mapped.index() == 1) return std::get<1>(mapped);
  const GnomeProxy& g = std::get<0>(mapped);
  // `g` may be captured by reference because run() returns only after the write is done.
  return SettingsThread::instance().run([&g] { return write_keys(g); });
}

}  // namespace tuq

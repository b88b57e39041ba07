#pragma once
// The current user's system proxy, kept in GNOME's proxy settings (GSettings schema
// "org.gnome.system.proxy" with its children "http", "https" and "socks"). The engine reads
// and writes one record in the shape of the Windows Internet Settings (switched on or off, one
// proxy server, a ";"-separated bypass list); this file maps it to GNOME's keys and back.
//
// GNOME -> record (get):
//   enable  true exactly when "mode" is "manual"; "none" and "auto" read as false.
//   host, port
//           the three children http, https and socks each name a proxy or are unset (empty
//           host; GNOME then ignores their port). All three unset: "" and 0. All three set to
//           the same host and port: that host (an IPv6 address without brackets) and port.
//           Anything else cannot be one server, so it is written in Windows's per-protocol
//           form, children in the order http, https, socks, unset ones left out, IPv6
//           addresses in brackets: host "http=10.0.0.5:3128;socks=[::1]:1080", port 0. So a
//           "manual" mode whose children differ reads as enabled, and it is never taken for
//           the client's own 127.0.0.1 proxy.
//   bypass  "ignore-hosts" joined with ";", each IPv4 network on a byte boundary written as
//           Windows writes it ("10.0.0.0/8" -> "10.*", "192.168.0.0/16" -> "192.168.*",
//           "127.0.0.0/8" -> "127.*"); every other entry as it is ("<local>" included).
//
// record -> GNOME (set):
//   mode    "manual" when enable is true, else "none" ("autoconfig-url" is never touched).
//   host    containing "=": the per-protocol form above; each listed child gets its host and
//           port, the others are reset. Otherwise all three children get host and port; an
//           empty host resets all three (back to GNOME's defaults, which mean "unset").
//   bypass  split at ";", blanks around entries removed, empty entries dropped; "a.*",
//           "a.b.*" and "a.b.c.*" with decimal bytes become "a.0.0.0/8", "a.b.0.0/16" and
//           "a.b.c.0/24" (GNOME does not understand the Windows wildcards); every other entry
//           is kept as it is. The result replaces "ignore-hosts".
//   Keys are written children first, then "ignore-hosts", then "mode", and flushed with
//   g_settings_sync, so a program that reacts to the mode sees the new servers.
//
// So set(get()) leaves GNOME's settings as they were, except that an "auto" mode comes back
// as "none" (the record has no room for it), a literal "10.*" in "ignore-hosts" comes back as
// "10.0.0.0/8", an entry holding ";" comes back split, and the port of an unset child
// returns to its default.
//
// get and set fail with a text when the schema is not installed, when GSettings has only its
// in-memory backend (nothing would reach the desktop), when a key cannot be written, or when
// the settings hold what the record cannot carry (a host with ";" in it).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tuq {

struct ProxySettings {
  bool enable = false;
  std::string host;
  uint16_t port = 0;
  std::string bypass;
  bool operator==(const ProxySettings&) const = default;
};

// GNOME's keys as plain values: one child's "host" and "port".
struct GnomeProxyServer {
  std::string host;
  uint16_t port = 0;
  bool operator==(const GnomeProxyServer&) const = default;
};

struct GnomeProxy {
  std::string mode = "none";
  GnomeProxyServer http;
  GnomeProxyServer https;
  GnomeProxyServer socks;
  std::vector<std::string> ignore_hosts;
  bool operator==(const GnomeProxy&) const = default;
};

// The two directions of the mapping described above. Unset children come out of
// gnome_from_proxy with an empty host and port 0 (set_system_proxy resets them).
std::variant<ProxySettings, std::string> proxy_from_gnome(const GnomeProxy& gnome);
std::variant<GnomeProxy, std::string> gnome_from_proxy(const ProxySettings& proxy);
std::string ignore_hosts_to_bypass(const std::vector<std::string>& ignore_hosts);
std::vector<std::string> bypass_to_ignore_hosts(std::string_view bypass);

// Every GSettings call of get and set runs on one thread of this module's own, waited for by
// the caller, so both may be called from any thread. That thread must also be the one that
// makes the process's settings backend (whose file monitor reports there): call this before
// anything else in the process, GTK included, touches GSettings. get and set call it too.
void prepare_system_proxy();

// The current settings, or an error text.
std::variant<ProxySettings, std::string> get_system_proxy();

// Writes the settings; nullopt on success, else an error text. Nothing is written when a key
// is not writable.
std::optional<std::string> set_system_proxy(const ProxySettings& proxy);

}  // namespace tuq

/*
 * Builds the settings the desktop client runs with and decides which links and paths may be
 * opened. The context is filled from the service hosts and build settings, then the start page is
 * looked up and unpacked once, so a build without a usable page gives an error text and no
 * context. The two opener checks do not use that context and depend only on their arguments.
 */
#include "desktop/context.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "desktop/assets.hpp"
#include "tuq/build_settings.hpp"
#include "tuq/url.hpp"

namespace tuq {

namespace fs = std::filesystem;

bool AppContext::allows_facility(std::string_view name) const {
  return std::find(facilities.begin(), facilities.end(), name) != facilities.end();
}

std::string content_security_policy(const ServiceHosts& hosts) {
  return "default-src 'self'; img-src 'self' data:; font-src 'self' data:; "
         "style-src 'self' 'unsafe-inline'; connect-src 'self' https://" +
         hosts.web + " https://" + hosts.web_origin;
}

std::variant<AppContext, std::string> build_app_context(const ServiceHosts& hosts) {
  AppContext context;
  context.identifier = build::app_id;
  context.csp = content_security_policy(hosts);
  // The double-brace placeholders stay in the endpoints as literal text; nothing here fills them
  // in.
  const std::string path = "/download/desktop2/{{target}}-{{arch}}.json";
  context.update_endpoints = {"https://" + hosts.web + path, "https://" + hosts.web_origin + path};
  context.update_pubkey = build::update_pubkey;
  context.facilities = {
      "clipboard.read_text",
      "clipboard.write_text",
      "opener.open_url",
      "opener.open_path",
      "notification.is_permission_granted",
      "notification.request_permission",
      "notification.show",
      "autostart.is_enabled",
      "autostart.enable",
      "autostart.disable",
      "dialog.open_file",
      "process.restart",
  };
  const EmbeddedAsset* index = find_asset("/" + context.window.page);
  if (!index) return std::string("the embedded page has no /" + context.window.page);
  if (!asset_bytes(*index)) return std::string("the embedded page does not decompress");
  return context;
}

std::optional<std::string> opener_url_admitted(std::string_view url) {
  auto parsed = url_parse(url);
  if (!parsed) return std::nullopt;
  std::string href = parsed->href();
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    // The prefix is tested on the parser's own form of the address, and that same text is
    // returned, so the caller gets what was checked and not the raw input.
    if (href.starts_with(prefix)) return href;
  }
  return std::nullopt;
}

namespace {

// Symbolic links, "." and ".." resolved; no trailing separator.
std::optional<fs::path> resolved(std::string_view text) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(text), ec);
  if (ec) return std::nullopt;
  p = p.lexically_normal();
  // A trailing separator leaves an empty file name, so "/data/" becomes "/data" and compares equal
  // to it; the root keeps its separator.
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

}  // namespace

bool opener_path_admitted(std::string_view path, std::string_view data_dir) {
  if (path.empty() || data_dir.empty()) return false;
  auto a = resolved(path);
  auto b = resolved(data_dir);
  // Only the data folder itself passes; a file or folder inside it does not.
  return a && b && *a == *b;
}

}  // namespace tuq

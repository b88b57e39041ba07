#pragma once
// The compiled-in application context: package identity, the main window, the page's content
// security policy, the facilities the page may call and the embedded page itself. Built once
// at start and never changed.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tuq/hosts.hpp"

namespace tuq {

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Tuq VPN";
  int width = 420;
  int height = 760;
  int min_width = 380;
  int min_height = 640;
  bool centred = true;
  bool visible = false;
  std::array<uint8_t, 4> background{0x17, 0x12, 0x0d, 0xff};  // red, green, blue, alpha
};

struct AppContext {
  std::string product_name = "Tuq VPN 2";
  std::string version = "2.0.12";
  std::string package_name = "tuq-vpn";
  std::string description = "Tuq VPN for Windows and Linux";
  std::string identifier;  // also the D-Bus name and the data folder's name

  WindowConfig window;
  // The page's origin: "<scheme>://<host>".
  std::string scheme = "tuq-app";
  std::string host = "main";
  std::string csp;

  std::string deep_link_scheme = "zedada";
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;

  // Facility names the page may call; everything else is refused.
  std::vector<std::string> facilities;

  std::string origin() const { return scheme + "://" + host; }
  std::string page_url() const { return origin() + "/" + window.page; }
  bool allows_facility(std::string_view name) const;
};

// The five directives, separated by "; ". The page reaches only itself and the two web-site
// origins; it has no inline scripts, and the shell injects none.
std::string content_security_policy(const ServiceHosts& hosts);

// The context of this build; an error text when the embedded page is unusable.
std::variant<AppContext, std::string> build_app_context(const ServiceHosts& hosts = build_service_hosts());

// Opener scopes: "mailto:", "tel:", "http://" and "https://" URLs; only the data folder as a path.
// The URL as it will be opened, or none when it is refused.
std::optional<std::string> opener_url_admitted(std::string_view url);
bool opener_path_admitted(std::string_view path, std::string_view data_dir);

}  // namespace tuq

#pragma once
// Module appupdate: the page's four update commands around the updater. A check finds the
// update and keeps it in Pending; a download (after a reachability probe of the web site,
// with the origin host as fallback) keeps the verified package there with "update-progress"
// events on the way; prepare_update disconnects; update_install hands the package to the
// installer, and the process ends.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime.hpp"
#include "state.hpp"
#include "tuq/hosts.hpp"
#include "tuq/json.hpp"
#include "updater.hpp"

namespace tuq {

// Managed state for the life of the process: the last check's update and the downloaded
// package, each behind its own lock; never both locks at once.
struct Pending {
  Guarded<std::optional<Update>> update;
  Guarded<std::optional<std::string>> downloaded;
};

inline constexpr std::string_view update_manifest_path = "/download/desktop2/{{target}}-{{arch}}.json";
inline constexpr std::chrono::milliseconds update_check_timeout{20'000};
inline constexpr std::chrono::milliseconds update_download_timeout{1'800'000};
inline constexpr std::chrono::milliseconds update_probe_timeout{15'000};

// Hosts and updater settings; tests point them at local servers. A host may carry a port.
struct UpdateSetup {
  std::string web_host = build_service_hosts().web;
  std::string origin_host = build_service_hosts().web_origin;
  UpdaterConfig updater;
  std::chrono::milliseconds probe_timeout = update_probe_timeout;
};

// "https://" + host + path as the URL parser writes it; none when it does not parse.
std::optional<std::string> update_endpoint(std::string_view host);
// Web site first, then its origin host; the first host that does not parse gives the error.
std::variant<std::vector<std::string>, std::string> update_endpoints(const UpdateSetup& setup);

// The command's JSON answer, or its error text.
using UpdateAnswer = std::variant<Json, std::string>;

// {"version": …}, or null when there is no newer version.
Task<UpdateAnswer> update_check(AppHandle app, std::shared_ptr<Pending> pending, UpdateSetup setup = {});
// null once the verified package is kept; "no_update" without a stored update.
Task<UpdateAnswer> update_download(AppHandle app, std::shared_ptr<Pending> pending, UpdateSetup setup = {});
// Disconnects for the install; always null.
Task<UpdateAnswer> prepare_update(AppHandle app);
// Does not return on success: the process ends once the installer runs. "no_update",
// "not_downloaded", or the updater's error; the package is used up either way.
Task<UpdateAnswer> update_install(AppHandle app, std::shared_ptr<Pending> pending, UpdateSetup setup = {});

}  // namespace tuq

/*
 * Finds, downloads and installs a newer version of the program, with the state between the steps
 * held in a shared Pending. A check that succeeds replaces the stored update and empties the
 * package slot; a download reads that update and fills the slot; an install takes the package out,
 * so it serves one attempt. The steps therefore run in that order, with prepare_update closing the
 * connection before the install. Check, download and install each build their own Updater from the
 * setup and report failures as text.
 */
#include "appupdate.hpp"

#include "core.hpp"
#include "http.hpp"
#include "platform/system_proxy.hpp"
#include "tuq/url.hpp"

namespace tuq {

namespace {

std::optional<Url> host_url(std::string_view host) { return url_parse("https://" + std::string(host)); }

bool same_host(const Url& a, const Url& b) { return a.host == b.host && a.port == b.port; }

// The URL with its host (and port) replaced by `host`; none when either does not parse.
std::optional<std::string> with_host(std::string_view url, std::string_view host) {
  auto parsed = url_parse(url);
  auto replacement = host_url(host);
  // A URL without a host, or with an empty one, counts as unusable too. The rest of the original
  // URL, such as its path, stays; only host and port change.
  if (!parsed || !replacement || !replacement->host || replacement->host->empty()) return std::nullopt;
  parsed->host = replacement->host;
  parsed->port = replacement->port;
  return parsed->href();
}

// Whether the first byte of the package can be had. Errors count as "no".
Task<bool> probe_opens(AppHandle app, std::string url, std::chrono::milliseconds timeout) {
  AppState& state = *app.state;
  const bool connected = state.status.with([](const Status& s) { return s.state == "connected"; });
  const uint16_t port = state.persist.with([](const Persist& p) { return p.settings.mixed_port; });

  HttpOptions options;
  if (connected) {
    options.proxy = "http://127.0.0.1:" + std::to_string(port);
  } else if (auto system = co_await system_proxy_for(url); system && !system->empty()) {
    // Disconnected, the probe goes the way the system's settings say, as any program would.
    options.proxy = std::move(*system);
  }
  options.timeout = timeout;
  auto client = HttpClient::create(options);
  // When no client can be built with these options, a default one is tried, without the chosen
  // proxy. The request below carries the timeout itself, so the limit is set for this client as
  // well.
  if (!client) client = HttpClient::create();
  if (!client) co_return false;

  HttpRequest request;
  request.url = std::move(url);
  // Asks for a single byte. A server that honours this answers 206, which the 2xx test below
  // accepts.
  request.headers = {{"Range", "bytes=0-0"}};
  request.timeout = timeout;
  request.https_only = true;
  request.max_body = max_package_bytes;
  // A server that ignores Range sends the whole package: read and drop it.
  request.on_chunk = [](std::string_view, std::optional<uint64_t>) { return true; };
  HttpResult result = co_await client->send(std::move(request));
  auto* response = std::get_if<HttpResponse>(&result);
  co_return response && response->status >= 200 && response->status <= 299;
}

}  // namespace

std::optional<std::string> update_endpoint(std::string_view host) {
  auto url = url_parse("https://" + std::string(host) + std::string(update_manifest_path));
  if (!url) return std::nullopt;
  return url->href();
}

std::variant<std::vector<std::string>, std::string> update_endpoints(const UpdateSetup& setup) {
  std::vector<std::string> out;
  for (const std::string& host : {setup.web_host, setup.origin_host}) {
    auto endpoint = update_endpoint(host);
    if (!endpoint) return "invalid URL: https://" + host + std::string(update_manifest_path);
    out.push_back(std::move(*endpoint));
  }
  return out;
}

Task<UpdateAnswer> update_check(AppHandle app, std::shared_ptr<Pending> pending, UpdateSetup setup) {
  (void)app;
  auto endpoints = update_endpoints(setup);
  if (auto* why = std::get_if<std::string>(&endpoints)) co_return *why;
  auto made = Updater::create(setup.updater);
  if (auto* error = std::get_if<UpdaterError>(&made)) co_return error->message;
  const Updater& updater = std::get<Updater>(made);

  CheckResult result = co_await updater.check(std::get<std::vector<std::string>>(endpoints), update_check_timeout);
  if (auto* error = std::get_if<UpdaterError>(&result)) co_return error->message;
  auto& found = std::get<std::optional<Update>>(result);

  // The old package goes before the new update is stored, so that the new update is not seen
  // beside a package of the previous one. A failed check has returned above and leaves both slots
  // as they were.
  pending->downloaded.set(std::nullopt);
  std::optional<std::string> version;
  if (found) version = found->version;
  pending->update.set(std::move(found));
  if (!version) co_return Json(nullptr);
  Json info = Json::object();
  info["version"] = *version;
  co_return info;
}

Task<UpdateAnswer> update_download(AppHandle app, std::shared_ptr<Pending> pending, UpdateSetup setup) {
  std::optional<Update> stored = pending->update.copy();
  if (!stored) co_return std::string("no_update");
  Update update = std::move(*stored);
  update.timeout = update_download_timeout;

  auto made = Updater::create(setup.updater);
  if (auto* error = std::get_if<UpdaterError>(&made)) co_return error->message;
  const Updater& updater = std::get<Updater>(made);

  auto download_url = url_parse(update.download_url);
  auto web = host_url(setup.web_host);
  if (download_url && web && same_host(*download_url, *web)) {
    // The fallback is built before the probe, so no time is spent probing when there is no other
    // address to go to.
    if (auto fallback = with_host(update.download_url, setup.origin_host)) {
      if (!co_await probe_opens(app, update.download_url, setup.probe_timeout)) {
        log_line(app.state->data_dir,
                 "update: " + setup.web_host + " does not open, using " + setup.origin_host);
        // Only the local copy changes; the stored update keeps its first address, so a later
        // download probes the web site again.
        update.download_url = std::move(*fallback);
      }
    }
  }

  // Chunks arrive one after another on the transfer thread. A named callback: g++ 12 destroys
  // a lambda temporary inside a co_await expression twice.
  auto done = std::make_shared<uint64_t>(0);
  // The count lives behind a shared pointer, so copies of the callback add to one total. Chunks of
  // 4096 and 1000 bytes report 4096, then 5096; a "total" of 0 means that the length is unknown.
  ChunkCallback on_chunk = [done, shell = app.shell](size_t chunk, std::optional<uint64_t> length) {
    *done += chunk;
    Json progress = Json::object();
    progress["done"] = *done;
    progress["total"] = length.value_or(0);
    if (shell) shell->emit("update-progress", progress);
  };
  DownloadResult result = co_await updater.download(update, on_chunk);
  if (auto* error = std::get_if<UpdaterError>(&result)) co_return error->message;

  pending->downloaded.set(std::move(std::get<std::string>(result)));
  co_return Json(nullptr);
}

Task<UpdateAnswer> prepare_update(AppHandle app) {
  log_line(app.state->data_dir, "update: disconnecting before install");
  // shutdown_core sets no status itself, so the status is marked afterwards, once routing and core
  // have been taken down.
  co_await shutdown_core(app);
  mark_disconnected_for_update(app);
  co_return Json(nullptr);
}

Task<UpdateAnswer> update_install(AppHandle app, std::shared_ptr<Pending> pending, UpdateSetup setup) {
  (void)app;
  std::optional<Update> update = pending->update.copy();
  if (!update) co_return std::string("no_update");
  // Emptying the slot under its lock means that two installs cannot both get the package. It is
  // gone even if a later step fails, so another try needs another download.
  std::optional<std::string> bytes = pending->downloaded.with([](std::optional<std::string>& slot) {
    return std::exchange(slot, std::nullopt);
  });
  if (!bytes) co_return std::string("not_downloaded");

  auto made = Updater::create(setup.updater);
  if (auto* error = std::get_if<UpdaterError>(&made)) co_return error->message;
  // Returns only when the installer could not be started.
  UpdaterError error = std::get<Updater>(made).install(*update, *bytes);
  co_return error.message;
}

}  // namespace tuq

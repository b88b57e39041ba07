// The page's update commands against two local HTTPS sites (the web site and its origin
// host), with packages signed by the minisign tool, the recording shell, and the stand-in core
// for the disconnect before an install. Installs run in a child process: a successful one
// ends its process.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include "appupdate.hpp"
#include "core.hpp"
#include "engine_util.hpp"
#include "platform/file_modes.hpp"
#include "platform/system_proxy.hpp"
#include "test_server.hpp"
#include "tuq/process_limits.hpp"
#include "update_util.hpp"

using namespace tuq;
using namespace tuq::test;
namespace fs = std::filesystem;

namespace {

// Joins both kinds of answer into one string for comparison. A command that succeeds with nothing
// to report gives "null", an error gives "error " and its text.
std::string answer_text(const UpdateAnswer& answer) {
  if (auto* error = std::get_if<std::string>(&answer)) return "error " + *error;
  return json_compact(std::get<Json>(answer));
}

// Records the package folder's mode, the folder, the file name, the content's SHA-256, its
// own umask and its soft limit of open files.
constexpr const char* stand_in_installer = R"(#!/bin/sh
marker=$1
pkg=$2
dir=$(dirname "$pkg")
{ stat -c %a "$dir"; echo "$dir"; basename "$pkg"; sha256sum "$pkg" | cut -d' ' -f1; umask; ulimit -Sn; } > "$marker.tmp"
mv "$marker.tmp" "$marker"
)";

// Two sites, one signing key and one Pending shared by check, download and install, so a test
// drives the commands in turn as the page would. The handle is filled in SetUp because it needs
// the state, which is built there; data and cores are paths under dir and so come after it.
class AppUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    // Built by hand with empty settings and no servers, so nothing is loaded from disk.
    state = std::make_shared<AppState>(data, cores, HttpClient::create(), Persist{}, std::vector<Server>{}, std::nullopt);
    // The core gets the in-memory proxy, which lets tests read the proxy settings back and leaves
    // those of the machine alone. It has to be installed before a command can reach the core.
    install_core(*state, proxy);
    app = AppHandle{state, shell, rt.executor()};
    setup.web_host = web.host();
    setup.origin_host = origin.host();
    // Packages are signed with this key pair, so downloads verify unless a test changes the key,
    // the bytes or the signature.
    setup.updater.pubkey = keys.pub_line();
    // Never the system's installer from a test.
    setup.updater.installer = {"/nonexistent/installer"};
  }

  // Both sites announce `version` with the package on `url` (the web site's by default) and
  // serve the package.
  void publish(const std::string& version, std::optional<std::string> url = std::nullopt, SiteContent base = {}) {
    // base is a copy, and only its package and manifest are replaced. Other fields, such as
    // chunked or probe_status, pass through to both sites.
    base.package = package;
    // Both manifests carry the same URL, so the origin's manifest also sends the download to the
    // web site first.
    base.manifest = manifest_json(version, url.value_or(web.package_url()), keys.sign(package));
    web.set(base);
    origin.set(base);
  }

  UpdateAnswer check() { return run_task(rt, update_check(app, pending, setup)); }
  UpdateAnswer download() { return run_task(rt, update_download(app, pending, setup)); }
  // Only where the install cannot get as far as starting an installer.
  UpdateAnswer install() { return run_task(rt, update_install(app, pending, setup)); }

  std::string log() const { return read_text(data / "app.log"); }
  std::string fallback_line() const {
    // The log line of a fallback without its leading stamp, which callers cut off at the first
    // space.
    return "update: " + web.host() + " does not open, using " + origin.host();
  }

  struct Progress {
    uint64_t done, total;
  };
  std::vector<Progress> progress() {
    std::vector<Progress> out;
    for (const auto& e : shell->events_named("update-progress")) {
      Json j = *json_parse(e.payload);
      // Rebuilding the payload from its two fields and comparing the text shows that it holds
      // exactly done and total, and nothing else.
      EXPECT_EQ(e.payload, json_compact(Json::object({{"done", j["done"]}, {"total", j["total"]}})));
      out.push_back({j["done"], j["total"]});
    }
    return out;
  }

  // Runs update_install `attempts` times in a forked child on a loop of its own, writes the
  // answers (joined by " | ") to standard error and ends the child with 5. A started installer
  // ends the child with 0 before that.
  static void install_in_child(AppHandle app, std::shared_ptr<Pending> pending, UpdateSetup s, int attempts) {
    std::string got;
    for (int i = 0; i < attempts; ++i) {
      // Only the thread that forks exists in the child, so the runtime's threads are not there to
      // run a task. This loop runs it on the child's own thread until no work is left.
      asio::io_context ctx;
      UpdateAnswer answer;
      asio::co_spawn(ctx, update_install(app, pending, s), [&](std::exception_ptr, UpdateAnswer a) { answer = std::move(a); });
      ctx.run();
      got += (i ? " | " : "") + answer_text(answer);
    }
    // EXPECT_EXIT matches its pattern against the child's standard error, so the answers have to
    // go there.
    fprintf(stderr, "answers: %s\n", got.c_str());
    // _Exit skips exit handlers and static destructors, which belong to the parent and its
    // threads. Code 5 tells "came back with an answer" apart from the 0 of a started installer.
    std::_Exit(5);
  }

  TempDir dir;
  fs::path data = dir / "data";
  fs::path cores = dir / "cores";
  Runtime rt{2};
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<MemoryProxy> proxy = std::make_shared<MemoryProxy>();
  AppHandle app;
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  MinisignKeys keys;
  UpdateSite web;
  UpdateSite origin;
  UpdateSetup setup;
  // The version inside the package is 2.1.0 whatever publish() announces, so a download succeeds
  // only under a manifest for 2.1.0.
  const std::string package = deb_package("2.1.0", 300'000);
};

// ---- check ----

TEST(UpdateEndpoints, WebSiteFirstThenItsOrigin) {
  // %7B and %7D are the encoded braces: the placeholders {{target}} and {{arch}} are still
  // unfilled at this stage.
  const std::string encoded = "/download/desktop2/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D.json";
  auto endpoints = update_endpoints(UpdateSetup{});
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(endpoints));
  EXPECT_EQ(std::get<std::vector<std::string>>(endpoints),
            (std::vector<std::string>{"https://" + build_service_hosts().web + encoded,
                                      "https://" + build_service_hosts().web_origin + encoded}));
  // One unusable host fails the whole list, even though the web site's address is fine. The
  // message shows the URL as it was put together, with its braces not encoded.
  UpdateSetup bad;
  bad.origin_host = "a b";
  EXPECT_EQ(std::get<std::string>(update_endpoints(bad)),
            "invalid URL: https://a b/download/desktop2/{{target}}-{{arch}}.json");
}

TEST_F(AppUpdate, CheckAnswersOnlyANewerVersion) {
  struct Case {
    std::string version;
    std::string answer;
  } cases[] = {
      {"2.1.0", R"({"version":"2.1.0"})"},
      {"2.0.12", "null"},
      {"2.0.3", "null"},
      {"2.0.13-beta.1", R"({"version":"2.0.13-beta.1"})"},
  };
  // 2.0.12 gives null and 2.0.13-beta.1 does not, so the running version is at least the first and
  // below the second. A pre-release of 2.0.13 ranks above 2.0.12.
  for (const auto& c : cases) {
    publish(c.version);
    EXPECT_EQ(answer_text(check()), c.answer) << c.version;
    auto kept = pending->update.copy();
    // The stored update follows the answer: a check that finds nothing also removes what the round
    // before it had stored.
    EXPECT_EQ(kept.has_value(), c.answer != "null") << c.version;
    if (kept) {
      EXPECT_EQ(kept->version, c.version);
      EXPECT_EQ(kept->download_url, web.package_url());
    }
  }
  // The web site answered each time; its origin was never needed.
  EXPECT_EQ(web.kinds(), std::vector<std::string>(4, "manifest"));
  EXPECT_TRUE(origin.kinds().empty());
}

TEST_F(AppUpdate, CheckFallsBackToTheOriginHost) {
  publish("2.1.0");
  SiteContent down;
  // Only the web site fails; the origin keeps what publish() gave it. Each site is asked once,
  // with no second try at the first.
  down.manifest_status = 502;
  web.set(down);
  EXPECT_EQ(answer_text(check()), R"({"version":"2.1.0"})");
  EXPECT_EQ(web.kinds(), std::vector<std::string>{"manifest"});
  EXPECT_EQ(origin.kinds(), std::vector<std::string>{"manifest"});
}

TEST_F(AppUpdate, AFailedCheckLeavesPendingAlone) {
  publish("2.1.0");
  ASSERT_EQ(answer_text(check()), R"({"version":"2.1.0"})");
  // Fills both the update and the bytes, so the three failures below have something to lose. A
  // check that succeeds would drop the bytes.
  ASSERT_EQ(answer_text(download()), "null");

  SiteContent down;
  down.manifest_status = 500;
  web.set(down);
  // Both sites have to fail, otherwise the check would fall back to the origin and succeed.
  origin.set(down);
  EXPECT_EQ(answer_text(check()), "error manifest: http_500");

  // A host that can't form a URL fails while the addresses are put together, before a manifest is
  // asked for.
  UpdateSetup bad_host = setup;
  bad_host.web_host = "bad host";
  EXPECT_EQ(answer_text(run_task(rt, update_check(app, pending, bad_host))),
            "error invalid URL: https://bad host/download/desktop2/{{target}}-{{arch}}.json");

  UpdateSetup no_key = setup;
  no_key.updater.pubkey = "";
  EXPECT_EQ(answer_text(run_task(rt, update_check(app, pending, no_key))),
            "error updater: no update public key is configured");

  ASSERT_TRUE(pending->update.copy());
  EXPECT_EQ(pending->update.copy()->version, "2.1.0");
  EXPECT_EQ(pending->downloaded.copy(), package);
}

// ---- the order of the commands ----

TEST_F(AppUpdate, NoUpdateAndNotDownloadedFollowTheStoredState) {
  // Before any check.
  EXPECT_EQ(answer_text(download()), "error no_update");
  EXPECT_EQ(answer_text(install()), "error no_update");

  // After a check that found nothing.
  publish("2.0.12");
  ASSERT_EQ(answer_text(check()), "null");
  EXPECT_EQ(answer_text(download()), "error no_update");
  EXPECT_EQ(answer_text(install()), "error no_update");

  // Found, not downloaded yet.
  publish("2.1.0");
  ASSERT_EQ(answer_text(check()), R"({"version":"2.1.0"})");
  // Install looks for the update first and for the bytes second: with neither the error is
  // no_update, with an update alone it is not_downloaded.
  EXPECT_EQ(answer_text(install()), "error not_downloaded");

  // Downloaded, then checked again (the same version): the bytes are gone.
  ASSERT_EQ(answer_text(download()), "null");
  EXPECT_EQ(pending->downloaded.copy(), package);
  ASSERT_EQ(answer_text(check()), R"({"version":"2.1.0"})");
  EXPECT_FALSE(pending->downloaded.copy());
  EXPECT_EQ(answer_text(install()), "error not_downloaded");

  // A check that finds nothing after a download clears the bytes and the update.
  ASSERT_EQ(answer_text(download()), "null");
  publish("2.0.1");
  ASSERT_EQ(answer_text(check()), "null");
  EXPECT_FALSE(pending->downloaded.copy());
  EXPECT_FALSE(pending->update.copy());
  EXPECT_EQ(answer_text(install()), "error no_update");
}

// ---- download ----

TEST_F(AppUpdate, ProgressCountsUpToThePackageSize) {
  for (bool chunked : {false, true}) {
    SiteContent base;
    // A chunked answer carries no Content-Length, so the total is unknown and each event reports
    // it as 0.
    base.chunked = chunked;
    publish("2.1.0", std::nullopt, base);
    ASSERT_EQ(answer_text(check()), R"({"version":"2.1.0"})");
    // Removes the events of the round before. Left in, they would break the check below that the
    // counts only rise.
    shell->clear();
    ASSERT_EQ(answer_text(download()), "null") << chunked;

    auto events = progress();
    ASSERT_GE(events.size(), 2u) << chunked;
    uint64_t previous = 0;
    for (const auto& e : events) {
      // The count is a running sum and has to grow with each event, so an event without new bytes
      // would fail here.
      EXPECT_GT(e.done, previous);
      previous = e.done;
      EXPECT_EQ(e.total, chunked ? 0u : package.size()) << chunked;
    }
    EXPECT_EQ(events.back().done, package.size()) << chunked;
    EXPECT_EQ(pending->downloaded.copy(), package);
  }
}

TEST_F(AppUpdate, TheProbeDecidesBetweenTheWebSiteAndItsOrigin) {
  struct Case {
    std::string name;
    int probe_status;
    bool hang;
    bool falls_back;
  } cases[] = {
      {"206", 206, false, false},
      {"200", 200, false, false},
      {"404", 404, false, true},
      {"503", 503, false, true},
      {"no answer", 206, true, true},
  };
  for (const auto& c : cases) {
    // Long enough for any answer; the hanging probe runs into it.
    setup.probe_timeout = c.hang ? std::chrono::seconds(2) : std::chrono::seconds(15);
    SiteContent base;
    base.probe_status = c.probe_status;
    base.hang_probe = c.hang;
    // This puts the probe settings on both sites; the origin gets its plain content back just
    // below, so only the web site misbehaves.
    publish("2.1.0", std::nullopt, base);
    // The origin always has the package.
    SiteContent good;
    good.package = package;
    good.manifest = manifest_json("2.1.0", web.package_url(), keys.sign(package));
    origin.set(good);
    ASSERT_EQ(answer_text(check()), R"({"version":"2.1.0"})") << c.name;
    // The sites and the log keep their records across the rows. Counts taken after the check leave
    // only what the download added.
    const size_t web_before = web.kinds().size();
    const size_t origin_before = origin.kinds().size();
    const std::string log_before = log();

    ASSERT_EQ(answer_text(download()), "null") << c.name;
    EXPECT_EQ(pending->downloaded.copy(), package) << c.name;
    auto web_kinds = web.kinds();
    auto origin_kinds = origin.kinds();
    std::vector<std::string> web_new(web_kinds.begin() + web_before, web_kinds.end());
    std::vector<std::string> origin_new(origin_kinds.begin() + origin_before, origin_kinds.end());
    const std::string added = log().substr(log_before.size());
    // A probe that times out may not even have reached the site (on a slow machine).
    if (!c.hang) {
      ASSERT_GT(web.seen().size(), web_before) << c.name;
      // The probe asks for a single byte. A site that ignores the range and answers 200 counts as
      // open just like one that answers 206.
      EXPECT_EQ(web.seen()[web_before].range, "bytes=0-0") << c.name;
    }
    if (c.falls_back) {
      if (!c.hang || !web_new.empty()) {
        EXPECT_EQ(web_new, std::vector<std::string>{"probe"}) << c.name;
      }
      EXPECT_EQ(origin_new, std::vector<std::string>{"package"}) << c.name;
      ASSERT_FALSE(added.empty()) << c.name;
      EXPECT_EQ(added.substr(added.find(' ') + 1), fallback_line() + "\n") << c.name;
    } else {
      EXPECT_EQ(web_new, (std::vector<std::string>{"probe", "package"})) << c.name;
      EXPECT_TRUE(origin_new.empty()) << c.name;
      EXPECT_EQ(added, "") << c.name;
    }
    // The stored update keeps the web site's URL.
    EXPECT_EQ(pending->update.copy()->download_url, web.package_url()) << c.name;
  }
}

TEST_F(AppUpdate, OnlyTheWebSiteHostIsProbed) {
  for (std::string url : {origin.package_url(), web.package_url("localhost")}) {
    publish("2.1.0", url);
    ASSERT_EQ(answer_text(check()), R"({"version":"2.1.0"})");
    ASSERT_EQ(answer_text(download()), "null") << url;
  }
  EXPECT_EQ(origin.kinds(), (std::vector<std::string>{"package"}));
  // One manifest for each check, then the package asked for through localhost, with no probe
  // before it.
  EXPECT_EQ(web.kinds(), (std::vector<std::string>{"manifest", "manifest", "package"}));
  EXPECT_EQ(log(), "");
}

TEST_F(AppUpdate, WhileConnectedTheProbeGoesThroughTheLocalProxy) {
  // Keeps each request head and closes without an answer.
  RecordingListener local_proxy(read_request_head);
  // The listener takes the place of the core's local port, so the test sees what would go through
  // the core without starting one.
  state->persist.with([&](Persist& p) { p.settings.mixed_port = local_proxy.port; });
  publish("2.1.0");
  ASSERT_EQ(answer_text(check()), R"({"version":"2.1.0"})");

  // Disconnected: straight to the web site.
  ASSERT_EQ(answer_text(download()), "null");
  EXPECT_TRUE(local_proxy.heads().empty());
  EXPECT_EQ(web.kinds(), (std::vector<std::string>{"manifest", "probe", "package"}));

  // Connected: the probe asks the local port, which does not answer, so the download takes
  // the origin host; the download itself never uses the proxy.
  state->status.with([](Status& s) { s.state = "connected"; });
  ASSERT_EQ(answer_text(download()), "null");
  auto heads = local_proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT 127.0.0.1:" + web.host().substr(10) + " ")) << heads[0];
  EXPECT_EQ(origin.kinds(), std::vector<std::string>{"package"});
  EXPECT_NE(log().find(fallback_line()), std::string::npos);
}

TEST_F(AppUpdate, WhileDisconnectedTheProbeTakesTheSystemsProxySettings) {
  // The environment is one source of the system's settings; this proxy refuses every tunnel.
  RecordingListener system_proxy(read_request_head, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  ScopedEnv https_proxy("https_proxy", system_proxy.url());
  ScopedEnv no_proxy("no_proxy", "");
  publish("2.1.0");
  ASSERT_EQ(answer_text(check()), R"({"version":"2.1.0"})");
  ASSERT_EQ(answer_text(download()), "null");

  // Only the probe went that way; refused there, the download took the origin host.
  auto heads = system_proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT 127.0.0.1:" + web.host().substr(10) + " ")) << heads[0];
  // The manifest reached the site although the variable was set, so the check does not use this
  // proxy. The probe is missing because it was refused on the way.
  EXPECT_EQ(web.kinds(), (std::vector<std::string>{"manifest"}));
  EXPECT_EQ(origin.kinds(), std::vector<std::string>{"package"});
  EXPECT_NE(log().find(fallback_line()), std::string::npos);
}

TEST(SystemProxy, TheFirstUsableAnswerOfTheSettings) {
  struct Case {
    std::vector<std::string> answers;
    std::optional<std::string> proxy;
  } cases[] = {
      {{"direct://"}, ""},
      {{"http://proxy:3128", "direct://"}, "http://proxy:3128"},
      {{"socks://s:1080"}, "socks5://s:1080"},
      {{"socks5://s:1080"}, "socks5://s:1080"},
      {{"pac+http://wpad/wpad.dat", "http://p:8080"}, "http://p:8080"},
      {{"kerberos://x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_usable_proxy(c.answers), c.proxy) << c.answers.size();
}

TEST_F(AppUpdate, AnOlderSignedPackageBehindANewerManifestIsRefused) {
  // A temporary folder of its own makes leftovers visible: it has to be empty after each refusal.
  ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
  fs::create_directories(dir / "tmp");
  // Genuinely signed, but 2.1.0 under a manifest that says 2.2.0.
  SiteContent rollback;
  rollback.package = package;
  rollback.manifest = manifest_json("2.2.0", web.package_url(), keys.sign(package));
  web.set(rollback);
  origin.set(rollback);
  ASSERT_EQ(answer_text(check()), R"({"version":"2.2.0"})");
  EXPECT_EQ(answer_text(download()), "error package: its version is 2.1.0, not the announced 2.2.0");
  EXPECT_FALSE(pending->downloaded.copy());
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));

  // Not a Debian package at all.
  const std::string junk = package_bytes(1000);
  rollback.package = junk;
  rollback.manifest = manifest_json("2.2.0", web.package_url(), keys.sign(junk));
  // Replacing the web site alone is enough: it answers both the manifest and the probe, so the
  // origin is not asked.
  web.set(rollback);
  ASSERT_EQ(answer_text(check()), R"({"version":"2.2.0"})");
  EXPECT_EQ(answer_text(download()), "error package: cannot read its version: not a Debian package with a version");
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));

  // The same check before the installer starts.
  rollback.package = package;
  rollback.manifest = manifest_json("2.2.0", web.package_url(), keys.sign(package));
  web.set(rollback);
  ASSERT_EQ(answer_text(check()), R"({"version":"2.2.0"})");
  const fs::path marker = dir / "marker";
  const fs::path script = dir / "installer.sh";
  write_text(script, stand_in_installer);
  fs::permissions(script, fs::perms::owner_all);
  // Puts the bytes in directly, since the download would have refused them; this way install has
  // to find the wrong version on its own.
  pending->downloaded.set(package);
  UpdateSetup s = setup;
  // The package's path is added after these arguments, so the script gets the marker as its first
  // argument and the package as its second.
  s.updater.installer = {script.string(), marker.string()};
  EXPECT_EXIT(install_in_child(app, pending, s, 1), ::testing::ExitedWithCode(5),
              "answers: error package: its version is 2.1.0, not the announced 2.2.0");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(AppUpdate, NoProgressForAnErrorPage) {
  publish("2.1.0");
  ASSERT_EQ(answer_text(check()), R"({"version":"2.1.0"})");
  SiteContent gone;
  gone.package = std::string(100'000, 'x');  // a long error page
  gone.package_status = 404;
  web.set(gone);
  shell->clear();
  // The probe succeeds and the package itself then fails. That error is final: the origin still
  // has the package but is not tried after a successful probe.
  EXPECT_EQ(answer_text(download()), "error Download request failed with status: 404");
  EXPECT_TRUE(progress().empty());
}

TEST_F(AppUpdate, HostileUpdateSitesAreRefusedEarly) {
  publish("2.1.0");
  // A manifest that moves to plain http.
  SiteContent moved;
  // Both sites redirect to plain http on the origin host, so no fallback can hide the refusal.
  moved.manifest_location = "http://" + origin.host() + manifest_path;
  web.set(moved);
  origin.set(moved);
  EXPECT_EQ(answer_text(check()), "error manifest: network: redirect refused: plain http is not allowed");

  // A manifest far larger than any real one.
  SiteContent huge;
  // 2 << 20 is 2,097,152 bytes, twice the limit of 1,048,576 named in the error.
  huge.manifest = std::string(2 << 20, ' ');
  web.set(huge);
  origin.set(huge);
  EXPECT_EQ(answer_text(check()), "error manifest: network: the answer is larger than 1048576 bytes");
  EXPECT_FALSE(pending->update.copy());

  // A package that announces more than 1 GiB is refused at its head, before any byte.
  publish("2.1.0");
  ASSERT_EQ(answer_text(check()), R"({"version":"2.1.0"})");
  SiteContent claim;
  // 1,073,741,825 bytes, one more than the limit of 1 GiB.
  claim.package_claim = (uint64_t{1} << 30) + 1;
  web.set(claim);
  shell->clear();
  EXPECT_EQ(answer_text(download()), "error download: the package is larger than 1 GiB");
  EXPECT_TRUE(progress().empty());
  EXPECT_FALSE(pending->downloaded.copy());
}

TEST_F(AppUpdate, ADownloadErrorIsAnsweredAndKeepsEarlierBytes) {
  publish("2.1.0");
  ASSERT_EQ(answer_text(check()), R"({"version":"2.1.0"})");
  ASSERT_EQ(answer_text(download()), "null");

  SiteContent gone;
  gone.manifest = manifest_json("2.1.0", web.package_url(), keys.sign(package));
  gone.package_status = 404;
  gone.probe_status = 206;
  web.set(gone);
  EXPECT_EQ(answer_text(download()), "error Download request failed with status: 404");
  // A failed download leaves the bytes of the last good one in place, so an install is still
  // possible.
  EXPECT_EQ(pending->downloaded.copy(), package);

  // A package that does not match its signature.
  SiteContent forged;
  // One added byte is enough: the signature comes from the manifest of the check above and covers
  // the package without it.
  forged.package = package + "!";
  web.set(forged);
  EXPECT_EQ(answer_text(download()), "error signature: verification failed");
  EXPECT_EQ(pending->downloaded.copy(), package);
}

// ---- prepare ----

TEST_F(AppUpdate, PrepareWhileDisconnectedStillShutsDownAndEmits) {
  EXPECT_EQ(answer_text(run_task(rt, prepare_update(app))), "null");
  EXPECT_EQ(log().substr(log().find(' ') + 1), "update: disconnecting before install\n");
  // The generation is read while the core's lock is held, as the other users of the handle do.
  auto generation = run_task(rt, [](AppState& s) -> Task<uint64_t> {
    auto guard = co_await s.core.lock.lock();
    co_return locked_core_handle(s).generation;
  }(*state));
  // The count is 1 although nothing was connected, so the shutdown ran all the same.
  EXPECT_EQ(generation, 1u);
  auto events = shell->events_named("tuq://state");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ((*json_parse(events[0].payload))["status"]["state"], "disconnected");
  EXPECT_EQ(shell->tray_refreshes(), 1);
  // No connection had changed the system proxy, so there is nothing to put back and it must not be
  // written.
  EXPECT_EQ(proxy->sets(), 0);
}

TEST_F(AppUpdate, PrepareWhileConnectedEndsTheCoreAndPutsTheProxyBack) {
  install_fake_xray(cores);
  Server server;
  server.id = "aaaaaaaaaaaa";
  server.name = "Alpha";
  server.protocol = "VLESS";
  server.config = test_server_config("Alpha");
  state->servers.set({server});
  const uint16_t base = free_run(test_port_base(26000, 1000), 4);
  state->persist.with([&](Persist& p) { p.settings.mixed_port = base; });
  // The user's own setting from before the connection, which has to come back unchanged, with its
  // exception list.
  const ProxyRecord user_proxy{true, "10.0.0.5", 3128, "intranet"};
  proxy->put(user_proxy);

  ASSERT_EQ(run_task(rt, cmd_connect(app)), std::nullopt);
  ASSERT_EQ(state->status.copy().state, "connected");
  const pid_t pid = run_task(rt, [](AppState& s) -> Task<pid_t> {
    auto guard = co_await s.core.lock.lock();
    auto& h = locked_core_handle(s);
    co_return h.xray ? h.xray->pid() : -1;
  }(*state));
  ASSERT_GT(pid, 0);
  // Shows that connecting really replaced the proxy. Without this, finding the user's setting at
  // the end would prove nothing.
  ASSERT_NE(proxy->record(), user_proxy);
  // Speeds other than zero, so that the reset to 0 can be seen.
  state->status.with([](Status& s) {
    s.up_speed = 7;
    s.down_speed = 9;
  });
  // Drops the events of the connect, so the single state event counted below is the one from
  // prepare_update.
  shell->clear();

  EXPECT_EQ(answer_text(run_task(rt, prepare_update(app))), "null");
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(proxy->record(), user_proxy);
  Status s = state->status.copy();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_EQ(s.up_speed, 0u);
  EXPECT_EQ(s.down_speed, 0u);
  auto events = shell->events_named("tuq://state");
  ASSERT_EQ(events.size(), 1u);
  Json status = (*json_parse(events[0].payload))["status"];
  EXPECT_EQ(status["state"], "disconnected");
  EXPECT_EQ(status["up_speed"], 0);
  EXPECT_EQ(status["down_speed"], 0);
  EXPECT_NE(log().find(" update: disconnecting before install\n"), std::string::npos);
}

// ---- install (in a child process) ----

TEST_F(AppUpdate, InstallStartsTheInstallerWithTheVerifiedPackageAndExitsWithZero) {
  publish("2.1.0");
  ASSERT_EQ(answer_text(check()), R"({"version":"2.1.0"})");
  ASSERT_EQ(answer_text(download()), "null");

  const fs::path script = dir / "installer.sh";
  write_text(script, stand_in_installer);
  fs::permissions(script, fs::perms::owner_all);
  const fs::path marker = dir / "marker";
  UpdateSetup s = setup;
  s.updater.installer = {script.string(), marker.string()};

  // As the client runs: its own umask private and its open-file limit raised, the ones it was
  // started with kept for the installer, which makes files for every user.
  const mode_t old_mask = ::umask(022);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlimit old_files = files;
  files.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  make_new_files_private();
  raise_open_file_limit();
  EXPECT_EXIT(install_in_child(app, pending, s, 1), ::testing::ExitedWithCode(0), "");
  ::umask(old_mask);
  ::setrlimit(RLIMIT_NOFILE, &old_files);

  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
  std::vector<std::string> lines;
  std::istringstream in(read_text(marker));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "700");
  EXPECT_TRUE(fs::path(lines[1]).filename().string().starts_with("tuq-update-")) << lines[1];
  EXPECT_EQ(lines[2], "tuq-vpn-update.deb");
  EXPECT_EQ(lines[3], sha256_hex(package));
  EXPECT_EQ(lines[4], "0022");
  EXPECT_EQ(lines[5], "512");
  // The folder goes once the installer has ended.
  EXPECT_TRUE(eventually([&] { return !fs::exists(lines[1]); }));
}

TEST_F(AppUpdate, InstallRefusesBytesThatDoNotVerifyAndUsesThemUp) {
  publish("2.1.0");
  ASSERT_EQ(answer_text(check()), R"({"version":"2.1.0"})");
  ASSERT_EQ(answer_text(download()), "null");
  const fs::path marker = dir / "marker";
  const fs::path script = dir / "installer.sh";
  write_text(script, stand_in_installer);
  fs::permissions(script, fs::perms::owner_all);

  // Verified again before the start: a key other than the one that signed the download.
  MinisignKeys other;
  UpdateSetup s = setup;
  s.updater.installer = {script.string(), marker.string()};
  s.updater.pubkey = other.pub_line();
  // Two attempts in one child show that the first uses the bytes up. The child works on a copy of
  // the memory, so the parent's Pending still has them for the next case. [|] matches the bar
  // literally.
  EXPECT_EXIT(install_in_child(app, pending, s, 2), ::testing::ExitedWithCode(5),
              "answers: error signature: made with another key .* [|] error not_downloaded");

  // An installer that cannot be started.
  s = setup;
  // The signature is good here and only the start fails, yet the bytes are used up all the same
  // and the second attempt finds none.
  EXPECT_EXIT(install_in_child(app, pending, s, 2), ::testing::ExitedWithCode(5),
              "answers: error installer: cannot start /nonexistent/installer: No such file or directory [|] "
              "error not_downloaded");

  // Bytes changed after the download.
  pending->downloaded.set(package.substr(1));
  s = setup;
  s.updater.installer = {script.string(), marker.string()};
  EXPECT_EXIT(install_in_child(app, pending, s, 1), ::testing::ExitedWithCode(5),
              "answers: error signature: verification failed");
  // Checked after the last child: a script that had run in any of them would have left the marker.
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace

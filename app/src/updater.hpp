#pragma once
// The updater: fetches the update manifest from a list of endpoints, decides by Semantic
// Versioning precedence whether it names a newer version, downloads the package with a
// progress callback, verifies its minisign signature against the configured public key, and
// hands a verified package to the system's package installer, after which the client ends.
//
// Manifest (one JSON document per endpoint):
//   {"version": "2.1.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<.minisig text>"}}}
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http.hpp"
#include "runtime.hpp"
#include "tuq/build_settings.hpp"

namespace tuq {

// ---- Semantic Versioning 2.0.0 ----

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string build;             // build metadata; no part of precedence
};

// Strict: no leading "v", no leading zeros in numeric parts, no empty identifiers.
std::optional<SemVer> semver_parse(std::string_view text);
// Precedence: negative when a < b, 0 when equal, positive when a > b.
int semver_compare(const SemVer& a, const SemVer& b);

// ---- minisign ----

struct MinisignKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> key{};
};

// The base64 key line, or the whole text of a public key file.
std::optional<MinisignKey> minisign_key_parse(std::string_view text);

// Checks the text of a signature file for `data`: the key id, the signature (prehashed "ED"
// with BLAKE2b-512, or legacy "Ed" over the bytes themselves) and the global signature over
// the signature and the trusted comment. None when all hold, else why not.
std::optional<std::string> minisign_verify(std::string_view data, std::string_view signature_text,
                                           const MinisignKey& key);

// ---- the updater ----

struct UpdaterError {
  std::string message;
};

struct UpdaterConfig {
  // Trusted minisign public key (key line or .pub text).
  std::string pubkey = build::update_pubkey;
  std::string current_version = build::app_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  // Program and leading arguments of the installer; the package path is appended. Empty: the
  // system's package installer (see platform/installer.hpp).
  std::vector<std::string> installer;
};

// What a check found: the manifest's newer version and this platform's package.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string current_version;
  std::string download_url;
  std::string signature;  // text of the package's minisign signature file
  std::chrono::milliseconds timeout{0};  // whole download; 0: none
};

using CheckResult = std::variant<std::optional<Update>, UpdaterError>;
using DownloadResult = std::variant<std::string, UpdaterError>;  // the package bytes
// A received chunk's length and the response's Content-Length, when it has one. Runs on the
// HTTP transfer thread.
using ChunkCallback = std::function<void(size_t chunk, std::optional<uint64_t> content_length)>;

// A package larger than this is refused when its size is announced or while it arrives: it
// is held whole in memory.
inline constexpr uint64_t max_package_bytes = uint64_t{1} << 30;
inline constexpr uint64_t max_manifest_bytes = uint64_t{1} << 20;

class Updater {
 public:
  // Fails when the public key or the running version does not parse, or no HTTP client can be
  // made. Its requests never use a proxy.
  static std::variant<Updater, UpdaterError> create(UpdaterConfig config);

  // Endpoints are tried in order; "{{target}}" and "{{arch}}" in them are filled in. The first
  // that answers 2xx with a well-formed manifest decides. Each must be an https URL.
  Task<CheckResult> check(std::vector<std::string> endpoints, std::chrono::milliseconds timeout) const;

  // Fetches the package and verifies it: its signature, and that the package's own version is
  // the announced one (an older signed package behind a newer manifest is refused). A status
  // outside 2xx is "Download request failed with status: <status>".
  Task<DownloadResult> download(const Update& update, ChunkCallback on_chunk) const;

  // Verifies the bytes again, writes them into a new private temporary folder, checks the
  // package's version again and starts the installer detached; then the process ends at once with exit code 0. Returns only on
  // failure, and then no installer has been started.
  UpdaterError install(const Update& update, std::string_view bytes) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, MinisignKey key, SemVer current, std::shared_ptr<HttpClient> http)
      : config_(std::move(config)), key_(key), current_(std::move(current)), http_(std::move(http)) {}

  UpdaterConfig config_;
  MinisignKey key_;
  SemVer current_;
  std::shared_ptr<HttpClient> http_;
};

// The endpoint with "{{target}}" and "{{arch}}" replaced, also in their percent-encoded form
// (a URL parser writes the braces as %7B and %7D).
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch);

}  // namespace tuq

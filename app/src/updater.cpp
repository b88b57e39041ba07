/*
 * Decides whether a newer client package exists, fetches it, and hands it to the system installer,
 * accepting only packages signed with the configured minisign key. The parsers at the top feed
 * Updater: create checks the key and running version once, check turns a manifest into an Update,
 * and download and install both take that Update. Package bytes travel in memory between download
 * and install, so each of the two verifies the signature and compares the package's own version
 * with the announced one. Most helpers report failure as a returned text, with an empty optional
 * meaning success, and the callers add a prefix naming the stage. A successful install never
 * returns, because the process ends there.
 */
#include "updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/installer.hpp"
#include "tuq/base64.hpp"
#include "tuq/json.hpp"
#include "tuq/text.hpp"
#include "tuq/url.hpp"

namespace tuq {

// ---- Semantic Versioning 2.0.0 ----

namespace {

// ASCII digits only and at least one of them, independent of the locale. The comparison relies on
// the same test as the parser to tell numeric identifiers from the others.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An empty identifier fails, which is how "1.0.0-", "1.0.0+" and "1.0.0-a..b" get rejected:
// split_dots hands over the empty pieces instead of dropping them.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// One of the three core numbers. "0" passes, but "01" does not, nor does a value that needs more
// than 64 bits.
std::optional<uint64_t> numeric_part(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161, a digit 5
    // still fits and gives exactly UINT64_MAX, while for a digit 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Always yields at least one piece, and empty pieces are kept: "" gives one empty piece, "a..b"
// gives three. The pieces are views into the argument, so its text must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool an = is_digits(a);
  const bool bn = is_digits(b);
  if (an && bn) {
    // No leading zeros, so the longer one is larger; no overflow whatever the length.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // At equal length, byte order is numeric order. For rc.2 against rc.10 the length test has
    // already decided: one digit against two, so 2 is the smaller.
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Cuts from the right: first the build at the first "+", then the pre-release at the first "-" of
// what is left, and last the three core numbers. The order matters because a build may itself
// contain "-": in "1.2.3+a-b" nothing is a pre-release. No surrounding space and no leading "v" is
// accepted.
std::optional<SemVer> semver_parse(std::string_view text) {
  SemVer v;
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto id : split_dots(build)) {
      if (!is_identifier(id)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(text.substr(dash + 1))) {
      if (!is_identifier(id)) return std::nullopt;
      // Leading zeros are refused in numeric pre-release identifiers but allowed in build ones.
      // compare_identifiers depends on this when it takes the longer number as the larger.
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = numeric_part(core[0]);
  auto minor = numeric_part(core[1]);
  auto patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Returns -1, 0 or 1. The build part is not looked at, so 1.4.0+1 and 1.4.0+2 compare equal.
int semver_compare(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A pre-release ranks below the release itself.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (int c = compare_identifiers(a.pre[i], b.pre[i])) return c;
  }
  // All shared identifiers are equal here, so the longer list wins: 1.0.0-rc ranks below
  // 1.0.0-rc.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// ---- minisign ----

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

bool sodium_ready() {
  // sodium_init gives 0 the first time, 1 when the library was already set up and -1 on failure.
  // The static makes the call happen once even with several threads, and a failure is remembered
  // for the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines of a key or signature file; a trailing carriage return belongs to the line break.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> out;
  // A line feed at the very end adds no empty line, but empty lines in the middle are kept, so the
  // fixed line positions used by the callers stay meaningful. The views point into the argument.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Takes either a whole key file, comment line first, or the bare base64 line, with white space
// around it ignored. Lines after the key line are not read.
std::optional<MinisignKey> minisign_key_parse(std::string_view text) {
  std::string_view line = trim(text);
  if (line.starts_with("untrusted comment:")) {
    auto lines = file_lines(line);
    if (lines.size() < 2) return std::nullopt;
    line = trim(lines[1]);
  }
  auto raw = b64_decode(line, B64Alphabet::Standard);
  // The decoded key is 42 bytes: a 2-byte algorithm tag, an 8-byte key id and the 32-byte Ed25519
  // public key, hence the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
  MinisignKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Returns nothing when the signature holds and the reason when it does not, so a caller must treat
// a value as refusal. The signature file needs four lines in order: untrusted comment, signature,
// trusted comment, global signature. The first comment is covered by no signature; the second is
// covered by the global one.
std::optional<std::string> minisign_verify(std::string_view data, std::string_view signature_text,
                                           const MinisignKey& key) {
  if (!sodium_ready()) return "signature: crypto library unavailable";
  auto lines = file_lines(signature_text);
  if (lines.size() < 4) return "signature: incomplete signature file";
  if (!lines[0].starts_with(untrusted_prefix)) return "signature: not a minisign signature file";
  auto sig = b64_decode(lines[1], B64Alphabet::Standard);
  // 74 bytes: a 2-byte algorithm tag, the 8-byte key id and the 64-byte Ed25519 signature.
  if (!sig || sig->size() != 74) return "signature: malformed signature line";
  if (!lines[2].starts_with(trusted_prefix)) return "signature: missing trusted comment";
  std::string_view trusted = lines[2].substr(trusted_prefix.size());
  auto global = b64_decode(lines[3], B64Alphabet::Standard);
  if (!global || global->size() != 64) return "signature: malformed global signature";

  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return "signature: unsupported algorithm";
  // The id only picks out the wrong key early, for a clearer message. It proves nothing by itself;
  // the checks below decide.
  if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0) {
    return "signature: made with another key (key id " + hex_lower(sig->substr(2, 8)) + ", trusted " +
           hex_lower(std::string_view(reinterpret_cast<const char*>(key.id.data()), 8)) + ")";
  }
  const unsigned char* signature = bytes(*sig) + 10;
  int bad;
  // "ED" signs the 64-byte BLAKE2b digest of the data, "Ed" the data itself. The digest size is
  // part of the format, so a shorter digest would make every "ED" signature fail.
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes(data), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(signature, bytes(data), data.size(), key.key.data());
  }
  if (bad) return "signature: verification failed";

  // The global signature covers the 64 raw signature bytes followed by the trusted comment without
  // its prefix. This ties the comment to this one signature, so a comment taken from another
  // signature file fails here.
  std::string signed_comment(sig->substr(10));
  signed_comment.append(trusted);
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(),
                                  key.key.data())) {
    return "signature: trusted comment verification failed";
  }
  return std::nullopt;
}

// ---- manifest ----

namespace {

// The search goes on after the inserted text, so a replacement that contains `from` is not
// expanded again and the loop ends. `from` must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What check needs of a manifest. version_text keeps the exact spelling, which is later compared
// with the package's version, while version serves for ordering.
struct Manifest {
  std::string version_text;
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  Json platforms;
};

// Gives the manifest or a bare reason, to which check adds "format: ". The entries inside
// platforms are not examined here, so a faulty entry for another platform does no harm.
std::variant<Manifest, std::string> manifest_parse(std::string_view body) {
  auto doc = json_parse(body);
  if (!doc || !doc->is_object()) return std::string("not a JSON object");
  Manifest m;
  auto it = doc->find("version");
  if (it == doc->end() || !it->is_string()) return std::string("no version");
  m.version_text = it->get<std::string>();
  auto version = semver_parse(m.version_text);
  if (!version) return "version " + m.version_text + " is not a semantic version";
  m.version = std::move(*version);
  for (auto [key, slot] : {std::pair{"notes", &m.notes}, {"pub_date", &m.pub_date}}) {
    auto field = doc->find(key);
    // An explicit null counts as absent; any other value that is not a string rejects the whole
    // manifest.
    if (field == doc->end() || field->is_null()) continue;
    if (!field->is_string()) return std::string(key) + " is not a text";
    *slot = field->get<std::string>();
  }
  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object()) return std::string("no platforms");
  m.platforms = *platforms;
  return m;
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch) {
  std::string out(endpoint);
  // Braces may arrive percent-encoded in either letter case. Every opening form is tried with
  // every closing form, so "{{target%7D%7D" is filled as well.
  for (std::string_view open : {"{{", "%7B%7B", "%7b%7b"}) {
    for (std::string_view close : {"}}", "%7D%7D", "%7d%7d"}) {
      out = replace_all(std::move(out), std::string(open) + "target" + std::string(close), target);
      out = replace_all(std::move(out), std::string(open) + "arch" + std::string(close), arch);
    }
  }
  return out;
}

// ---- the updater ----

namespace {

// The package in a new private folder as update_package_name; the folder, or why not.
std::variant<std::filesystem::path, std::string> write_package(std::string_view bytes) {
  auto made = make_private_temp_folder("tuq-update-");
  if (auto* why = std::get_if<std::string>(&made)) return *why;
  const std::filesystem::path folder = std::get<std::filesystem::path>(made);
  // Takes the error number by value, because remove_all may change errno before strerror gets to
  // use it.
  auto fail = [&](int err) -> std::variant<std::filesystem::path, std::string> {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return std::string(std::strerror(err));
  };
  // The user's own and root's (the installer runs as root) to read, in a folder that is 0700 anyway.
  int fd = ::open((folder / update_package_name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno);
  size_t written = 0;
  // write may take fewer bytes than offered, so the loop continues from where it stopped; an
  // interrupted call is simply repeated.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    written += static_cast<size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  // Saved before close, which can overwrite errno. When both calls fail, the fsync error is the
  // one reported. Errors from close count too, since a late write error can surface there.
  const int sync_error = errno;
  if (::close(fd) != 0 || !synced) return fail(synced ? errno : sync_error);
  return folder;
}

// The signature says who made the package, not which version the manifest may call it: a
// genuinely signed older package behind a manifest that announces a newer version would roll
// the client back. None when the package's own version is the announced one.
std::optional<std::string> version_mismatch(const std::filesystem::path& package, const std::string& announced) {
  std::string why;
  auto version = deb_package_version(package, why);
  if (!version) return "package: cannot read its version: " + why;
  // Compares text, not precedence: 1.4.0 and 1.4.0+7 are equal to semver_compare but a mismatch
  // here.
  if (*version != announced) return "package: its version is " + *version + ", not the announced " + announced;
  return std::nullopt;
}

}  // namespace

// The key and the running version are parsed here once, so check and the signature tests can use
// them without a failure path of their own.
std::variant<Updater, UpdaterError> Updater::create(UpdaterConfig config) {
  if (trim(config.pubkey).empty()) return UpdaterError{"updater: no update public key is configured"};
  auto key = minisign_key_parse(config.pubkey);
  if (!key) return UpdaterError{"updater: the update public key is not a minisign public key"};
  auto current = semver_parse(config.current_version);
  if (!current) return UpdaterError{"updater: the running version is not a semantic version"};
  HttpOptions options;  // no proxy at all
  auto http = HttpClient::create(options);
  if (!http) return UpdaterError{"updater: cannot create an HTTP client"};
  return Updater(std::move(config), *key, std::move(*current), std::move(http));
}

// Three outcomes: an Update, an empty optional when nothing newer is offered, or an error.
// Endpoints are tried in order, and the first one that delivers a readable manifest settles the
// matter.
Task<CheckResult> Updater::check(std::vector<std::string> endpoints, std::chrono::milliseconds timeout) const {
  if (endpoints.empty()) co_return UpdaterError{"updater: no endpoints"};
  std::vector<std::string> urls;
  for (const auto& endpoint : endpoints) {
    std::string filled = fill_endpoint(endpoint, config_.target, config_.arch);
    auto url = url_parse(filled);
    // All endpoints are checked before the first request goes out, so a single bad one fails the
    // call even if an earlier one would have answered.
    if (!url || url->scheme != "https") co_return UpdaterError{"updater: endpoint is not an https URL: " + filled};
    urls.push_back(url->href());
  }
  const std::string platform = config_.target + "-" + config_.arch;

  std::string last_error;
  for (const auto& url : urls) {
    HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.timeout = timeout;
    request.https_only = true;
    request.max_body = max_manifest_bytes;
    HttpResult result = co_await http_->send(std::move(request));
    if (auto* error = std::get_if<HttpError>(&result)) {
      // Transport failures, statuses outside 2xx and unreadable manifests move on to the next
      // endpoint. Only the last of these reasons is kept, and it is reported once the list runs
      // out.
      last_error = "network: " + error->message;
      continue;
    }
    const auto& response = std::get<HttpResponse>(result);
    if (response.status < 200 || response.status > 299) {
      last_error = "http_" + std::to_string(response.status);
      continue;
    }
    auto parsed = manifest_parse(response.body);
    if (auto* why = std::get_if<std::string>(&parsed)) {
      last_error = "format: " + *why;
      continue;
    }
    auto& manifest = std::get<Manifest>(parsed);
    // Equal or older means no update. With 1.4.0 running, a manifest with 1.4.0+7 compares equal
    // and one with 1.4.0-rc.1 compares lower, so both end here, and later endpoints are not asked.
    if (semver_compare(manifest.version, current_) <= 0) co_return std::optional<Update>();

    auto entry = manifest.platforms.find(platform);
    if (entry == manifest.platforms.end() || !entry->is_object()) {
      // From here on errors end the check instead of trying the next endpoint, since this manifest
      // has already announced a newer version.
      co_return UpdaterError{"manifest: no package for " + platform};
    }
    auto download_url = entry->find("url");
    auto signature = entry->find("signature");
    if (download_url == entry->end() || !download_url->is_string() || signature == entry->end() ||
        !signature->is_string()) {
      co_return UpdaterError{"manifest: the " + platform + " entry needs a url and a signature"};
    }
    auto parsed_url = url_parse(download_url->get<std::string>());
    if (!parsed_url || parsed_url->scheme != "https") {
      co_return UpdaterError{"manifest: the package URL is not an https URL"};
    }
    Update update;
    // The manifest's own spelling is passed on unchanged, because version_mismatch later compares
    // it character by character with the package's version.
    update.version = manifest.version_text;
    update.notes = manifest.notes;
    update.pub_date = manifest.pub_date;
    update.current_version = config_.current_version;
    update.download_url = parsed_url->href();
    update.signature = signature->get<std::string>();
    update.timeout = timeout;
    co_return std::optional<Update>(std::move(update));
  }
  co_return UpdaterError{"manifest: " + last_error};
}

// Collects the whole package in memory and returns it only after the size, status, signature and
// version checks, in that order. Nothing is written to disk before the signature holds.
Task<DownloadResult> Updater::download(const Update& update, ChunkCallback on_chunk) const {
  // Shared with the transfer thread, which fills it until the request completes.
  auto package = std::make_shared<std::string>();
  auto refused = std::make_shared<Appended>();  // why the package stopped growing
  HttpRequest request;
  request.url = update.download_url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.timeout = update.timeout;
  request.https_only = true;
  request.max_body = max_package_bytes;
  request.on_chunk = [package, refused, on_chunk](std::string_view chunk, std::optional<uint64_t> length) {
    // Reserves once, on the first chunk, when the server announced a length. The announced value
    // is capped, so an exaggerated one cannot ask for more than the limit; append_bounded still
    // checks the real size.
    if (package->empty() && length) reserve_bounded(*package, std::min(*length, max_package_bytes));
    *refused = append_bounded(*package, chunk, max_package_bytes);
    if (!*refused) return false;
    // Reports the size of this chunk, not the running total, and only after it has been stored.
    // The callback runs on the transfer thread.
    if (on_chunk) on_chunk(chunk.size(), length);
    return true;
  };
  HttpResult result = co_await http_->send(std::move(request));
  auto* failed = std::get_if<HttpError>(&result);
  // Both the callback's refusal and the client's own error flags are looked at before the general
  // failure, so that running out of memory or room gets its own message.
  if (refused->outcome == Appended::no_memory || (failed && failed->out_of_memory)) {
    co_return UpdaterError{"download: out of memory"};
  }
  if (refused->outcome == Appended::past_limit || (failed && failed->too_large)) {
    co_return UpdaterError{"download: the package is larger than 1 GiB"};
  }
  if (failed) co_return UpdaterError{"download: " + failed->message};
  const auto& response = std::get<HttpResponse>(result);
  if (response.status < 200 || response.status > 299) {
    co_return UpdaterError{"Download request failed with status: " + std::to_string(response.status)};
  }
  // Must come before write_package and version_mismatch, so that only signed bytes are ever parsed
  // as a package.
  if (auto why = minisign_verify(*package, update.signature, key_)) co_return UpdaterError{*why};
  auto written = write_package(*package);
  if (auto* why = std::get_if<std::string>(&written)) co_return UpdaterError{"download: " + *why};
  const std::filesystem::path folder = std::get<std::filesystem::path>(written);
  // The file exists only so that the version can be read from it. The folder is removed whatever
  // the result, and install writes a fresh copy.
  auto wrong = version_mismatch(folder / update_package_name, update.version);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (wrong) co_return UpdaterError{*wrong};
  // The string belongs to a shared pointer, so without the explicit move the whole package would
  // be copied.
  co_return std::move(*package);
}

// Returns only on failure. The bytes come from the caller, so the signature is checked again here
// and does not rest on an earlier download call.
UpdaterError Updater::install(const Update& update, std::string_view bytes) const {
  if (auto why = minisign_verify(bytes, update.signature, key_)) return UpdaterError{*why};

  std::vector<std::string> argv = config_.installer;
  // A configured installer command takes precedence; the system's own is looked up only when none
  // is set.
  if (argv.empty()) {
    auto system = system_installer_command();
    if (auto* why = std::get_if<std::string>(&system)) return UpdaterError{"installer: " + *why};
    argv = std::move(std::get<std::vector<std::string>>(system));
  }

  auto written = write_package(bytes);
  if (auto* why = std::get_if<std::string>(&written)) return UpdaterError{"installer: " + *why};
  const std::filesystem::path folder = std::get<std::filesystem::path>(written);
  const std::filesystem::path package = folder / update_package_name;
  // Until the installer has started, every failure after this point has to go through here, or the
  // folder with the package would stay behind.
  auto fail = [&](std::string why) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return UpdaterError{std::move(why)};
  };
  if (auto wrong = version_mismatch(package, update.version)) return fail(*wrong);

  // The package path goes last, after the installer's own arguments. Once the start succeeds the
  // folder is left in place, because the installer still has to read the package from it.
  argv.push_back(package.string());
  if (auto why = start_detached_installer(argv, folder)) return fail("installer: " + *why);
  // The installer replaces this program; none of the client's own exit steps may run.
  std::_Exit(0);
}

}  // namespace tuq

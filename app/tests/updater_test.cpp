// The updater on its own: version precedence, minisign signatures made by the minisign tool,
// and manifest checks against a local HTTPS site.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include "hostile_server.hpp"
#include "platform/installer.hpp"
#include "tuq/base64.hpp"
#include "update_util.hpp"
#include "updater.hpp"

using namespace tuq;
using namespace tuq::test;

namespace {

// Blocks the calling thread until the coroutine has finished on the runtime's executor, so it must
// not be called from a thread which that executor needs to make progress. An exception that leaves
// the coroutine travels through the future and is thrown again here by get(), which fails the test
// that called it.
template <class T>
T run_on(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Text that is not base64 becomes an empty string, so a comparison with an expected prefix fails,
// and substr(2, 8) on the result throws instead of yielding a wrong key id.
std::string b64_decode_line(const std::string& line) { return b64_decode(line, B64Alphabet::Standard).value_or(""); }

// ---- versions ----

TEST(SemVer, ParsesOnlyWellFormedVersions) {
  // The two twenty-digit rows mark the range of a core number: 18446744073709551615 is 2^64 - 1
  // and has to parse, while 18446744073709551616 is one more and has to be refused. Leading zeros
  // are judged by place: "1.0.0-0.3.7" is fine because its zero stands alone, "1.2.3-01" is not.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"2.0.12", true},
      {"0.0.0", true},
      {"1.0.0-alpha", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x.7.z.92", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.0.0+21AF26D3----117B344092BD", true},
      {"1.0.0+001", true},  // build identifiers may have leading zeros
      {"18446744073709551615.0.0", true},
      {"", false},
      {"1", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"v1.2.3", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-01", false},
      {"1.2.3-a..b", false},
      {"1.2.3+a..b", false},
      {"1.2.3-a_b", false},
      {"1.2.3-+", false},
      {"-1.2.3", false},
      {"1.-2.3", false},
      {"1..3", false},
      {"18446744073709551616.0.0", false},
      {"1.2.3-é", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed text
  // names the row.
  for (const auto& c : cases) {
    EXPECT_EQ(semver_parse(c.text).has_value(), c.valid) << c.text;
  }
}

// The list steps through the rules one by one: more identifiers beat fewer (alpha < alpha.1),
// numbers rank below words (alpha.1 < alpha.beta), numbers compare by value (beta.2 < beta.11),
// and a pre-release comes before its release (2.0.12-rc.1 < 2.0.12). A new entry must go in its
// sorted place, since only neighbours are compared.
TEST(SemVer, PrecedenceFollowsTheStandard) {
  // Each is lower than the next.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "2.0.9",
      "2.0.12-rc.1", "2.0.12", "2.0.13", "2.1.0", "10.0.0",
  };
  // The bound i + 1 keeps ascending[i + 1] inside the array: 17 entries give 16 pairs.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = semver_parse(ascending[i]);
    auto higher = semver_parse(ascending[i + 1]);
    // Both optionals are dereferenced below, so a version that fails to parse has to end the test
    // here.
    ASSERT_TRUE(lower && higher) << ascending[i];
    EXPECT_LT(semver_compare(*lower, *higher), 0) << ascending[i] << " < " << ascending[i + 1];
    // The reverse order is checked too, because a comparison that always answered "lower" would
    // pass the line above.
    EXPECT_GT(semver_compare(*higher, *lower), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // These pairs must compare as exactly 0: build metadata after the plus sign carries no weight,
  // with or without a pre-release part.
  struct Same {
    const char* a;
    const char* b;
  } same[] = {{"1.0.0+a", "1.0.0+b"}, {"1.0.0-rc.1+x", "1.0.0-rc.1"}, {"2.0.12", "2.0.12"}};
  for (const auto& s : same) EXPECT_EQ(semver_compare(*semver_parse(s.a), *semver_parse(s.b)), 0) << s.a;
  // Numeric identifiers compare as numbers of any length.
  EXPECT_LT(semver_compare(*semver_parse("1.0.0-99999999999999999999999"),
                           *semver_parse("1.0.0-100000000000000000000000")),
            0);
  // A purely numeric identifier ranks below one with letters whatever its value, so 999 is lower
  // than a.
  EXPECT_LT(semver_compare(*semver_parse("1.0.0-999"), *semver_parse("1.0.0-a")), 0);
}

// ---- minisign ----

class Minisign : public ::testing::Test {
 protected:
  // Returns nothing when the signature holds and the error text otherwise. A key that cannot be
  // parsed gives "no key", so it can never pass for a good signature.
  static std::optional<std::string> verify(const std::string& data, const std::string& sig, const MinisignKeys& keys) {
    auto key = minisign_key_parse(keys.pub_line());
    if (!key) return "no key";
    return minisign_verify(data, sig, *key);
  }
  // Splits at line feeds and drops them, leaving carriage returns in place. A final line feed adds
  // no empty piece: "a\nb\n" and "a\nb" both give {a, b}.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    // Whatever follows the last line feed is a line of its own, which keeps the end of a text that
    // was cut short.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
  }
  // Undoes lines() for a text that ends in a line feed, so a test can split a signature file,
  // alter one line and put it together again.
  static std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p + "\n";
    return out;
  }

  // GoogleTest builds the fixture anew for each test, so both key pairs are fresh every time and a
  // test may not rely on a fixed key id.
  MinisignKeys keys;
  MinisignKeys other;
  // package_bytes() hashes a counter, so these 5000 bytes are the same in every run and only the
  // keys vary.
  const std::string data = package_bytes(5000);
};

TEST_F(Minisign, GoodSignaturesVerifyInBothForms) {
  for (bool legacy : {false, true}) {
    const std::string sig = keys.sign(data, legacy);
    // The second line of a signature file is base64 whose first two bytes name the algorithm.
    // Looking at them proves that the tool really produced the form this round is meant to cover.
    EXPECT_EQ(b64_decode_line(lines(sig)[1]).substr(0, 2), legacy ? "Ed" : "ED");
    EXPECT_EQ(verify(data, sig, keys), std::nullopt) << legacy;
    // The whole public key file is taken as well as its key line.
    auto from_file = minisign_key_parse(keys.pub_file());
    ASSERT_TRUE(from_file);
    EXPECT_EQ(minisign_verify(data, sig, *from_file), std::nullopt);
    // Carriage returns before the line feeds do not matter.
    std::string crlf;
    // lines() has removed the line feeds, so each line gets a full "\r\n" ending here.
    for (const auto& l : lines(sig)) crlf += l + "\r\n";
    EXPECT_EQ(verify(data, crlf, keys), std::nullopt);
  }
}

TEST_F(Minisign, AChangedPackageIsRefused) {
  for (bool legacy : {false, true}) {
    const std::string sig = keys.sign(data, legacy);
    // First, middle and last byte, so that a verifier which skipped either end of the data would
    // be noticed.
    for (size_t at : {size_t{0}, data.size() / 2, data.size() - 1}) {
      std::string changed = data;
      // Flipping one bit always yields a different byte, whatever was there. The cast is needed
      // because the XOR is done in int.
      changed[at] = static_cast<char>(changed[at] ^ 0x01);
      EXPECT_EQ(verify(changed, sig, keys), "signature: verification failed") << legacy << " at " << at;
    }
    // A missing last byte and an extra one show that the length is covered as well as the content.
    EXPECT_EQ(verify(data.substr(0, data.size() - 1), sig, keys), "signature: verification failed");
    EXPECT_EQ(verify(data + "x", sig, keys), "signature: verification failed");
  }
}

TEST_F(Minisign, ASignatureOfAnotherKeyIsRefused) {
  const std::string sig = other.sign(data);
  auto result = verify(data, sig, keys);
  ASSERT_TRUE(result);
  // Only the start of the message is fixed here. The key id inside the signature differs from that
  // of the key, which is reported apart from a failed verification.
  EXPECT_TRUE(result->starts_with("signature: made with another key")) << *result;

  // The other key's signature with our key id written into it still fails the signature.
  auto ours = b64_decode_line(keys.pub_line());
  auto parts = lines(sig);
  std::string raw = b64_decode_line(parts[1]);
  // Decoded keys and signatures both begin with two algorithm bytes followed by an eight-byte key
  // id, so the same offsets serve for both. With the id swapped, the id comparison passes and the
  // signature itself has to be what fails.
  raw.replace(2, 8, ours.substr(2, 8));
  parts[1] = b64_encode(raw, B64Alphabet::Standard, true);
  EXPECT_EQ(verify(data, join(parts), keys), "signature: verification failed");
}

TEST_F(Minisign, ABrokenTrustedCommentIsRefused) {
  for (bool legacy : {false, true}) {
    auto parts = lines(keys.sign(data, legacy));
    // The lines are untrusted comment, signature, trusted comment and global signature. The
    // changes below index p[2] and p[3] directly and need all four to exist.
    ASSERT_EQ(parts.size(), 4u);
    // Each change leaves the package signature on line two intact, so the errors come from the
    // trusted comment and the global signature that covers it. In the prefix row, 17 is the length
    // of "trusted comment: ", so only the capital letter differs. The last row takes a genuine
    // global signature by the same key, but one that was made for another file.
    struct Case {
      const char* name;
      std::function<void(std::vector<std::string>&)> change;
      const char* error;
    } cases[] = {
        {"comment text", [](auto& p) { p[2] += "x"; }, "signature: trusted comment verification failed"},
        {"comment removed", [](auto& p) { p[2] = "trusted comment: "; },
         "signature: trusted comment verification failed"},
        {"prefix", [](auto& p) { p[2] = "Trusted comment: " + p[2].substr(17); }, "signature: missing trusted comment"},
        {"global signature", [](auto& p) { p[3][5] = p[3][5] == 'A' ? 'B' : 'A'; },
         "signature: trusted comment verification failed"},
        {"global signature of another file", [&](auto& p) { p[3] = lines(keys.sign("other", legacy))[3]; },
         "signature: trusted comment verification failed"},
    };
    for (const auto& c : cases) {
      // Every change works on its own copy, otherwise the damage of earlier rows would carry over
      // into later ones.
      auto changed = parts;
      c.change(changed);
      EXPECT_EQ(verify(data, join(changed), keys), c.error) << c.name << " legacy " << legacy;
    }
  }
}

TEST_F(Minisign, ATruncatedOrMalformedSignatureFileIsRefused) {
  const std::string sig = keys.sign(data);
  auto parts = lines(sig);
  // The shortened signature line loses one whole base64 group: 74 bytes encode to 100 characters,
  // and the 96 that remain are still valid base64 but give only 72 bytes. That row therefore tests
  // the length check, while the row of exclamation marks keeps the length and breaks the alphabet.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"one line", parts[0] + "\n"},
      {"two lines", parts[0] + "\n" + parts[1] + "\n"},
      {"three lines", parts[0] + "\n" + parts[1] + "\n" + parts[2] + "\n"},
      {"cut in the global signature", sig.substr(0, sig.size() - 10)},
      {"cut in the signature line", parts[0] + "\n" + parts[1].substr(0, 40)},
      {"signature line shortened", parts[0] + "\n" + parts[1].substr(0, parts[1].size() - 4) + "\n" + parts[2] +
                                       "\n" + parts[3] + "\n"},
      {"no untrusted comment", parts[1] + "\n" + parts[2] + "\n" + parts[3] + "\n"},
      {"not base64", parts[0] + "\n" + std::string(parts[1].size(), '!') + "\n" + parts[2] + "\n" + parts[3] + "\n"},
  };
  for (const auto& [name, text] : cases) {
    auto result = verify(data, text, keys);
    // Any error will do here, since the wording depends on where the parser gives up.
    EXPECT_TRUE(result) << name;
  }
  EXPECT_EQ(verify(data, "", keys), "signature: incomplete signature file");
}

TEST_F(Minisign, OnlyMinisignPublicKeysParse) {
  const std::string line = keys.pub_line();
  const char* bad[] = {"", "untrusted comment: x", "not base64 !", "RWQ="};
  for (const char* text : bad) EXPECT_FALSE(minisign_key_parse(text)) << text;
  // Four characters are one base64 group, so the rest still decodes, but to 39 bytes instead of
  // the 42 of algorithm, key id and key.
  EXPECT_FALSE(minisign_key_parse(line.substr(0, line.size() - 4)));
  // Another algorithm name in the key.
  std::string raw = b64_decode_line(line);
  // This turns "Ed" into "ED", which names the hashed form in a signature but is not accepted as
  // the algorithm of a public key.
  raw[1] = 'D';
  EXPECT_FALSE(minisign_key_parse(b64_encode(raw, B64Alphabet::Standard, true)));
  // Blanks and a line feed around the key line are tolerated, as happens with a value pasted into
  // a setting.
  EXPECT_TRUE(minisign_key_parse("  " + line + "\n"));
}

// ---- the updater ----

TEST(Updater, NeedsAKeyAndASemanticRunningVersion) {
  MinisignKeys keys;
  // An empty error means that create() has to succeed. A key of nothing but whitespace counts as
  // not configured, and the row with version "2.0" has a good key so that only the version can be
  // at fault.
  struct Case {
    std::string pubkey;
    std::string version;
    std::optional<std::string> error;
  } cases[] = {
      {"", "2.0.12", "updater: no update public key is configured"},
      {"  \n", "2.0.12", "updater: no update public key is configured"},
      {"RWQ", "2.0.12", "updater: the update public key is not a minisign public key"},
      {keys.pub_line(), "2.0", "updater: the running version is not a semantic version"},
      {keys.pub_line(), "2.0.12", std::nullopt},
      {keys.pub_file(), "2.0.12", std::nullopt},
  };
  for (const auto& c : cases) {
    UpdaterConfig config;
    config.pubkey = c.pubkey;
    config.current_version = c.version;
    auto made = Updater::create(config);
    if (c.error) {
      // Has to be an ASSERT: std::get on the wrong alternative would throw instead of reporting
      // the row.
      ASSERT_TRUE(std::holds_alternative<UpdaterError>(made)) << c.pubkey;
      EXPECT_EQ(std::get<UpdaterError>(made).message, *c.error);
    } else {
      EXPECT_TRUE(std::holds_alternative<Updater>(made)) << c.pubkey;
    }
  }
}

TEST(Updater, FillsTargetAndArchInPlainAndEncodedForm) {
  EXPECT_EQ(fill_endpoint("https://h/d/{{target}}-{{arch}}.json", "linux", "x86_64"), "https://h/d/linux-x86_64.json");
  // %7B and %7D are the percent-encoded braces, the form a placeholder takes once the endpoint has
  // passed through a URL encoder.
  EXPECT_EQ(fill_endpoint("https://h/d/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D.json", "linux", "x86_64"),
            "https://h/d/linux-x86_64.json");
  // A placeholder with an unknown name stays as it is and is not replaced by nothing.
  EXPECT_EQ(fill_endpoint("https://h/{{other}}", "linux", "x86_64"), "https://h/{{other}}");
}

TEST(Updater, TheSystemInstallerIsAptGetFromTheSystemFoldersElevatedUnlessRoot) {
  auto command = system_installer_command();
  // The streamed std::get is evaluated only when the assertion fails, so it does not throw in the
  // good case.
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(command)) << std::get<std::string>(command);
  auto argv = std::get<std::vector<std::string>>(command);
  std::vector<std::string> tail(argv.end() - 3, argv.end());
  EXPECT_EQ(tail[0].substr(tail[0].rfind('/') + 1), "apt-get");
  EXPECT_EQ(std::vector<std::string>(tail.begin() + 1, tail.end()), (std::vector<std::string>{"install", "-y"}));
  // Root runs apt-get directly with three arguments in all; any other user gets pkexec in front,
  // which makes four.
  ASSERT_EQ(argv.size(), geteuid() == 0 ? 3u : 4u);
  if (argv.size() == 4) {
    EXPECT_EQ(argv[0].substr(argv[0].rfind('/') + 1), "pkexec");
  }
  // The last two arguments, "install" and "-y", are not programs and are left out: four arguments
  // check indexes 0 and 1, three check only index 0.
  for (size_t i = 0; i + 2 < argv.size(); ++i) {
    EXPECT_TRUE(argv[i].starts_with("/usr/") || argv[i].starts_with("/sbin/") || argv[i].starts_with("/bin/")) << argv[i];
  }
}

TEST(Updater, PackageFoldersArePrivate) {
  auto made = make_private_temp_folder("tuq-update-test-");
  ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(made));
  auto folder = std::get<std::filesystem::path>(made);
  EXPECT_TRUE(folder.is_absolute());
  // Comparing for equality, not just for the owner's bits, also rules out any right for group or
  // others.
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  // remove() deletes only an empty folder, so this also throws if something was left inside.
  std::filesystem::remove(folder);
}

class UpdaterSite : public ::testing::Test {
 protected:
  // The running version is not set, so the default in UpdaterConfig applies; the expectations
  // below count on it being 2.0.12. If create() refuses the configuration, std::get throws and the
  // test fails.
  Updater updater() {
    UpdaterConfig config;
    config.pubkey = keys.pub_line();
    auto made = Updater::create(config);
    return std::get<Updater>(made);
  }
  // The placeholders are left in on purpose, so each check also exercises their replacement; the
  // site answers only the filled-in path.
  std::string endpoint(const UpdateSite& s) const { return "https://" + s.host() + "/download/desktop2/{{target}}-{{arch}}.json"; }
  CheckResult check(std::vector<std::string> endpoints) {
    // The temporary updater lives until the end of this full expression. Because run_on() waits
    // inside it, the coroutine never outlives the object it was started on.
    return run_on(rt, updater().check(std::move(endpoints), std::chrono::seconds(10)));
  }

  MinisignKeys keys;
  UpdateSite site;
  // Members are destroyed in reverse order, so the runtime goes first, while the site and the keys
  // still exist.
  Runtime rt{2};
};

TEST_F(UpdaterSite, ReadsTheManifestOfThisPlatform) {
  const std::string url = site.package_url();
  // "SIG" is no minisign signature, yet those rows expect an update: a check only needs the field
  // to be present, and verification belongs to the download. The version is weighed before the
  // platform is looked up, so 1.0.0 with no platforms is "none" while 3.0.0 without this platform
  // is an error.
  struct Case {
    std::string name;
    std::string body;
    // "none", "update <version>", or an error text.
    std::string expected;
  } cases[] = {
      {"newer", manifest_json("2.1.0", url, "SIG"), "update 2.1.0"},
      {"newer patch", manifest_json("2.0.13", url, "SIG"), "update 2.0.13"},
      {"newer with build metadata", manifest_json("2.0.13+b7", url, "SIG"), "update 2.0.13+b7"},
      {"equal", manifest_json("2.0.12", url, "SIG"), "none"},
      {"equal apart from build metadata", manifest_json("2.0.12+b1", url, "SIG"), "none"},
      {"older", manifest_json("2.0.9", url, "SIG"), "none"},
      {"pre-release of this version", manifest_json("2.0.12-rc.1", url, "SIG"), "none"},
      {"older without this platform", R"({"version":"1.0.0","platforms":{}})", "none"},
      {"minimal newer", R"({"version":"3.0.0","platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":"S"}}})",
       "update 3.0.0"},
      {"newer without this platform", R"({"version":"3.0.0","platforms":{"windows-x86_64":{"url":")" + url +
                                          R"(","signature":"S"}}})",
       "manifest: no package for linux-x86_64"},
      {"newer without a signature", R"({"version":"3.0.0","platforms":{"linux-x86_64":{"url":")" + url + R"("}}})",
       "manifest: the linux-x86_64 entry needs a url and a signature"},
      {"newer with a file URL", manifest_json("3.0.0", "file:///etc/passwd", "S"),
       "manifest: the package URL is not an https URL"},
      {"newer with a plain http URL", manifest_json("3.0.0", "http://" + site.host() + "/pkg/tuq-vpn.deb", "S"),
       "manifest: the package URL is not an https URL"},
      {"not JSON", "<html>", "manifest: format: not a JSON object"},
      {"no version", R"({"platforms":{}})", "manifest: format: no version"},
      {"version not semantic", manifest_json("v2.1.0", url, "S"), "manifest: format: version v2.1.0 is not a semantic version"},
      {"notes not text", R"({"version":"3.0.0","notes":1,"platforms":{}})", "manifest: format: notes is not a text"},
      {"no platforms", R"({"version":"3.0.0"})", "manifest: format: no platforms"},
  };
  for (const auto& c : cases) {
    SiteContent content;
    content.manifest = c.body;
    site.set(content);
    CheckResult r = check({endpoint(site)});
    std::string got;
    // The three possible outcomes, error, update and no update, are flattened into one string so
    // that a single comparison covers every row.
    if (auto* e = std::get_if<UpdaterError>(&r)) {
      got = e->message;
    } else if (const auto& u = std::get<std::optional<Update>>(r)) {
      got = "update " + u->version;
      EXPECT_EQ(u->download_url, url) << c.name;
      EXPECT_EQ(u->current_version, "2.0.12");
    } else {
      got = "none";
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // Every check asked for this platform's manifest, with the placeholders filled in.
  for (const auto& r : site.seen()) EXPECT_EQ(r.path, manifest_path);
}

TEST_F(UpdaterSite, TriesTheEndpointsInOrder) {
  UpdateSite second;
  SiteContent good;
  good.manifest = manifest_json("2.2.0", second.package_url(), "S");
  second.set(good);
  // Nothing is expected to listen on port 1 of the loopback address, so this endpoint fails while
  // connecting, before any HTTP status exists.
  const std::string closed = "https://127.0.0.1:1/download/desktop2/{{target}}-{{arch}}.json";

  // The 500 row carries a valid manifest for 9.0.0. Getting 2.2.0 in the end proves that the
  // status rules out the answer whatever its body says.
  struct Case {
    std::string name;
    int first_status;
    std::string first_body;
  } cases[] = {
      {"404", 404, "{}"},
      {"500", 500, manifest_json("9.0.0", second.package_url(), "S")},
      {"not a manifest", 200, "[1,2]"},
  };
  for (const auto& c : cases) {
    SiteContent first;
    first.manifest_status = c.first_status;
    first.manifest = c.first_body;
    site.set(first);
    CheckResult r = check({endpoint(site), endpoint(second)});
    ASSERT_TRUE(std::holds_alternative<std::optional<Update>>(r)) << c.name;
    EXPECT_EQ(std::get<std::optional<Update>>(r)->version, "2.2.0") << c.name;
  }
  CheckResult r = check({closed, endpoint(second)});
  ASSERT_TRUE(std::holds_alternative<std::optional<Update>>(r));
  EXPECT_EQ(std::get<std::optional<Update>>(r)->version, "2.2.0");

  // The first good answer decides: a later endpoint is not asked.
  SiteContent older;
  older.manifest = manifest_json("2.0.1", site.package_url(), "S");
  site.set(older);
  // The second site still offers 2.2.0 and the first now has 2.0.1, which is older than the
  // running version. Falling through would show up both as an update and as a higher request
  // count.
  size_t asked = second.seen().size();
  r = check({endpoint(site), endpoint(second)});
  ASSERT_TRUE(std::holds_alternative<std::optional<Update>>(r));
  EXPECT_FALSE(std::get<std::optional<Update>>(r));
  EXPECT_EQ(second.seen().size(), asked);

  // Both fail: the last failure is reported.
  SiteContent broken;
  broken.manifest_status = 503;
  second.set(broken);
  r = check({closed, endpoint(second)});
  ASSERT_TRUE(std::holds_alternative<UpdaterError>(r));
  EXPECT_EQ(std::get<UpdaterError>(r).message, "manifest: http_503");
  // The same two failures in reverse order show that the position in the list picks the error, not
  // its kind. The text after the prefix comes from the network layer and is left open.
  r = check({endpoint(second), closed});
  ASSERT_TRUE(std::holds_alternative<UpdaterError>(r));
  EXPECT_TRUE(std::get<UpdaterError>(r).message.starts_with("manifest: network: ")) << std::get<UpdaterError>(r).message;

  // Only https endpoints are taken.
  r = check({"http://" + site.host() + manifest_path});
  ASSERT_TRUE(std::holds_alternative<UpdaterError>(r));
  // Host and path belong to the running site, so the scheme is the only thing that can be refused.
  EXPECT_TRUE(std::get<UpdaterError>(r).message.starts_with("updater: endpoint is not an https URL"));
}

TEST_F(UpdaterSite, DownloadVerifiesThePackage) {
  const std::string package = deb_package("2.1.0");
  const std::string sig = keys.sign(package);
  SiteContent content;
  content.package = package;
  site.set(content);
  // Filled in by hand instead of through a check, so the site needs no manifest and a failure here
  // concerns the download alone.
  Update update;
  update.version = "2.1.0";
  update.download_url = site.package_url();
  update.signature = sig;
  update.timeout = std::chrono::seconds(30);

  auto got = run_on(rt, updater().download(update, nullptr));
  ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::get<UpdaterError>(got).message;
  EXPECT_EQ(std::get<std::string>(got), package);

  // Another package under the same signature.
  std::string changed = package;
  // The length stays the same, so nothing but the signature can tell the two packages apart.
  changed[100] = static_cast<char>(changed[100] ^ 0x20);
  content.package = changed;
  site.set(content);
  got = run_on(rt, updater().download(update, nullptr));
  ASSERT_TRUE(std::holds_alternative<UpdaterError>(got));
  EXPECT_EQ(std::get<UpdaterError>(got).message, "signature: verification failed");

  // The altered package is still in place, so the expected status message also shows that the
  // status is judged before the signature.
  content.package_status = 404;
  site.set(content);
  got = run_on(rt, updater().download(update, nullptr));
  ASSERT_TRUE(std::holds_alternative<UpdaterError>(got));
  EXPECT_EQ(std::get<UpdaterError>(got).message, "Download request failed with status: 404");
}

TEST_F(UpdaterSite, APackageOfTheLargestSizeWithoutALengthCostsLittleMoreThanItsSize) {
  SiteContent content;
  // The site sends the zeros in chunks without a Content-Length, so the client cannot reserve the
  // right size in advance and has to grow its buffer as data arrives.
  content.package_zeros = max_package_bytes;
  site.set(content);
  Update update;
  update.version = "2.1.0";
  update.download_url = site.package_url();
  // A genuine signature by the right key but for other data: it parses and the key id matches, so
  // the refusal comes from checking the body.
  update.signature = keys.sign("another package");
  update.timeout = std::chrono::seconds(120);
  // The peak is reset before the baseline is read, so that the difference covers the download and
  // not earlier work. The site runs in the same process and counts too, but it sends one small
  // static block over and over.
  test::reset_peak_memory();
  const uint64_t base = test::current_memory();
  auto got = run_on(rt, updater().download(update, nullptr));
  const uint64_t cost = test::peak_memory() - base;
  std::printf("1 GiB package: peak +%.1f MiB\n", double(cost) / (1 << 20));
  ASSERT_TRUE(std::holds_alternative<UpdaterError>(got));
  EXPECT_EQ(std::get<UpdaterError>(got).message, "signature: verification failed");
  if (test::memory_is_measurable) {
    // With a limit of 1 GiB the bound is 1177.6 MiB plus 16 MiB, about 1194 MiB. A buffer that
    // doubled by copying could hold the old and the new block at once and go well beyond that.
    EXPECT_LT(cost, max_package_bytes * 115 / 100 + (16u << 20)) << cost / (1 << 20) << " MiB";
  }
}

}  // namespace

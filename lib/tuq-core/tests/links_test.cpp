/*
 * Table tests for turning pasted text into a subscription link of the service. Import accepts many
 * spellings and reduces them to the primary host plus token, or names the reason for refusal. The
 * word search applies the same parsing to longer texts, the token reader accepts only full https
 * links, and the mirror list derives alternative addresses for one token. Most cases share one set
 * of hosts and one token, so a table row shows just what differs.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tuq/links.hpp"

using namespace tuq;

namespace {

const SubHosts kHosts{"sub.tuq.test", "origin.tuq.test", "s.tuq.test", "sub.tuq2.test"};
// Capitals, digits, "_" and "-" are mixed on purpose: a step that lowered or re-encoded the token
// would show up in every table.
const std::string kToken = "AbCdEf123_-x";
const std::string kCanonical = "https://sub.tuq.test/" + kToken;

using Result = std::variant<std::string, LinkError>;

// Turns either alternative into text so that a failed comparison prints readably; the "error "
// prefix keeps a code from being taken for a link.
std::string show(const Result& r) {
  if (auto* s = std::get_if<std::string>(&r)) return *s;
  return "error " + std::string(link_error_code(std::get<LinkError>(r)));
}

struct LinkCase {
  std::string input;
  Result expected;
};

void check_links(const std::vector<LinkCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(show(parse_import_link(c.input, kHosts)), show(c.expected)) << "input: " << c.input;
}

}  // namespace

// An accepted link is rebuilt from the primary host and the token, so port, user info, further
// path segments, query and fragment cannot survive. Empty path segments are skipped, which lets
// "//" before the token pass. A trailing dot on the host, however, makes it a different host.
TEST(ImportLink, WrappingAndUrlPartsAreDropped) {
  check_links({
      {kCanonical, kCanonical},
      {"  " + kCanonical + "\n", kCanonical},
      {"\xC2\xA0\xE3\x80\x80" + kCanonical + "\xE2\x80\xA8", kCanonical},
      {"\"" + kCanonical + "\"", kCanonical},
      {"'<" + kCanonical + ">'", kCanonical},
      {"<\"'" + kCanonical + "'\">", kCanonical},
      {" \" " + kCanonical + " \" ", kCanonical},  // the URL parser drops the inner blanks
      {kCanonical + "?x=1#frag", kCanonical},
      {"https://sub.tuq.test:8443/" + kToken + "/", kCanonical},
      {"https://user:pw@sub.tuq.test/" + kToken + "/more/parts", kCanonical},
      {"https://sub.tuq.test//" + kToken, kCanonical},
      {"HTTPS://SUB.TUQ.Test/" + kToken, kCanonical},
      {"https://sub.tuq.test./" + kToken, LinkError::NotTuq},
  });
  // No second trim after the quotes: a no-break space inside them is not skipped by the parser.
  EXPECT_EQ(parse_import_link("\"\xC2\xA0" + kCanonical + "\"", kHosts), Result(LinkError::BadLink));
}

// A link without a scheme is accepted here. The last two rows are the shortest and longest tokens
// allowed, 6 and 64 characters.
TEST(ImportLink, EveryServiceHostGivesThePrimaryOne) {
  check_links({
      {"https://origin.tuq.test/" + kToken, kCanonical},
      {"https://s.tuq.test/" + kToken, kCanonical},
      {"https://sub.tuq2.test/" + kToken, kCanonical},
      {"https://S.Tuq.TEST/" + kToken, kCanonical},
      {"sub.tuq.test/" + kToken, kCanonical},
      {"s.tuq.test/" + kToken + "?a=b", kCanonical},
      {"https://sub.tuq.test/abcdef", "https://sub.tuq.test/abcdef"},
      {"https://sub.tuq.test/" + std::string(64, 'Z'), "https://sub.tuq.test/" + std::string(64, 'Z')},
  });
}

// Hosts must match in full, so neither a service name used as a prefix of another host nor one
// with extra letters in front passes. The token has to be the first path segment: in "/sub/" plus
// token, "sub" is tested and is too short. Lengths 5 and 65 fall just outside the limits, and
// "%41" is not decoded to "A". NotTuq is for text that parses as a URL with a host, BadLink for
// text that does not, and Empty for input with nothing left after trimming and unquoting.
TEST(ImportLink, ForeignOrMalformedLinksAreRefused) {
  check_links({
      {"http://sub.tuq.test/" + kToken, LinkError::NotTuq},
      {"https://evil.test/" + kToken, LinkError::NotTuq},
      {"https://sub.tuq.test.evil.test/" + kToken, LinkError::NotTuq},
      {"https://evilsub.tuq.test/" + kToken, LinkError::NotTuq},
      {"https://sub.tuq.test/sub/" + kToken, LinkError::NotTuq},
      {"https://sub.tuq.test/abcde", LinkError::NotTuq},
      {"https://sub.tuq.test/" + std::string(65, 'a'), LinkError::NotTuq},
      {"https://sub.tuq.test/abc.defgh", LinkError::NotTuq},
      {"https://sub.tuq.test/%41bcdefgh", LinkError::NotTuq},
      {"https://sub.tuq.test/", LinkError::NotTuq},
      {"https://sub.tuq.test?" + kToken, LinkError::NotTuq},
      {"foo://sub.tuq.test/" + kToken, LinkError::NotTuq},
      {"https://[::1]/" + kToken, LinkError::NotTuq},
      {"file:///" + kToken, LinkError::BadLink},
      {"https://", LinkError::BadLink},
      {"not a link", LinkError::BadLink},
      {"https://exa mple.test/" + kToken, LinkError::BadLink},
      {"", LinkError::Empty},
      {" \t\n\xE3\x80\x80", LinkError::Empty},
      {"\"'<>\"\"", LinkError::Empty},
      {"  '' ", LinkError::Empty},
  });
}

// Prefixes are matched without regard to case, after surrounding quotes are gone. The encrypted
// form is recognised with or without a digit after "crypt", while "cryp" is just an unknown
// address.
TEST(ImportLink, ClientPrefixesInAnyCase) {
  check_links({
      {"zedada://add/" + kCanonical, kCanonical},
      {"happ://add/" + kCanonical, kCanonical},
      {"HAPP://ADD/" + kCanonical, kCanonical},
      {"zedada://import/" + kCanonical, kCanonical},
      {"v2raytun://import/" + kCanonical, kCanonical},
      {"V2RayTun://Import/" + kCanonical, kCanonical},
      {"obix://import/" + kCanonical, kCanonical},
      {"obix://import/origin.tuq.test/" + kToken, kCanonical},
      {"\"happ://add/" + kCanonical + "\"", kCanonical},
      // What follows the prefix keeps its letter case: the token is not lowered.
      {"HAPP://ADD/HTTPS://S.TUQ.TEST/" + kToken, kCanonical},
      // Only one prefix is removed.
      {"happ://add/happ://add/" + kCanonical, LinkError::NotTuq},
      {"happ://add/http://sub.tuq.test/" + kToken, LinkError::NotTuq},
      {"happ://crypt/AAAABBBB", LinkError::Encrypted},
      {"HAPP://CRYPT3/abc", LinkError::Encrypted},
      {"  'Happ://Crypt2/xyz'", LinkError::Encrypted},
      {"happ://cryp/" + kCanonical, LinkError::NotTuq},
  });
}

// The first url pair decides and later ones are ignored; its key is case-sensitive, and the word
// after "://" does not matter. In the doubly encoded row, form decoding turns "%253A" into "%3A",
// and the remaining text is then handled like any percent-encoded link.
TEST(ImportLink, DeepLinkWithUrlPair) {
  check_links({
      {"zedada://add?url=https%3A%2F%2Fsub.tuq.test%2F" + kToken, kCanonical},
      {"zedada://open?name=x&url=" + kCanonical + "&url=https://evil.test/" + kToken, kCanonical},
      {"ZEDADA://sub?url=s.tuq.test%2F" + kToken, kCanonical},
      // "zedada://add/" is cut off as a prefix first, and "?url=..." alone is no URL.
      {"zedada://add/?url=" + kCanonical, LinkError::BadLink},
      {"zedada://x?url=https%253A%252F%252Fsub.tuq.test%252F" + kToken, kCanonical},
      {"zedada://add?name=x", LinkError::BadLink},
      {"zedada://add", LinkError::BadLink},
      {"zedada://add?URL=" + kCanonical, LinkError::BadLink},
      {"zedada://add?url=", LinkError::BadLink},
      {"zedada://add?url=https://evil.test/" + kToken, LinkError::NotTuq},
      // "+" is a blank in form encoding; the blank lands inside the token.
      {"zedada://add?url=https://sub.tuq.test/abc+defgh", LinkError::NotTuq},
  });
}

// Decoding is triggered by an encoded "://" written wholly in capitals or wholly in lower case. A
// client prefix is cut off first, so what follows it may be encoded as well.
TEST(ImportLink, PercentEncodedInput) {
  check_links({
      {"https%3A%2F%2Fsub.tuq.test%2F" + kToken, kCanonical},
      {"https%3a%2f%2fsub.tuq.test%2f" + kToken, kCanonical},
      {"happ://add/https%3A%2F%2Fs.tuq.test%2F" + kToken, kCanonical},
      // A mixed spelling is not decoded, and an encoded host does not parse.
      {"https%3A%2f%2Fsub.tuq.test%2F" + kToken, LinkError::BadLink},
      // Invalid UTF-8 after decoding becomes U+FFFD, which is no token character.
      {"https%3A%2F%2Fsub.tuq.test%2F%FF" + kToken, LinkError::NotTuq},
      // A malformed escape stays as it is (here in the query, which is dropped).
      {"https%3A%2F%2Fsub.tuq.test%2F" + kToken + "%3Fa%3D%G1%", kCanonical},
  });
}

TEST(ImportLink, ConfiguredHostsCompareAsParsedHosts) {
  // The primary host has capitals here, yet the expected links are in lower case: configured names
  // are normalised before they are compared or written out. The escaped bytes are the Cyrillic
  // name in capitals.
  const SubHosts mixed{"Sub.Tuq.Test", "ORIGIN.tuq.test", "\xD0\x91\xD0\xA3\xD0\x9A.test", "x.test"};
  EXPECT_EQ(parse_import_link("https://origin.tuq.test/" + kToken, mixed), Result(kCanonical));
  // "бук.test" configured in Unicode matches its IDNA form in a link.
  EXPECT_EQ(parse_import_link("https://xn--90as0a.test/" + kToken, mixed), Result(kCanonical));
  // The same name again, this time as raw lowercase Cyrillic in the link itself.
  EXPECT_EQ(parse_import_link("https://\xD0\xB1\xD1\x83\xD0\xBA.test/" + kToken, mixed),
            Result(kCanonical));
}

TEST(ImportLink, BuildSettingsAreTheDefault) {
  const SubHosts& hosts = build_sub_hosts();
  EXPECT_EQ(hosts.primary, build::sub_host_primary);
  EXPECT_EQ(hosts.second_domain, build::sub_host_second);
  // Called without hosts, the parser falls back on the build settings, and so does
  // service_sub_token below.
  EXPECT_EQ(parse_import_link("https://" + hosts.origin + "/" + kToken),
            Result("https://" + hosts.primary + "/" + kToken));
  EXPECT_EQ(service_sub_token("https://" + hosts.short_host + "/" + kToken), kToken);
}

// The tables above compare errors by these codes, so two errors with the same code would no longer
// be told apart there.
TEST(ImportLink, ErrorCodes) {
  EXPECT_EQ(link_error_code(LinkError::Empty), "empty");
  EXPECT_EQ(link_error_code(LinkError::Encrypted), "encrypted");
  EXPECT_EQ(link_error_code(LinkError::NotTuq), "not_tuq");
  EXPECT_EQ(link_error_code(LinkError::BadLink), "bad_link");
}

// Each word is tried as an import link and refused ones are passed over, whatever the reason. In
// the third row the http link fails, so the next word, "s.tuq.test/ZZZZZZ1", wins over the later
// canonical link. An encrypted link is not reported, just skipped.
TEST(FindImportLink, FirstAcceptedWord) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"Here is my key: " + kCanonical + " thanks!", kCanonical},
      {kCanonical, kCanonical},
      {"first http://sub.tuq.test/" + kToken + " then s.tuq.test/ZZZZZZ1 and " + kCanonical,
       "https://sub.tuq.test/ZZZZZZ1"},
      {"key:\xE2\x80\xA8<" + kCanonical + ">\xC2\xA0ok", kCanonical},
      {"line one\r\nhapp://add/" + kCanonical + "\r\n", kCanonical},
      {"happ://crypt/xx https://evil.test/" + kToken, std::nullopt},
      {"no link in here", std::nullopt},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      // U+200B is not White_Space, so it glues the words together.
      {"key\xE2\x80\x8B" + kCanonical, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_import_link(c.text, kHosts), c.expected) << c.text;
}

TEST(FindImportLink, TextsOver4096BytesAreNotSearched) {
  std::string at_limit = kCanonical + " " + std::string(4096 - kCanonical.size() - 1, 'x');
  // Link, blank and filler add up to exactly 4096 bytes. The link stands at the front both times,
  // so the one extra byte below is all that changes the outcome.
  ASSERT_EQ(at_limit.size(), 4096u);
  EXPECT_EQ(find_import_link(at_limit, kHosts), kCanonical);
  EXPECT_EQ(find_import_link(at_limit + "x", kHosts), std::nullopt);
}

// Stricter than import: the scheme must be present and must be https. Only the first non-empty
// path segment is considered, so "ab.cdefg" fails the link although a good token follows it.
TEST(ServiceSubToken, Cases) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"  https://s.tuq.test/" + kToken + "  ", kToken},
      {"https://sub.tuq2.test:99/" + kToken + "?q#f", kToken},
      {"HTTPS://ORIGIN.TUQ.TEST/" + kToken, kToken},
      {"https://sub.tuq.test/" + kToken + "/ignored/abc.def", kToken},
      {"https://sub.tuq.test/ab.cdefg/" + kToken, std::nullopt},
      {"http://sub.tuq.test/" + kToken, std::nullopt},
      {"wss://sub.tuq.test/" + kToken, std::nullopt},
      {"sub.tuq.test/" + kToken, std::nullopt},
      {"https://sub.tuq.test", std::nullopt},
      {"https://sub.tuq.test///", std::nullopt},
      {"https://other.test/" + kToken, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(service_sub_token(c.text, kHosts), c.expected) << c.text;
}

// The order is primary host, accepted fallback, origin, short host; the second domain is listed
// only if the fallback brings it in. A fallback counts if it is an https link on a service host
// with the same token, letter case included. It is trimmed but otherwise kept as written, so one
// ending in "/" is listed beside the plain origin link. A URL that is not a service link comes
// back alone and unchanged, fallback or not.
TEST(SubscriptionMirrors, OrderAndRepeats) {
  const std::string origin = "https://origin.tuq.test/" + kToken;
  const std::string shortu = "https://s.tuq.test/" + kToken;
  struct Case {
    std::string url;
    std::optional<std::string> fallback;
    std::vector<std::string> expected;
  } cases[] = {
      {kCanonical, std::nullopt, {kCanonical, origin, shortu}},
      {"https://sub.tuq2.test:8443/" + kToken + "?x", std::nullopt, {kCanonical, origin, shortu}},
      {kCanonical, origin, {kCanonical, origin, shortu}},
      {kCanonical, kCanonical, {kCanonical, origin, shortu}},
      {kCanonical,
       "  https://sub.tuq2.test/" + kToken + "?from=header ",
       {kCanonical, "https://sub.tuq2.test/" + kToken + "?from=header", origin, shortu}},
      {shortu, "https://origin.tuq.test/" + kToken + "/", {kCanonical, origin + "/", origin, shortu}},
      {kCanonical, "https://origin.tuq.test/OtherToken1", {kCanonical, origin, shortu}},
      {kCanonical, "https://origin.tuq.test/abcdef123_-x", {kCanonical, origin, shortu}},
      {kCanonical, "http://origin.tuq.test/" + kToken, {kCanonical, origin, shortu}},
      {kCanonical, "https://elsewhere.test/" + kToken, {kCanonical, origin, shortu}},
      {"https://elsewhere.test/" + kToken, kCanonical, {"https://elsewhere.test/" + kToken}},
      {"  not a url ", std::nullopt, {"  not a url "}},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> fallback;
    // The view points into the table row, which outlives the call.
    if (c.fallback) fallback = *c.fallback;
    EXPECT_EQ(subscription_mirrors(c.url, fallback, kHosts), c.expected) << c.url;
  }
}

TEST(SubscriptionMirrors, HostsThatCoincideAreListedOnce) {
  // The origin differs from the primary in letter case alone, so repeats are found only if hosts
  // are normalised first.
  const SubHosts same{"sub.tuq.test", "SUB.tuq.test", "sub.tuq.test", "x.test"};
  EXPECT_EQ(subscription_mirrors("https://x.test/" + kToken, std::nullopt, same),
            std::vector<std::string>{kCanonical});
}

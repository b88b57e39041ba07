// The basic URL parser (no base URL, no state override) and serialiser of the WHATWG URL
// Standard, plus percent-decoding and the application/x-www-form-urlencoded parser.
//
// The parser works on UTF-8 bytes of a scalar-value string: every code point above U+007E is
// in every percent-encode set, so encoding its bytes one by one gives the same text as encoding
// the code point. Where Node.js (the reference we test against) still follows an older text of
// the Standard, we follow Node: "^" is not in the path percent-encode set, a space in an
// opaque path is kept as it is, a final ".." in an empty non-special path leaves it empty, and
// ".." never removes a first file: segment that starts with a drive letter.
#include "tuq/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>

#include "tuq/text.hpp"

namespace tuq {
namespace {

// Lies outside the range of a byte, so no input character, not even NUL, can be taken for the end.
constexpr int kEof = -1;

// ---------------------------------------------------------------------------------------------
// Character classes and percent-encoding

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid for hex digits only. The 0x20 bit folds upper case to lower: 'F' becomes 'f', and 'f' -
// 'a' + 10 = 15.
constexpr int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Each set contains the ones before it, as the Standard defines them.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// SpecialQuery and Path both build on Query. Query leaves the backtick alone, so Path has to add
// it again.
constexpr bool in_set_slow(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return c == '\'' || in_set_slow(c, EncodeSet::Query);
    case EncodeSet::Path:
      return c == '?' || c == '`' || c == '{' || c == '}' || in_set_slow(c, EncodeSet::Query);
    case EncodeSet::Userinfo:
      // The range covers "[", "\", "]" and "^", so "^" is encoded in user names and passwords
      // although paths keep it.
      return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
             c == '|' || in_set_slow(c, EncodeSet::Path);
    case EncodeSet::Component:
      // The range takes in "%", so this set and Form encode existing escapes again: "%41" becomes
      // "%2541". The smaller sets leave such text as it is.
      return (c >= '$' && c <= '&') || c == '+' || c == ',' || in_set_slow(c, EncodeSet::Userinfo);
    case EncodeSet::Form:
      return c == '!' || (c >= '\'' && c <= ')') || c == '~' || in_set_slow(c, EncodeSet::Component);
  }
  return true;
}

using SetTable = std::array<std::array<bool, 256>, 8>;
// The first index is the numeric value of the enumerator, so a new set also needs a larger 8 here
// and in SetTable.
constexpr SetTable make_set_table() {
  SetTable t{};
  for (int s = 0; s < 8; ++s)
    for (int c = 0; c < 256; ++c) t[s][c] = in_set_slow(static_cast<unsigned char>(c), static_cast<EncodeSet>(s));
  return t;
}
constexpr SetTable kSetTable = make_set_table();
inline bool in_set(unsigned char c, EncodeSet set) { return kSetTable[static_cast<int>(set)][c]; }

// The first index from i on whose byte is in the set, or run.size().
size_t next_in_set(std::string_view run, size_t i, const std::array<bool, 256>& table) {
  // Read as unsigned, because a plain char of 0x80 or above may be negative and would index before
  // the table.
  const auto* d = reinterpret_cast<const unsigned char*>(run.data());
  const size_t n = run.size();
  // Most runs need no encoding at all: eight look-ups per step until one hits.
  for (; i + 8 <= n; i += 8) {
    unsigned hit = 0;
    for (size_t k = 0; k < 8; ++k) hit |= table[d[i + k]];
    // A hit tells only that one of the eight bytes is in the set. The loop below finds which one,
    // and also handles the last bytes that do not fill a step.
    if (hit) break;
  }
  while (i < n && !table[d[i]]) ++i;
  return i;
}

// Copies stretches that need no encoding in one go and escapes the byte after each. With the Query
// set "a b" appends "a", then "%20", then "b".
void append_encoded_run(std::string& out, std::string_view run, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto& table = kSetTable[static_cast<int>(set)];
  // A lower bound only: each escaped byte takes three characters instead of one, so the string may
  // still grow.
  out.reserve(out.size() + run.size());
  size_t i = 0;
  while (i < run.size()) {
    size_t j = next_in_set(run, i, table);
    out.append(run.substr(i, j - i));
    if (j == run.size()) break;
    unsigned char c = static_cast<unsigned char>(run[j]);
    char enc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(enc, 3);
    i = j + 1;
  }
}

// The single-byte counterpart of append_encoded_run, for the path states, which examine their
// input one character at a time.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  append_encoded_run(out, s, set);
  return out;
}

// "%" is absent, so an opaque host may carry escapes. Domains refuse it through forbidden_domain.
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain is percent-decoded before this test, so a "%" still present is refused: "%2541" decodes
// to "%41" and fails here.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool ieq(std::string_view a, std::string_view b) { return iequals_ascii(a, b); }

// The escaped spelling can be recognised because the Path set leaves "%" unencoded, so "%2e"
// reaches the segment buffer unchanged.
bool single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }

bool double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// Accepts both "C:" and "C|". The path state rewrites the second form to the first when it opens a
// file path.
bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool normalized_windows_drive_letter(std::string_view s) {
  return windows_drive_letter(s) && s[1] == ':';
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" is special but has no default port, so it is named apart. A scheme added to default_port
// becomes special as well.
bool special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

// Gives one part more than there are dots, so the result is never empty and callers may use back()
// unchecked: "" gives one empty part, "a." gives "a" and "". The parts are views into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// ---------------------------------------------------------------------------------------------
// IPv4

// Saturates far above 2^32: every such value fails later, so the exact figure does not matter.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // A lone "0" stays decimal. "010" is octal and gives 8, and "0x" loses its prefix, skips the
  // loop and gives 0.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char ch : s) {
    int c = static_cast<unsigned char>(ch);
    bool ok = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : (c >= '0' && c <= '7');
    if (!ok) return std::nullopt;
    value = value * radix + hex_value(c);
    // Clamping in each round keeps value * 16 + 15 well within 64 bits, however many digits
    // follow.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return value;
}

// Decides whether a domain must be read as IPv4. One trailing dot is ignored, so "1.2.3.4."
// counts.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // All-digit labels are tested apart from the number parser because "09" is not valid octal. It
  // still counts as a number here, so "a.09" goes to parse_ipv4 and is refused instead of passing
  // as a domain.
  bool digits = !last.empty();
  for (char c : last) digits = digits && is_digit(c);
  return digits || parse_ipv4_number(last).has_value();
}

// The last number fills all the bytes that the earlier ones leave over: "1.256" is 1 * 2^24 + 256,
// that is 1.0.1.0.
std::optional<uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  uint64_t last = numbers.back();
  // The limit depends on how many numbers there are: 2^32 for one, 2^24 for two, 2^8 for four. It
  // also catches the saturated values.
  if (last >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t ipv4 = last;
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

std::string serialize_ipv4(uint32_t a) {
  return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 255) + '.' +
         std::to_string((a >> 8) & 255) + '.' + std::to_string(a & 255);
}

// ---------------------------------------------------------------------------------------------
// IPv6

using Ipv6 = std::array<uint16_t, 8>;

// piece is the index of the next 16-bit piece to write, and compress the index just after the "::"
// gap, or -1 without one. Looking ahead is harmless at the end of the text, where at() yields
// kEof.
std::optional<Ipv6> parse_ipv6(std::string_view s) {
  Ipv6 address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // piece moves on by one because the gap stands for at least one zero piece, which is already
    // zero in the array.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Stops a ninth piece, and also a gap after eight pieces, before anything is written past the
    // array.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Takes at most four digits. A fifth is neither ":" nor the end, so it is refused below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to the first decimal number, so step back and read them
      // again.
      p -= length;
      // The dotted part fills two pieces, so it has to start at index 6 or lower.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          // Another digit after a leading zero is refused, so "01" fails while "0" passes.
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece: 192 then 168 gives 192 * 256 + 168 = 0xC0A8. The
        // index moves on after the second and the fourth.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // Refuses a single colon at the end. "1::" passes, because its second colon is still there
      // to be read as the gap.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  // Moves the pieces written after the gap to the end, last one first, and swaps zeros into their
  // place. For "1::2:3" compress is 2 and piece is 4, so 3 goes to index 7 and 2 to index 6.
  // Without a gap all eight pieces must be given.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and the initial length of 1
    // leaves a single zero piece written as "0".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // After an earlier piece its ":" is already in the output, so one more completes the "::".
      // At the start both are needed.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (a[i] >> shift) & 15;
      // Skips leading zero digits but not the last digit, so a zero piece still prints as "0".
      if (lead && d == 0 && shift != 0) continue;
      lead = false;
      out += kHex[d];
    }
    if (i != 7) out += ':';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Hosts

const UIDNA* uts46() {
  // The Standard's options: CheckBidi, CheckJoiners, nontransitional, STD3 rules off.
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                   UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
    // The static is initialised once, so a failure to open leaves a null pointer for the rest of
    // the process, and icu_to_ascii then returns nullopt.
    return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(U_SUCCESS(err) ? p : nullptr, uidna_close);
  }();
  return idna.get();
}

// UTS #46 ToASCII through ICU; nullopt when ICU itself fails. `errors` gets the errors the
// Standard cares about: CheckHyphens and VerifyDnsLength are off, ICU reports them regardless.
std::optional<std::string> icu_to_ascii(std::string_view domain, uint32_t& errors) {
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  const UIDNA* idna = uts46();
  // The size limit keeps the length casts below in range: 0x1000000 * 4 + 64 still fits in an
  // int32_t.
  if (!idna || domain.size() > 0x1000000) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                         out.data(), static_cast<int32_t>(out.size()), &info, &err);
    // On overflow ICU reports the length it needs, so the second attempt gets a buffer of that
    // size and one byte more for the terminator. A second overflow counts as a failure.
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::nullopt;
    out.resize(static_cast<size_t>(len));
    // Written only on success; after a nullopt the caller's value is unchanged.
    errors = info.errors & ~kIgnored;
    return out;
  }
  return std::nullopt;
}

// "xn--ab-": Punycode of basic code points only.
bool basic_ace_label(std::string_view label) {
  for (char c : label)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return label.size() >= 6 && starts_with_ascii_ci(label, "xn--") && label.back() == '-';
}

// ASCII input without an "xn--" label takes the short way and is only lower-cased. Everything else
// goes through ICU. Both ways end in the same checks for an empty result and for forbidden
// characters.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool punycode = false;
  if (ascii)
    for (auto label : split_dots(domain)) punycode = punycode || starts_with_ascii_ci(label, "xn--");

  std::string result;
  if (ascii && !punycode) {
    result = ascii_lower(domain);  // what UTS #46 gives for such input, without the cost
  } else {
    uint32_t errors = 0;
    auto converted = icu_to_ascii(domain, errors);
    if (!converted) return std::nullopt;
    result = std::move(*converted);
    // An equality test rather than a bit test: when ICU reports any other relevant error as well,
    // the domain is refused.
    if (errors == UIDNA_ERROR_INVALID_ACE_LABEL) {
      // Node keeps basic-only ACE labels, which ICU (after UTS #46 15.1) rejects and marks with
      // a trailing U+FFFD. Keep them too when the domain is valid without them.
      constexpr std::string_view kMark = "\xEF\xBF\xBD";
      // kept is the result without the marks. probe is the same with each basic-only label
      // replaced by "a", so that ICU can judge the other labels alone.
      std::string kept, probe;
      // The labels are views into result, which may therefore be replaced only after the loop.
      auto labels = split_dots(result);
      for (size_t i = 0; i < labels.size(); ++i) {
        std::string_view label = labels[i];
        if (label.ends_with(kMark)) label.remove_suffix(kMark.size());
        if (i > 0) {
          kept += '.';
          probe += '.';
        }
        kept += label;
        probe += basic_ace_label(label) ? std::string_view("a") : label;
      }
      // probe differs from kept only if a basic-only label was found. The second conversion
      // overwrites errors, so the else branch sets the error again.
      if (probe != kept && icu_to_ascii(probe, errors) && errors == 0) result = std::move(kept);
      else errors = UIDNA_ERROR_INVALID_ACE_LABEL;
    }
    if (errors != 0) return std::nullopt;
  }
  // Mapping can drop characters: a host that is just a soft hyphen comes back empty.
  if (result.empty()) return std::nullopt;
  for (char c : result)
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  return result;
}

// Returns the host as normalised text. Brackets select IPv6 for every scheme; without them a
// special scheme gets a domain or IPv4 address, and any other an opaque host.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    std::string out = "[";
    out += serialize_ipv6(*address);
    out += ']';
    return out;
  }
  if (!special) {  // opaque host
    for (char c : input)
      if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    return encode(input, EncodeSet::C0);
  }
  // Decoding comes before the domain conversion, so "ex%41mple.com" becomes "example.com". The
  // decoded bytes may be invalid UTF-8, hence the lossy repair in between.
  auto ascii = domain_to_ascii(utf8_lossy(percent_decode(input)));
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return serialize_ipv4(*v4);
  }
  return ascii;
}

// ---------------------------------------------------------------------------------------------
// The state machine

enum class State {
  SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority,
  Authority, Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// Good for one run, since nothing is reset. in is a view, so its text must outlive run(). Ordinary
// path segments gather in path and are joined at the end, while an opaque path is written straight
// to url.path.
struct Parser {
  std::string_view in;
  Url url;
  std::vector<std::string> path;
  bool opaque = false;
  bool special = false;

  bool run();
  void shorten_path() {
    // Node keeps a first file segment that merely starts with a drive letter ("C:x") as well.
    if (url.scheme == "file" && path.size() == 1 &&
        normalized_windows_drive_letter(std::string_view(path[0]).substr(0, 2)))
      return;
    if (!path.empty()) path.pop_back();
  }
};

// Each turn handles the character at p, and the loop then adds one, so --p hands the same
// character to the next state. The end of input is a turn of its own with kEof, which lets states
// finish pending work. On false, url may be half filled.
bool Parser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  const ptrdiff_t n = static_cast<ptrdiff_t>(in.size());
  auto at = [&](ptrdiff_t i) {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<size_t>(i)]) : kEof;
  };
  auto slash = [&](int c) { return c == '/' || (special && c == '\\'); };
  auto authority_end = [&](char c) { return c == '/' || c == '?' || c == '#' || (special && c == '\\'); };

  for (ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (!is_alpha(c)) return false;  // "no scheme" without a base URL
        buffer += lower(static_cast<char>(c));
        state = State::Scheme;
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          // Must be set before the authority and path states run: slash and authority_end capture
          // it by reference and accept a backslash only for special schemes.
          special = special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::File;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // No slash after the colon, as in "mailto:x": the rest is one opaque path without
            // segments.
            opaque = true;
            state = State::OpaquePath;
          }
        } else {
          return false;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') ++p;
        else --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      // The authority, host and port states take their whole span at once; what they do
      // char by char in the Standard depends on nothing but the span's own characters.
      case State::Authority: {
        size_t begin = static_cast<size_t>(p), end = begin;
        while (end < in.size() && !authority_end(in[end])) ++end;
        std::string_view authority = in.substr(begin, end - begin);
        size_t last_at = authority.rfind('@');
        if (last_at != std::string_view::npos) {
          // Credentials without a host after them are refused, whatever the scheme.
          if (last_at + 1 == authority.size()) return false;
          // The first ":" splits user name from password; every other ":" and every "@" but
          // the last is in the userinfo set, so it comes out percent-encoded.
          std::string_view userinfo = authority.substr(0, last_at);
          size_t colon = userinfo.find(':');
          append_encoded_run(url.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
          if (colon != std::string_view::npos)
            append_encoded_run(url.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
          begin += last_at + 1;
        }
        // One before the host, since the loop adds one. This also leaves p below n when the host
        // is empty, so the host state still gets its turn.
        p = static_cast<ptrdiff_t>(begin) - 1;
        state = State::Host;
        break;
      }

      case State::Host: {
        size_t begin = static_cast<size_t>(p), end = begin;
        // Colons inside an IPv6 literal must not be taken for the start of a port.
        bool inside_brackets = false;
        for (; end < in.size(); ++end) {
          char ch = in[end];
          if ((ch == ':' && !inside_brackets) || authority_end(ch)) break;
          if (ch == '[') inside_brackets = true;
          if (ch == ']') inside_brackets = false;
        }
        std::string_view host_text = in.substr(begin, end - begin);
        bool port_follows = end < in.size() && in[end] == ':';
        // Only a non-special URL may have an empty host, and then without a port.
        if (host_text.empty() && (port_follows || special)) return false;
        auto host = parse_host(host_text, special);
        if (!host) return false;
        url.host = std::move(*host);
        if (port_follows) {
          state = State::Port;
          p = static_cast<ptrdiff_t>(end);  // past the ":"
        } else {
          state = State::PathStart;
          p = static_cast<ptrdiff_t>(end) - 1;  // the path start state reads the delimiter
        }
        break;
      }

      case State::Port: {
        size_t begin = static_cast<size_t>(p), end = begin;
        uint32_t port = 0;
        for (; end < in.size() && is_digit(static_cast<unsigned char>(in[end])); ++end) {
          port = port * 10 + static_cast<uint32_t>(in[end] - '0');
          // Checked after each digit, so port cannot overflow however long the digits run.
          if (port > 65535) return false;
        }
        if (end < in.size() && !authority_end(in[end])) return false;
        if (end > begin && default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
        state = State::PathStart;
        p = static_cast<ptrdiff_t>(end) - 1;
        break;
      }

      case State::File:
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          // The delimiter is left for the next state. At the end of input this also keeps the loop
          // alive for one more turn.
          --p;
          if (windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer becomes the first path segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return false;
            url.host = *host == "localhost" ? "" : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          // Setting "" marks the query as present even if nothing follows, and the query state
          // dereferences it. Each switch to the query or fragment state needs this step first.
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || slash(c) || c == '?' || c == '#') {
          if (double_dot(buffer)) {
            // Node leaves the path of a non-special URL empty when ".." had nothing to remove.
            bool removes = special || !path.empty();
            shorten_path();
            // A final ".." leaves an empty segment to keep the trailing slash: "/a/b/.." becomes
            // "/a/". Before another slash the next segment follows anyway.
            if (!slash(c) && removes) path.emplace_back();
          } else if (single_dot(buffer)) {
            if (!slash(c)) path.emplace_back();
          } else {
            if (url.scheme == "file" && path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
            path.push_back(std::move(buffer));
          }
          // Needed after the move above, and it also discards dot segments, which were not moved.
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Goes directly into url.path, which the join at the end leaves alone for opaque paths.
          append_encoded(url.path, static_cast<unsigned char>(c), EncodeSet::C0);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          size_t end = in.find('#', static_cast<size_t>(p));
          if (end == std::string::npos) end = in.size();
          // The whole query is taken at once. For special schemes the apostrophe is escaped too.
          append_encoded_run(*url.query, std::string_view(in).substr(static_cast<size_t>(p), end - static_cast<size_t>(p)),
                             special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          // The next turn then sees the "#" or the end of input.
          p = static_cast<ptrdiff_t>(end) - 1;
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          append_encoded_run(*url.fragment, std::string_view(in).substr(static_cast<size_t>(p)), EncodeSet::Fragment);
          p = n - 1;
        }
        break;
    }
    // Tested after the state has run, so a state that stepped back from the end gets another turn.
    if (p >= n) break;
  }
  // Each segment brings its own slash: "a" and "" give "/a/", and no segments give an empty path.
  if (!opaque) {
    url.path.clear();
    for (const auto& segment : path) {
      url.path += '/';
      url.path += segment;
    }
  }
  return true;
}

// How often `c` occurs; a loop the compiler vectorizes.
size_t count_of(std::string_view text, char c) {
  size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

struct ByteKinds {
  bool non_ascii = false;  // a byte 0x80 or above
  bool control = false;    // a byte below 0x20
};

// Both in one pass, eight bytes at a time.
ByteKinds byte_kinds(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t high = 0, low = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    // Copying avoids an unaligned read through a cast pointer.
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
    // A byte below 0x20 borrows in `word - 0x20...` and had its top bit clear.
    low |= (word - 0x20 * kOnes) & ~word;
  }
  // A borrow can also mark a 0x20 byte just above a control byte, so the masks tell whether such a
  // byte occurs but not where.
  ByteKinds kinds{(high & kHigh) != 0, (low & kHigh) != 0};
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    kinds.non_ascii = kinds.non_ascii || c >= 0x80;
    kinds.control = kinds.control || c < 0x20;
  }
  return kinds;
}

// Hex digit values, -1 for other bytes.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<int8_t>(is_hex(c) ? hex_value(c) : -1);
  return t;
}();

// Percent-decodes [p, end) into w (room for end - p bytes) and returns the end of the output;
// with `PlusIsSpace` "+" is read as a space first (so "%2B" stays "+").
template <bool PlusIsSpace>
char* decode_run(const char* p, const char* const end, char* w) {
  // Output never outgrows input, since an escape turns three bytes into one. An incomplete or
  // invalid escape is copied literally and only its "%" is consumed, so "%%41" gives "%A".
  while (p < end) {
    char c = *p++;
    if (c == '%' && end - p >= 2) {
      const int high = kHexValue[static_cast<unsigned char>(p[0])];
      const int low = kHexValue[static_cast<unsigned char>(p[1])];
      // -1 has all bits set, so the combined value is negative when either digit is invalid.
      if ((high | low) >= 0) {
        c = static_cast<char>(high * 16 + low);
        p += 2;
      }
    } else if (PlusIsSpace && c == '+') {
      c = ' ';
    }
    *w++ = c;
  }
  return w;
}

// The decoded text; `non_ascii` tells whether a byte of it is 0x80 or above.
std::string decode_into(std::string_view text, bool plus_is_space, bool& non_ascii) {
  // Decoded into a buffer on the stack when it fits, so the result is allocated once, exactly.
  char local[256];
  std::string large;
  // The comma operator sizes the string before its data pointer is taken.
  char* const buffer = text.size() <= sizeof local ? local : (large.resize(text.size()), large.data());
  const char* const end = text.data() + text.size();
  char* const w = plus_is_space ? decode_run<true>(text.data(), end, buffer) : decode_run<false>(text.data(), end, buffer);
  const std::string_view out(buffer, static_cast<size_t>(w - buffer));
  // Measured on the output, because plain ASCII input such as "%C3" can decode to a high byte.
  non_ascii = byte_kinds(out).non_ascii;
  if (buffer == local) return std::string(out);
  large.resize(out.size());
  return large;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public interface

bool Url::is_special() const { return special_scheme(scheme); }

// An absent host and an empty one both give ""; the host field itself tells them apart.
std::string Url::hostname() const { return host.value_or(""); }

// Presence decides what is written, not content: an empty host still gives "//", and an empty
// query or fragment keeps its "?" or "#".
std::string Url::href() const {
  std::string out = scheme + ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      // A password without a user name comes out as ":pw@".
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += *host;
    if (port) out += ':' + std::to_string(*port);
  } else if (path.starts_with("//")) {
    out += "/.";  // keeps a path that starts with an empty segment from reading as a host
  }
  out += path;
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

// Repairs invalid UTF-8, trims both ends, removes tabs and line breaks, then parses. text may
// point into valid or cleaned, so both must live until run() returns. The resulting Url holds no
// view of them.
std::optional<Url> url_parse(std::string_view input) {
  // Most input is valid UTF-8 without tabs or line breaks and is parsed where it lies.
  std::string valid, cleaned;
  std::string_view text = input;
  const ByteKinds kinds = byte_kinds(text);
  if (kinds.non_ascii && !is_valid_utf8(text)) {
    valid = utf8_lossy(text);
    text = valid;
  }
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  text = text.substr(begin, end - begin);
  // U+FFFD, which replaces invalid bytes, has no byte below 0x20.
  if (kinds.control &&
      std::any_of(text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; })) {
    cleaned.reserve(text.size());
    for (char c : text)
      if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    text = cleaned;
  }
  Parser parser;
  parser.in = text;
  if (!parser.run()) return std::nullopt;
  return std::move(parser.url);
}

// Returns raw bytes, which may not be valid UTF-8, and leaves "+" as it is. Callers that need text
// must repair it, as parse_host does.
std::string percent_decode(std::string_view text) {
  bool non_ascii;
  return decode_into(text, false, non_ascii);
}

// Keeps order and duplicates and skips empty sequences: "a=1&a=2&&b" gives a=1, a=2 and b with an
// empty value. A leading "?" is not removed and would become part of the first name.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(count_of(query, '&') + 1);
  auto decode = [](std::string_view s) {
    bool non_ascii;
    std::string out = decode_into(s, true, non_ascii);
    // Checked after decoding, since escapes can produce invalid bytes. Pure ASCII skips the check.
    if (non_ascii && !is_valid_utf8(out)) return utf8_lossy(out);
    return out;
  };
  size_t start = 0;
  // An empty rest after a final "&" still gets a turn, which adds nothing. The loop ends when
  // start moves one past the size.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view sequence = query.substr(start, amp - start);
    if (!sequence.empty()) {
      // Splitting comes before decoding, so an escaped "%3D" or "%26" stays data. Only the first
      // "=" splits: "a=b=c" gives the value "b=c".
      size_t eq = sequence.find('=');
      std::string_view name = sequence.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    start = amp + 1;
  }
  return pairs;
}

}  // namespace tuq

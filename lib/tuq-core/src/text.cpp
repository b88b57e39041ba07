/*
 * Decodes, checks, trims, splits and lower-cases UTF-8 text. Non-ASCII bytes mostly go through one
 * strict decoder that turns a malformed piece into U+FFFD and moves on, so loops over a text
 * always end. ASCII, and in places two-byte sequences, take shorter paths that must agree with
 * that decoder. The trimming and splitting functions return views into their argument, so the
 * caller's text must outlive them.
 */
#include "tuq/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstring>

namespace tuq {

// Zero-width characters such as U+200B and the byte order mark U+FEFF are not in the set.
bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Needs i < s.size() and moves i forward by at least one byte. Malformed input gives U+FFFD with
// ok false; a real U+FFFD in the text gives the same value with ok true, so only ok tells them
// apart.
char32_t decode_one(std::string_view s, size_t& i, bool& ok) {
  ok = false;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    ok = true;
    return b0;
  }
  int need;
  char32_t cp;
  // Limits for the first continuation byte. Some lead bytes narrow them: E0 and F0 to refuse
  // overlong forms, ED to refuse surrogates, F4 to stay within U+10FFFF. E0 80 is refused, for
  // instance, because it starts below A0.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only encode values below 0x80, which belong in one
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return 0xFFFD;
  }
  size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return 0xFFFD;
    }
    unsigned char b = byte(j);
    if (b < lo || b > hi) {
      // The offending byte is not consumed, as it may start a valid character: E2 41 gives U+FFFD
      // and then "A".
      i = j;
      return 0xFFFD;
    }
    // The narrowed limits hold for the first continuation byte only.
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits. For D0 90, 0x10 shifted gives 0x400, and adding 0x10
    // gives U+0410.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  ok = true;
  return cp;
}

}  // namespace

char32_t next_code_point(std::string_view s, size_t& i) {
  bool ok;
  return decode_one(s, i, ok);
}

// Expects a value up to U+10FFFF. U+20AC, for example, is written as E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= s.size()) {
      uint64_t word;
      // memcpy reads the word without any alignment demand. The mask tests the top bit of each
      // byte, so byte order does not matter.
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Two-byte sequences (Cyrillic, most of Latin and Greek) without the general decoder.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    bool ok;
    decode_one(s, i, ok);
    if (!ok) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // An estimate only: one malformed byte becomes the three bytes of U+FFFD, so the string may
  // still grow.
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) append_utf8(out, next_code_point(s, i));
  return out;
}

std::string_view trim(std::string_view s) {
  auto ascii_space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  size_t begin = 0;
  while (begin < s.size()) {
    const unsigned char first = static_cast<unsigned char>(s[begin]);
    if (first < 0x80) {
      if (!ascii_space(first)) break;
      ++begin;
      continue;
    }
    size_t i = begin;
    if (!is_white_space(next_code_point(s, i))) break;
    begin = i;
  }
  size_t end = s.size();
  while (end > begin) {
    const unsigned char last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (!ascii_space(last)) break;
      --end;
      continue;
    }
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t i = start;
    char32_t cp = next_code_point(s, i);
    // The code point must end exactly at end. Otherwise the tail is malformed, counts as text and
    // stops the trimming.
    if (i != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0, word_start = std::string_view::npos;
  while (i < s.size()) {
    // Remembers where the code point began, since decoding moves i past it and a word must end
    // before the space.
    size_t at = i;
    char32_t cp = next_code_point(s, i);
    if (is_white_space(cp)) {
      if (word_start != std::string_view::npos) {
        words.push_back(s.substr(word_start, at - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

// Gives one line more than there are newlines, so an empty text is one empty line and "a\r\nb\n"
// is "a", "b" and "". A single "\r" before the break is dropped.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only A to Z are folded; bytes from 0x80 up must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

namespace {

std::string icu_lower(std::string_view s) {
  std::string valid = utf8_lossy(s);
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  // A sizing call with no buffer. It reports overflow as an error, and ICU functions do nothing
  // when handed a failed code, so err is reset before the real call.
  u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &err);
  err = U_ZERO_ERROR;
  std::u16string src(static_cast<size_t>(len16), u'\0');
  u_strFromUTF8(src.data(), len16, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &err);
  if (U_FAILURE(err)) return valid;
  err = U_ZERO_ERROR;
  // The empty locale is the root one, so "I" becomes "i" whatever the system language. The length
  // is measured anew because U+0130 grows to two code points.
  int32_t need = u_strToLower(nullptr, 0, src.data(), len16, "", &err);
  std::u16string low(static_cast<size_t>(need), u'\0');
  err = U_ZERO_ERROR;
  u_strToLower(low.data(), need, src.data(), len16, "", &err);
  if (U_FAILURE(err)) return valid;
  err = U_ZERO_ERROR;
  int32_t len8 = 0;
  u_strToUTF8(nullptr, 0, &len8, low.data(), need, &err);
  std::string out(static_cast<size_t>(len8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, low.data(), need, &err);
  if (U_FAILURE(err)) return valid;
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(s);
  // In the root locale full lower-casing maps each code point on its own to its simple lower
  // case, except U+0130 (two code points) and U+03A3 (depends on its neighbours): those go
  // through ICU's whole-text mapping.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    char32_t cp;
    // Zero past the end fails the continuation test, so a cut-off sequence goes to the general
    // decoder.
    const unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c >= 0xC2 && c <= 0xDF && (next & 0xC0) == 0x80) {  // two bytes, as for Cyrillic
      cp = static_cast<char32_t>((c & 0x1F) << 6 | (next & 0x3F));
      i += 2;
    } else {
      cp = next_code_point(s, i);
    }
    // Starts over with the whole text and drops what was built so far, since the form of a sigma
    // depends on the letters around it.
    if (cp == 0x130 || cp == 0x3A3) return icu_lower(s);
    const char32_t lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    // U+0410 becomes U+0430, written as D0 B0. The lower bound matters because a few characters,
    // such as the Kelvin sign U+212A, lower to ASCII and need a single byte.
    if (lower >= 0x80 && lower < 0x800) {
      const char pair[2] = {static_cast<char>(0xC0 | (lower >> 6)), static_cast<char>(0x80 | (lower & 0x3F))};
      out.append(pair, 2);
    } else {
      append_utf8(out, lower);
    }
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps the shift from giving a negative index for bytes from 0x80 up. 0xAB
  // becomes "ab".
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

}  // namespace tuq

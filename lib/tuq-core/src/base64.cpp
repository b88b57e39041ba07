/*
 * Converts between raw bytes and Base64 text in two alphabets that differ only in their last two
 * characters. Decoding looks characters up in tables built at compile time from the same strings
 * that encoding indexes, so the two directions cannot disagree. Padding is optional on input, but
 * foreign characters and stray leftover bits make the whole text fail.
 */
#include "tuq/base64.hpp"

#include <array>

namespace tuq {

namespace {

constexpr char std_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<signed char, 256>;

constexpr Table make_table(const char* chars) {
  Table t{};
  // The fill comes first because 0 is a real value, that of 'A'; -1 is what marks a byte outside
  // the alphabet.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<signed char>(i);
  return t;
}

constexpr Table std_table = make_table(std_chars);
constexpr Table url_table = make_table(url_chars);

}  // namespace

std::optional<std::string> b64_decode(std::string_view text, B64Alphabet alphabet) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single leftover character holds 6 bits, too few for a byte; two or three leftover characters
  // give one or two bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  const Table& table = alphabet == B64Alphabet::Standard ? std_table : url_table;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = table[c];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over must be zero: "QQ" decodes to "A", while "QR" leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string b64_encode(std::string_view bytes, B64Alphabet alphabet, bool pad) {
  const char* chars = alphabet == B64Alphabet::Standard ? std_chars : url_chars;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += chars[(n >> 18) & 63];
    out += chars[(n >> 12) & 63];
    out += chars[(n >> 6) & 63];
    out += chars[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += chars[(n >> 18) & 63];
    out += chars[(n >> 12) & 63];
    if (rest == 2) out += chars[(n >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace tuq

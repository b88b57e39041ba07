#include "tuq/base64.hpp"

#include <array>
#include <cstdint>

#include "tuq/text.hpp"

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

// Symbols in, bytes out; the length and the last symbol's spare bits are checked at the end.
class Decoder {
 public:
  Decoder(B64Alphabet alphabet, size_t symbols_at_most)
      : table_(alphabet == B64Alphabet::Standard ? std_table : url_table) {
    out_.reserve(symbols_at_most / 4 * 3 + 2);
  }

  bool symbol(unsigned char c) {
    int v = table_[c];
    if (v < 0) return false;
    acc_ = (acc_ << 6) | static_cast<uint32_t>(v);
    bits_ += 6;
    ++symbols_;
    if (bits_ >= 8) {
      bits_ -= 8;
      out_ += static_cast<char>((acc_ >> bits_) & 0xFF);
    }
    return true;
  }

  std::optional<std::string> finish() {
    if (symbols_ % 4 == 1) return std::nullopt;
    if (bits_ > 0 && (acc_ & ((1u << bits_) - 1)) != 0) return std::nullopt;
    return std::move(out_);
  }

 private:
  const Table& table_;
  std::string out_;
  uint32_t acc_ = 0;
  int bits_ = 0;
  size_t symbols_ = 0;
};

}  // namespace

std::optional<std::string> b64_decode(std::string_view text, B64Alphabet alphabet) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  Decoder decoder(alphabet, text.size());
  for (unsigned char c : text) {
    if (!decoder.symbol(c)) return std::nullopt;
  }
  return decoder.finish();
}

std::optional<std::string> b64_decode_spaced(std::string_view text, B64Alphabet alphabet) {
  Decoder decoder(alphabet, text.size());
  bool padding = false;  // after an "=" only "=" and white space may come
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (!is_white_space(next_code_point(text, i))) return std::nullopt;
      continue;
    }
    ++i;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) continue;
    if (c == '=') {
      padding = true;
    } else if (padding || !decoder.symbol(c)) {
      return std::nullopt;
    }
  }
  return decoder.finish();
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

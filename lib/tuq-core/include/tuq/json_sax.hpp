#pragma once
// The one road from JSON text to a tree: every reader in the project plugs its own builder in
// here, so the rules on the text (no NUL, nesting depth, byte-order mark, nothing after the
// value) are kept in one place.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "tuq/json.hpp"

namespace tuq {

enum class JsonFault : uint8_t {
  None,
  ByteOrderMark,  // refused by the options
  TooDeep,        // nested deeper than the options allow
  Invalid,        // not JSON, or more than white space after the value
  Refused,        // the builder stopped the reading
};

struct JsonSaxResult {
  JsonFault fault = JsonFault::None;
  // Invalid: the byte, counted from 1, at which the text stops being JSON; 0 when unknown.
  size_t position = 0;
  explicit operator bool() const { return fault == JsonFault::None; }
};

struct JsonSaxOptions {
  int max_depth = json_max_depth;
  // The library skips a UTF-8 byte-order mark at the very start; with this it is refused.
  bool refuse_bom = false;
};

namespace json_sax_detail {

// Hands the parser's events on to the builder, which returns false to stop; counts the
// nesting so that nothing deeper than the limit is ever built.
template <class Builder>
class Driver {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Driver(Builder& builder, int max_depth) : builder_(builder), max_depth_(max_depth) {}

  bool null() { return builder_.null(); }
  bool boolean(bool v) { return builder_.boolean(v); }
  bool number_integer(number_integer_t v) { return builder_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return builder_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& text) { return builder_.number_float(v, text); }
  bool string(string_t& v) { return builder_.string(v); }
  bool binary(binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t n) { return deeper() && builder_.start_object(n); }
  bool key(string_t& k) { return builder_.key(k); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && builder_.start_array(n); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  // The library's message quotes the text it last read, which may be a credential: only the
  // place is kept.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    result.fault = JsonFault::Invalid;
    result.position = position;
    return false;
  }

  JsonSaxResult result{JsonFault::Refused, 0};

 private:
  bool deeper() {
    if (++depth_ <= max_depth_) return true;
    result.fault = JsonFault::TooDeep;
    return false;
  }

  Builder& builder_;
  int max_depth_;
  int depth_ = 0;
};

}  // namespace json_sax_detail

// Reads one JSON document (white space around it allowed) into `builder`, which has the
// library's SAX members for values, keys and containers (parse errors and depth are dealt
// with here). Invalid UTF-8 is Invalid. On a fault the builder may hold part of a document.
template <class Builder>
JsonSaxResult json_sax_read(std::string_view text, Builder& builder, const JsonSaxOptions& options = {}) {
  if (options.refuse_bom && text.starts_with("\xEF\xBB\xBF")) return {JsonFault::ByteOrderMark, 0};
  // The parser takes a NUL byte as the end of its input and would accept "{}\0junk"; JSON has
  // no raw NUL anywhere, so such a text is refused whole, as other text after a value is.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) return {JsonFault::Invalid, nul + 1};
  json_sax_detail::Driver<Builder> driver(builder, options.max_depth);
  try {
    if (Json::sax_parse(text.begin(), text.end(), &driver, Json::input_format_t::json, /*strict=*/true)) return {};
  } catch (const std::exception&) {
    return {JsonFault::Invalid, 0};
  }
  return driver.result;
}

}  // namespace tuq

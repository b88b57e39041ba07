#pragma once
// The one road from JSON text to a tree: every reader in the project plugs its own builder in
// here, so the rules on the text (no NUL, nesting depth, byte-order mark, nothing after the
// value) are kept in one place.
#include <cstdint>
#include <exception>
#include <new>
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
    result.position = base_ + position;
    return false;
  }

  // Reads one value, `base` bytes into the whole text, at the depth already reached.
  bool read(std::string_view text, size_t base) {
    base_ = base;
    return Json::sax_parse(text.begin(), text.end(), this, Json::input_format_t::json, /*strict=*/true);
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
  size_t base_ = 0;
};

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline size_t skip_space(std::string_view text, size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// Just past the quote that closes the string whose content starts at `at`, or the end.
inline size_t string_end(std::string_view text, size_t at) {
  for (const size_t n = text.size(); at < n; ++at) {
    if (text[at] == '"') return at + 1;
    if (text[at] == '\\') ++at;
  }
  return text.size();
}

inline bool starts_value(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// Where the value at `at` ends if it is JSON: the bracket that closes it, the quote that closes
// it, the end of a run of number and literal characters. When it is not JSON the library stops
// within this or at the byte after it, where the part alone ends too, so its verdict and place
// are the same as within the whole text.
inline size_t value_end(std::string_view text, size_t at) {
  const size_t n = text.size();
  if (text[at] == '"') return string_end(text, at + 1);
  if (text[at] != '{' && text[at] != '[') {
    auto word = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
             c == '.';
    };
    while (at < n && word(text[at])) ++at;
    return at;
  }
  size_t depth = 0;
  while (at < n) {
    const char c = text[at++];
    if (c == '"') {
      at = string_end(text, at);
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return at;
    }
  }
  return n;
}

// The place, counted from 1, where the library reports a token at `at` that is out of place:
// after the token, or where it stops being one.
inline size_t misplaced_token_end(std::string_view text, size_t at) {
  if (!starts_value(text[at]) || text[at] == '{' || text[at] == '[') return at + 1;
  auto input = nlohmann::detail::input_adapter(text.begin() + static_cast<std::ptrdiff_t>(at), text.end());
  nlohmann::detail::lexer<Json, decltype(input)> lexer(std::move(input));
  lexer.scan();
  return at + lexer.get_position().chars_read_total;
}

// The library's lexer keeps every byte it reads from one string, number or literal to the next
// for its messages, so "[{},{},...]" would be held whole once more. The elements of a top-level
// array are therefore read one by one, and the brackets, commas and white space between them
// here, with the library's verdicts and places.
template <class Builder>
JsonSaxResult read_array(std::string_view text, size_t at, Driver<Builder>& driver) {
  const size_t n = text.size();
  auto invalid = [](size_t position) { return JsonSaxResult{JsonFault::Invalid, position}; };
  if (!driver.start_array(static_cast<size_t>(-1))) return driver.result;
  at = skip_space(text, at + 1);
  if (at == n || text[at] != ']') {
    while (true) {
      if (at == n) return invalid(n + 1);
      if (!starts_value(text[at])) return invalid(at + 1);
      // An empty object or array, the commonest small element, needs no parser of its own.
      const size_t inner = skip_space(text, at + 1);
      const bool object = text[at] == '{';
      size_t end;
      if ((object || text[at] == '[') && inner < n && text[inner] == (object ? '}' : ']')) {
        end = inner + 1;
        if (object ? !driver.start_object(static_cast<size_t>(-1)) || !driver.end_object()
                   : !driver.start_array(static_cast<size_t>(-1)) || !driver.end_array()) {
          return driver.result;
        }
      } else {
        end = value_end(text, at);
        if (!driver.read(text.substr(at, end - at), at)) return driver.result;
      }
      at = skip_space(text, end);
      if (at == n) return invalid(n + 1);
      if (text[at] == ']') break;
      if (text[at] != ',') return invalid(misplaced_token_end(text, at));
      at = skip_space(text, at + 1);
    }
  }
  if (!driver.end_array()) return driver.result;
  at = skip_space(text, at + 1);
  if (at < n) return invalid(misplaced_token_end(text, at));
  return {};
}

}  // namespace json_sax_detail

// Reads one JSON document (white space around it allowed) into `builder`, which has the
// library's SAX members for values, keys and containers (parse errors and depth are dealt
// with here). Invalid UTF-8 is Invalid. On a fault the builder may hold part of a document.
// std::bad_alloc, from the library or the builder, goes through to the caller.
template <class Builder>
JsonSaxResult json_sax_read(std::string_view text, Builder& builder, const JsonSaxOptions& options = {}) {
  if (options.refuse_bom && text.starts_with("\xEF\xBB\xBF")) return {JsonFault::ByteOrderMark, 0};
  // The parser takes a NUL byte as the end of its input and would accept "{}\0junk"; JSON has
  // no raw NUL anywhere, so such a text is refused whole, as other text after a value is.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) return {JsonFault::Invalid, nul + 1};
  json_sax_detail::Driver<Builder> driver(builder, options.max_depth);
  try {
    const size_t start = json_sax_detail::skip_space(text, text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
    if (start < text.size() && text[start] == '[') return json_sax_detail::read_array(text, start, driver);
    // Any other value is an object, whose keys start the library's record again, or one token.
    if (driver.read(text, 0)) return {};
  } catch (const std::bad_alloc&) {
    throw;  // no fault of the text: the caller learns that memory ran out
  } catch (const std::exception&) {
    return {JsonFault::Invalid, 0};
  }
  return driver.result;
}

}  // namespace tuq

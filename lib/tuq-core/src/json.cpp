#include "tuq/json.hpp"

#include "tuq/text.hpp"

#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

namespace tuq {

namespace {

// Nesting depth of a JSON text, counted outside strings. Cheap pre-check so the parser
// never builds (and later recurses through) an absurdly deep document.
bool depth_within_limit(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Builds the document as the library's own parser does, except for objects: that parser
// looks every key up from the start of its object, which costs the square of the object's
// size. Here a key is compared against the object's keys only while the object is small;
// beyond that an index finds a repeated key (which keeps its first place, with the last value).
class DomBuilder {
 public:
  using string_t = std::string;
  using binary_t = Json::binary_t;

  Json root;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(int64_t v) { return put(v); }
  bool number_unsigned(uint64_t v) { return put(v); }
  bool number_float(double v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static constexpr size_t scan_limit = 16;

  struct Open {
    Json* value;
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;  // key -> place, once large
  };

  // Where the next value goes; children are only added to the innermost open container, so
  // the pointers on the stack stay valid.
  Json* slot() {
    if (stack_.empty()) return &root;
    Open& top = stack_.back();
    if (top.value->is_array()) return &top.value->get_ref<Json::array_t&>().emplace_back();
    auto& map = static_cast<Json::object_t::Container&>(top.value->get_ref<Json::object_t&>());
    if (!top.index) {
      for (auto& [k, v] : map) {
        if (k == key_) return &v;
      }
      if (map.size() >= scan_limit) {
        top.index = std::make_unique<std::unordered_map<std::string, size_t>>();
        for (size_t i = 0; i < map.size(); ++i) top.index->emplace(map[i].first, i);
      }
    } else if (auto it = top.index->find(key_); it != top.index->end()) {
      return &map[it->second].second;
    }
    if (top.index) top.index->emplace(key_, map.size());
    json_append_new(*top.value, std::move(key_), nullptr);
    return &map.back().second;
  }
  bool put(Json v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Json v) {
    Json* at = slot();
    *at = std::move(v);
    stack_.push_back({at, nullptr});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Open> stack_;
  std::string key_;
};

// The parser takes a NUL byte as the end of its input and would accept "{}\0junk"; JSON has no
// raw NUL anywhere, so such a text is refused whole.
bool acceptable_text(std::string_view text, int max_depth) {
  return text.find('\0') == std::string_view::npos && depth_within_limit(text, max_depth);
}

}  // namespace

std::optional<Json> json_parse(std::string_view text, int max_depth) {
  if (!acceptable_text(text, max_depth)) return std::nullopt;
  DomBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return std::move(builder.root);
}

bool json_parse_array_elements(std::string_view text, const std::function<void(Json&&)>& on_element,
                               int max_depth) {
  if (!acceptable_text(text, max_depth)) return false;
  bool top_is_array = false;
  Json::parser_callback_t take = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 0 && event == Json::parse_event_t::array_start) top_is_array = true;
    if (depth != 1 || !top_is_array) return true;
    switch (event) {
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
      case Json::parse_event_t::value:
        on_element(std::move(parsed));
        return false;  // not kept in the array
      default:
        return true;
    }
  };
  Json out = Json::parse(text.begin(), text.end(), take, /*allow_exceptions=*/false);
  return top_is_array && !out.is_discarded();
}

bool json_remove(Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto& map = obj.get_ref<Json::object_t&>();
  auto it = map.begin();
  for (; it != map.end(); ++it) {
    if (it->first == key) break;
  }
  if (it == map.end()) return false;
  auto last = std::prev(map.end());
  if (it != last) {
    // The key is const inside the pair, so rebuild the slot from the last element.
    using Pair = Json::object_t::value_type;
    it->~Pair();
    new (&*it) Pair(std::move(last->first), std::move(last->second));
  }
  map.pop_back();
  return true;
}

void json_append_new(Json& obj, std::string key, Json value) {
  auto& map = obj.get_ref<Json::object_t&>();
  static_cast<Json::object_t::Container&>(map).emplace_back(std::move(key), std::move(value));
}

std::string json_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void json_append_string(std::string& out, std::string_view text) {
  bool plain = true;
  unsigned char high = 0;  // any byte above ASCII sets its top bit
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
    high |= c;
  }
  if (plain && (high < 0x80 || is_valid_utf8(text))) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += json_compact(Json(std::string(text)));
}

std::string json_pretty(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> json_string(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

const Json* json_pointer(const Json& doc, std::string_view pointer) {
  if (pointer.empty()) return &doc;
  if (pointer.front() != '/') return nullptr;
  const Json* cur = &doc;
  size_t pos = 1;
  while (true) {
    size_t end = pointer.find('/', pos);
    std::string_view raw = pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~') {
        if (i + 1 >= raw.size()) return nullptr;
        if (raw[i + 1] == '0') token += '~';
        else if (raw[i + 1] == '1') token += '/';
        else return nullptr;
        ++i;
      } else {
        token += raw[i];
      }
    }
    if (cur->is_object()) {
      auto it = cur->find(token);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      size_t idx = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        if (idx > (cur->size() + 1)) return nullptr;
        idx = idx * 10 + static_cast<size_t>(c - '0');
      }
      if (idx >= cur->size()) return nullptr;
      cur = &(*cur)[idx];
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return cur;
}

}  // namespace tuq

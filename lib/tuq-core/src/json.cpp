#include "tuq/json.hpp"

#include <new>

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

}  // namespace

std::optional<Json> json_parse(std::string_view text, int max_depth) {
  if (!depth_within_limit(text, max_depth)) return std::nullopt;
  Json out = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) return std::nullopt;
  return out;
}

bool json_parse_array_elements(std::string_view text, const std::function<void(Json&&)>& on_element,
                               int max_depth) {
  if (!depth_within_limit(text, max_depth)) return false;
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

std::string json_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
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

#include "tuq/json.hpp"

#include "tuq/json_sax.hpp"
#include "tuq/text.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

namespace tuq {

namespace {

// Builds the document as the library's own parser does, except for objects: that parser
// looks every key up from the start of its object, which costs the square of the object's
// size. Here a key is compared against the object's keys only while the object is small;
// beyond that an index finds a repeated key (which keeps its first place, with the last value).
// With `on_element`, the top-level value must be an array, and each element goes there as
// soon as it is complete instead of into the array.
class DomBuilder {
 public:
  explicit DomBuilder(const std::function<void(Json&&)>* on_element = nullptr) : on_element_(on_element) {}

  Json root;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(int64_t v) { return put(v); }
  bool number_unsigned(uint64_t v) { return put(v); }
  bool number_float(double v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  // What was built so far, let go without asking for memory.
  void release() noexcept {
    stack_.clear();
    json_release(root);
    json_release(element_);
  }

 private:
  static constexpr size_t scan_limit = 16;

  struct Open {
    Json* value;  // null: the top-level array whose elements are handed over
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;  // key -> place, once large
  };

  // Where the next value goes; children are only added to the innermost open container, so
  // the pointers on the stack stay valid.
  Json* slot() {
    if (stack_.empty()) return &root;
    Open& top = stack_.back();
    if (!top.value) return &element_;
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
    make_room(map);
    json_append_new(*top.value, std::move(key_), nullptr);
    return &map.back().second;
  }
  // Room for one more member. A list of pairs with a constant key grows by copying every
  // member; were memory to run out during that copy, the copies would be destroyed by the
  // library's destructor, which asks for memory in turn and so would end the process. Here the
  // values are moved instead, and let go without memory if a key cannot be copied.
  static void make_room(Json::object_t::Container& map) {
    if (map.size() < map.capacity()) return;
    Json::object_t::Container grown;
    grown.reserve(std::max<size_t>(4, map.capacity() * 2));
    try {
      for (auto& member : map) grown.emplace_back(member.first, std::move(member.second));
    } catch (const std::bad_alloc&) {
      for (auto& member : grown) json_release(member.second);
      throw;
    }
    map.swap(grown);
  }

  bool put(Json v) {
    if (on_element_ && stack_.empty()) return false;  // not an array
    *slot() = std::move(v);
    return finished();
  }
  bool open(Json v) {
    if (on_element_ && stack_.empty()) {
      if (!v.is_array()) return false;
      stack_.push_back({nullptr, nullptr});
      return true;
    }
    Json* at = slot();
    *at = std::move(v);
    stack_.push_back({at, nullptr});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return finished();
  }
  // A value is complete; an element of the handed-over array leaves at once.
  bool finished() {
    if (on_element_ && stack_.size() == 1) {
      (*on_element_)(std::move(element_));
      json_release(element_);  // what the callback left of it goes without asking for memory
      element_ = Json();
    }
    return true;
  }

  const std::function<void(Json&&)>* on_element_;
  Json element_;
  std::vector<Open> stack_;
  std::string key_;
};

}  // namespace

std::optional<Json> json_parse(std::string_view text, int max_depth) {
  DomBuilder builder;
  try {
    if (!json_sax_read(text, builder, {.max_depth = max_depth})) {
      builder.release();
      return std::nullopt;
    }
  } catch (const std::bad_alloc&) {
    builder.release();
    throw;
  }
  return std::move(builder.root);
}

bool json_parse_array_elements(std::string_view text, const std::function<void(Json&&)>& on_element,
                               int max_depth) {
  DomBuilder builder(&on_element);
  try {
    if (!json_sax_read(text, builder, {.max_depth = max_depth})) {
      builder.release();
      return false;
    }
  } catch (const std::bad_alloc&) {
    builder.release();
    throw;
  }
  return true;
}

void json_release(Json& value) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    for (Json& item : items) json_release(item);
    items.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    for (auto& member : members) json_release(member.second);
    members.clear();
  }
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

// JSON forms of the persisted records: the strict reader and the two writers.
#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <span>

#include "state.hpp"
#include "tuq/json_sax.hpp"
#include "tuq/text.hpp"

namespace tuq {

namespace {

// ---- a small document tree that, unlike Json, keeps duplicate keys, so a repeated field
// can be told apart from a repeated unknown key ----

struct Member;

// Only the member that matches `kind` means anything; the others keep their defaults. `s` serves
// two kinds: the characters of a String, and the finished JSON text of a Raw, so code that reads
// `s` must look at `kind` first.
struct Node {
  // Raw: a value kept as its compact text (a server's configuration), not as a tree.
  enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object, Raw };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<Member> members;
};

// Not a std::pair: a pair needs a complete Node, which a member of Node cannot see.
struct Member {
  Member(std::string key, Node value) : first(std::move(key)), second(std::move(value)) {}
  std::string first;
  Node second;
};

// Writes the value being read as compact text, as json_compact would write its tree: a
// repeated key, which the tree keeps once (first position, last value), or an object too
// large to check cheaply, marks the text for a pass through the tree at the end.
class CompactWriter {
 public:
  void begin() {
    out_.clear();
    frames_.clear();
    via_tree_ = false;
  }
  // True only inside an object or array. A scalar opens no frame, so after a value that is a lone
  // scalar this is still false, and TreeBuilder takes that to mean that the value is complete.
  bool open() const { return !frames_.empty(); }

  // The text goes in as it stands, so it must already be valid compact JSON: a literal, a
  // formatted number, or the text of a Raw node.
  void scalar_text(std::string_view text) {
    before_value();
    out_ += text;
  }
  void string(std::string_view v) {
    before_value();
    json_append_string(out_, v);
  }
  void integer(int64_t v) {
    // The longest int64_t, -9223372036854775808, and the largest uint64_t both take 20 characters,
    // so 24 are enough and to_chars cannot fail; that is why `ec` is dropped here and in
    // unsigned_integer.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    scalar_text(std::string_view(buf, static_cast<size_t>(end - buf)));
  }
  void unsigned_integer(uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    scalar_text(std::string_view(buf, static_cast<size_t>(end - buf)));
  }
  // Goes through json_compact so that a floating-point number gets the same spelling here as when
  // a whole tree is written.
  void floating(double v) { scalar_text(json_compact(Json(v))); }
  // The comma before a nested container belongs to its parent, so before_value has to run before
  // the new frame is pushed.
  void start(bool object) {
    before_value();
    out_ += object ? '{' : '[';
    frames_.push_back({object, true, {}});
  }
  // Commas in an object are written here and not in before_value, since each member starts with
  // its key. The key is compared in its escaped, quoted form, which is the same for two equal keys
  // because both went through json_append_string.
  void key(std::string_view k) {
    Frame& f = frames_.back();
    if (!f.first) out_ += ',';
    f.first = false;
    const size_t from = out_.size();
    json_append_string(out_, k);
    // This view into out_ holds only until the next append, which may move the buffer. The frame
    // therefore remembers offset and length instead of a view.
    const std::string_view written = std::string_view(out_).substr(from);
    // The search below is linear, so it is bounded: the 33rd key of one object stops the checking
    // and sends the text through the tree. Once via_tree_ is set no further keys are compared, as
    // the outcome is settled.
    if (f.keys.size() >= max_checked_keys) {
      via_tree_ = true;
    } else if (!via_tree_) {
      for (const auto& [at, len] : f.keys) {
        if (std::string_view(out_).substr(at, len) == written) via_tree_ = true;
      }
      f.keys.emplace_back(from, written.size());
    }
    out_ += ':';
  }
  void end() {
    out_ += frames_.back().object ? '}' : ']';
    frames_.pop_back();
  }
  // The finished text.
  std::string take() {
    // Parsing merges the repeats: {"a":1,"b":2,"a":3} comes back as {"a":3,"b":2}. If the text
    // does not parse, it is returned as it was written.
    if (via_tree_) {
      if (auto tree = json_parse(out_)) return json_compact(*tree);
    }
    // Leaves out_ moved from, so begin() has to run before the writer is used for another value.
    return std::move(out_);
  }

 private:
  static constexpr size_t max_checked_keys = 32;
  // One per open container. `first` says that no comma is due yet; `keys` stays empty for an
  // array.
  struct Frame {
    bool object;
    bool first;
    std::vector<std::pair<size_t, size_t>> keys;  // where each key's text is in out_
  };
  // Writes a comma only between array items. A value in an object follows its key and colon, and a
  // value outside any container has nothing before it.
  void before_value() {
    if (frames_.empty() || frames_.back().object) return;
    if (!frames_.back().first) out_ += ',';
    frames_.back().first = false;
  }

  std::string out_;
  std::vector<Frame> frames_;
  bool via_tree_ = false;
};

// Receives the parser's events and builds `root` from them. An event goes either to the tree,
// through add() and stack_, or to raw_ while a value is being kept as text. The handlers return
// true throughout: a wrong type or a repeated key is left for Reader to judge, which can name the
// place.
class TreeBuilder {
 public:
  using string_t = std::string;

  // With `raw_key`, the member of that name in each object of the top-level array is kept as
  // its compact text (Kind::Raw) instead of a tree.
  explicit TreeBuilder(std::string_view raw_key = {}) : raw_key_(raw_key) {}

  Node root;

  bool null() {
    // A new Node is already Null, so outside a captured value adding it is all there is to do.
    if (raw_scalar("null")) return true;
    add();
    return true;
  }
  bool boolean(bool v) {
    if (raw_scalar(v ? "true" : "false")) return true;
    Node* n = add();
    n->kind = Node::Kind::Bool;
    n->b = v;
    return true;
  }
  bool number_integer(int64_t v) {
    // The comma operator runs the three steps in order and returns the last one's result, which is
    // true. The writer has to be started before the number goes in, and finished only if no
    // container is open around it.
    if (capturing()) return begin_raw_scalar(), raw_.integer(v), end_raw_scalar();
    Node* n = add();
    n->kind = Node::Kind::Int;
    n->i = v;
    return true;
  }
  bool number_unsigned(uint64_t v) {
    if (capturing()) return begin_raw_scalar(), raw_.unsigned_integer(v), end_raw_scalar();
    Node* n = add();
    n->kind = Node::Kind::Uint;
    n->u = v;
    return true;
  }
  bool number_float(double v, const string_t&) {
    if (capturing()) return begin_raw_scalar(), raw_.floating(v), end_raw_scalar();
    Node* n = add();
    n->kind = Node::Kind::Float;
    n->f = v;
    return true;
  }
  bool string(string_t& v) {
    if (capturing()) return begin_raw_scalar(), raw_.string(v), end_raw_scalar();
    Node* n = add();
    n->kind = Node::Kind::String;
    n->s = std::move(v);
    return true;
  }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(string_t& k) {
    // Only an open raw container takes the key. The raw member's own name arrives while raw_ is
    // closed, so it lands in key_, where capturing() compares it and add() later uses it as the
    // member's name.
    if (raw_.open()) {
      raw_.key(k);
      return true;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }

 private:
  // Children are only ever added to the innermost open container, so the pointers on the
  // stack stay valid while their parents' vectors do not grow.
  Node* add() {
    // Decides where the next value goes: the document itself, the next array item, or a member
    // named by the key read last. key_ is moved out, so each member needs a key event before its
    // value, which is the order the parser delivers.
    if (stack_.empty()) return &root;
    Node* top = stack_.back();
    if (top->kind == Node::Kind::Array) return &top->items.emplace_back();
    return &top->members.emplace_back(std::move(key_), Node()).second;
  }
  // Inside a value kept as text, or at the start of one.
  bool capturing() const {
    if (raw_.open()) return true;
    // Two open containers, an array holding an object, mean that the value belongs directly to a
    // record. In [{"id":"x","config":{"a":1}}] this holds when the object after "config" starts,
    // but not for a "config" deeper inside another member, where the stack has three entries or
    // more.
    return !raw_key_.empty() && stack_.size() == 2 && stack_[0]->kind == Node::Kind::Array &&
           stack_[1]->kind == Node::Kind::Object && key_ == raw_key_;
  }
  bool raw_scalar(std::string_view text) {
    if (!capturing()) return false;
    begin_raw_scalar();
    raw_.scalar_text(text);
    return end_raw_scalar();
  }
  void begin_raw_scalar() {
    // A scalar within a captured container continues the text; one that is itself the whole value,
    // as in "config":5, starts a new text.
    if (!raw_.open()) raw_.begin();
  }
  bool end_raw_scalar() {
    // No open container after a scalar means that the scalar was the whole value, so the node is
    // made at once. Otherwise close() makes it when the outermost bracket ends.
    if (!raw_.open()) finish_raw();
    return true;
  }
  // stack_ is not touched during capture, so its top is still the record and key_ still holds the
  // raw key; add() therefore puts the text in as that record's member.
  void finish_raw() {
    Node* n = add();
    n->kind = Node::Kind::Raw;
    n->s = raw_.take();
  }
  // A captured container is recorded only in raw_ and not pushed on stack_; close() makes the same
  // distinction, so the two stay balanced.
  bool open(Node::Kind kind) {
    if (capturing()) {
      if (!raw_.open()) raw_.begin();
      raw_.start(kind == Node::Kind::Object);
      return true;
    }
    Node* n = add();
    n->kind = kind;
    stack_.push_back(n);
    return true;
  }
  bool close() {
    if (raw_.open()) {
      raw_.end();
      if (!raw_.open()) finish_raw();
      return true;
    }
    stack_.pop_back();
    return true;
  }

  std::string_view raw_key_;
  CompactWriter raw_;
  std::vector<Node*> stack_;
  std::string key_;
};

// Returns the tree, or none with the reason in `error`, which is left alone on success. The nodes
// own their strings, so the tree may outlive `text`.
std::optional<Node> parse_tree(std::string_view text, std::string& error, std::string_view raw_key = {}) {
  TreeBuilder builder(raw_key);
  const JsonSaxResult read = json_sax_read(text, builder, {.refuse_bom = true});
  switch (read.fault) {
    case JsonFault::None:
      return std::move(builder.root);
    case JsonFault::ByteOrderMark:
      error = "byte-order mark at the start";
      break;
    case JsonFault::TooDeep:
      error = "nested too deeply";
      break;
    case JsonFault::Invalid:
      // Position 0 says nothing useful about the place, so the message then goes without one.
      error = read.position ? "not valid JSON near byte " + std::to_string(read.position) : "not valid JSON";
      break;
    case JsonFault::Refused:
      error = "not JSON";
      break;
  }
  return std::nullopt;
}

// Lets a value that is already a Json pass through the same Reader checks as file text. Json holds
// each key once, so the duplicate check in Reader::record cannot fire for a tree made here.
Node tree_from_json(const Json& v) {
  Node n;
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
    case Json::value_t::boolean:
      n.kind = Node::Kind::Bool;
      n.b = v.get<bool>();
      break;
    case Json::value_t::number_integer:
      n.kind = Node::Kind::Int;
      n.i = v.get<int64_t>();
      break;
    case Json::value_t::number_unsigned:
      n.kind = Node::Kind::Uint;
      n.u = v.get<uint64_t>();
      break;
    case Json::value_t::number_float:
      n.kind = Node::Kind::Float;
      n.f = v.get<double>();
      break;
    case Json::value_t::string:
      n.kind = Node::Kind::String;
      n.s = v.get_ref<const std::string&>();
      break;
    case Json::value_t::array:
      n.kind = Node::Kind::Array;
      n.items.reserve(v.size());
      for (const auto& item : v) n.items.push_back(tree_from_json(item));
      break;
    case Json::value_t::object:
      n.kind = Node::Kind::Object;
      n.members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        n.members.emplace_back(it.key(), tree_from_json(it.value()));
      }
      break;
    case Json::value_t::binary:
      n.kind = Node::Kind::Float;  // no JSON counterpart; fails every typed read
      break;
  }
  return n;
}

// Replays the tree as the events the writer would get from a parser, so a repeated key kept in
// `members` is caught by CompactWriter::key and merged in take().
void write_compact(const Node& n, CompactWriter& out) {
  switch (n.kind) {
    case Node::Kind::Null:
      return out.scalar_text("null");
    case Node::Kind::Bool:
      return out.scalar_text(n.b ? "true" : "false");
    case Node::Kind::Int:
      return out.integer(n.i);
    case Node::Kind::Uint:
      return out.unsigned_integer(n.u);
    case Node::Kind::Float:
      return out.floating(n.f);
    case Node::Kind::String:
      return out.string(n.s);
    case Node::Kind::Raw:
      // The text is already compact JSON; writing it as a string would quote and escape it.
      return out.scalar_text(n.s);
    case Node::Kind::Array:
      out.start(false);
      for (const auto& item : n.items) write_compact(item, out);
      return out.end();
    case Node::Kind::Object:
      out.start(true);
      for (const auto& [k, v] : n.members) {
        out.key(k);
        write_compact(v, out);
      }
      return out.end();
  }
}

// A value read as a tree (a server record in its array form), as json_compact writes it.
std::string compact_text(const Node& n) {
  CompactWriter out;
  out.begin();
  write_compact(n, out);
  return out.take();
}

// Type names for error messages. Int and Uint share one name, as the difference is only how the
// number was held and not something visible in the file.
const char* kind_name(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return "boolean";
    case Node::Kind::Int:
    case Node::Kind::Uint:
      return "integer";
    case Node::Kind::Float:
      return "floating point";
    case Node::Kind::String:
      return "string";
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
    case Node::Kind::Raw:
      break;
  }
  return "value";
}

// ---- the typed reader ----

struct Field {
  // One row of a record's table. `read` stores into the target object through references it
  // captured, so a table must not outlive the call that built it. `required` counts only for the
  // object form of a record.
  std::string_view key;
  bool required;
  std::function<bool(const Node&)> read;
};

// The index is the numeric value of the Mode: Reader::mode casts it one way and mode_text the
// other. The order here must follow the enumeration, or saved modes change meaning.
constexpr std::array<std::string_view, 2> mode_names = {"proxy", "tun"};

// Turns a Node tree into records. Each method returns false after fail() has stored the message,
// and callers stop at once, so error() tells of the first problem met. path_ holds the way down to
// the value being read. Targets may be half filled after a failure and must then be thrown away.
class Reader {
 public:
  // `box` may be null and is used only by credential(), so readers of settings or servers pass
  // none.
  explicit Reader(const SecretBox* box) : box_(box) {}

  const std::string& error() const { return error_; }

  // Messages never quote a string value: one might be a credential.
  bool fail(std::string message) {
    // The place is built from path_ as it stands now, so this must run before the callers pop
    // their entries. Indexes attach without a dot: the entries "subscription", "notice" and "[0]"
    // give "subscription.notice[0]".
    if (!path_.empty()) {
      message += " at ";
      for (size_t i = 0; i < path_.size(); ++i) {
        if (i && path_[i].front() != '[') message += '.';
        message += path_[i];
      }
    }
    error_ = std::move(message);
    return false;
  }

  // Reads a record from an object, matched by key, or from an array, matched by position. The
  // order of `fields` is therefore part of the format: a new field belongs at the end, or existing
  // arrays are read into the wrong members. `short_array_ok` goes with tables that have no
  // required field, since the array form does not look at `required`.
  bool record(const Node& n, std::string_view name, bool short_array_ok,
              std::span<const Field> fields) {
    if (n.kind == Node::Kind::Object) {
      // One bit per table row, which limits a table to 32 fields; SubMeta, the longest, has 15.
      uint32_t seen = 0;
      for (const auto& [key, value] : n.members) {
        size_t idx = 0;
        while (idx < fields.size() && fields[idx].key != key) ++idx;
        // Unknown keys are passed over, even repeated ones, so a file with additional members
        // still loads.
        if (idx == fields.size()) continue;
        if (seen & (1u << idx)) return fail("duplicate field `" + key + "` in " + std::string(name));
        seen |= 1u << idx;
        if (!field(fields[idx], value)) return false;
      }
      // An optional field that is absent is not touched, so it keeps what the caller's object
      // held, normally its default.
      for (size_t idx = 0; idx < fields.size(); ++idx) {
        if (fields[idx].required && !(seen & (1u << idx))) {
          return fail("missing field `" + std::string(fields[idx].key) + "` in " + std::string(name));
        }
      }
      return true;
    }
    if (n.kind == Node::Kind::Array) {
      size_t count = n.items.size();
      // A longer array is refused in any case. A shorter one, where allowed, fills the leading
      // fields: ["en"] read as Settings sets `lang` and leaves the other eight at their defaults.
      if (count > fields.size() || (count < fields.size() && !short_array_ok)) {
        return fail("invalid length " + std::to_string(count) + ", expected " + std::string(name) +
                    " with " + std::to_string(fields.size()) + " elements");
      }
      for (size_t idx = 0; idx < count; ++idx) {
        if (!field(fields[idx], n.items[idx])) return false;
      }
      return true;
    }
    return fail(std::string("invalid type: ") + kind_name(n) + ", expected " + std::string(name));
  }

  bool text(const Node& n, std::string& out) {
    if (n.kind != Node::Kind::String) return type_error(n, "a string");
    out = n.s;
    return true;
  }

  // Null clears the value, while an absent key never gets here and leaves it unchanged.
  bool opt_text(const Node& n, std::optional<std::string>& out) {
    if (n.kind == Node::Kind::Null) {
      out.reset();
      return true;
    }
    std::string s;
    if (!text(n, s)) return false;
    out = std::move(s);
    return true;
  }

  // Only a value that is neither string nor null fails the read. Whatever reveal_credential
  // returns is stored, so a credential it gives nothing for becomes absent while the rest of the
  // state still loads.
  bool credential(const Node& n, std::optional<std::string>& out) {
    std::optional<std::string> stored;
    if (!opt_text(n, stored)) return false;
    out = stored ? reveal_credential(*stored, box_) : std::nullopt;
    return true;
  }

  bool boolean(const Node& n, bool& out) {
    if (n.kind != Node::Kind::Bool) return type_error(n, "a boolean");
    out = n.b;
    return true;
  }

  // Takes both integer kinds, because a non-negative number may be held as Int, for instance in a
  // Json built from a signed int. A float is a type error even when its value is whole, so 8080.0
  // is no port.
  bool unsigned_int(const Node& n, uint64_t max, const char* type, uint64_t& out) {
    if (n.kind == Node::Kind::Uint) {
      if (n.u > max) return fail("invalid value: integer " + std::to_string(n.u) + ", expected " + type);
      out = n.u;
      return true;
    }
    if (n.kind == Node::Kind::Int) {
      // The sign is tested first: cast to uint64_t, -1 would become the largest value and pass
      // when `max` is the uint64_t maximum.
      if (n.i < 0 || static_cast<uint64_t>(n.i) > max) {
        return fail("invalid value: integer " + std::to_string(n.i) + ", expected " + type);
      }
      out = static_cast<uint64_t>(n.i);
      return true;
    }
    return type_error(n, type);
  }

  bool u16(const Node& n, uint16_t& out) {
    uint64_t v = 0;
    // The range check comes before the narrowing cast: 70000 exceeds 65535 and is refused, where
    // the cast alone would turn it into 4464.
    if (!unsigned_int(n, std::numeric_limits<uint16_t>::max(), "u16", v)) return false;
    out = static_cast<uint16_t>(v);
    return true;
  }

  bool u64(const Node& n, uint64_t& out) {
    return unsigned_int(n, std::numeric_limits<uint64_t>::max(), "u64", out);
  }

  bool opt_u32(const Node& n, std::optional<uint32_t>& out) {
    if (n.kind == Node::Kind::Null) {
      out.reset();
      return true;
    }
    uint64_t v = 0;
    if (!unsigned_int(n, std::numeric_limits<uint32_t>::max(), "u32", v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }

  bool i32(const Node& n, int32_t& out) {
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    if (n.kind == Node::Kind::Int) {
      if (n.i < lo || n.i > hi) return fail("invalid value: integer " + std::to_string(n.i) + ", expected i32");
      out = static_cast<int32_t>(n.i);
      return true;
    }
    if (n.kind == Node::Kind::Uint) {
      // Compared as unsigned, since a value above the int64_t maximum would turn negative if cast
      // the other way.
      if (n.u > static_cast<uint64_t>(hi)) {
        return fail("invalid value: integer " + std::to_string(n.u) + ", expected i32");
      }
      out = static_cast<int32_t>(n.u);
      return true;
    }
    return type_error(n, "i32");
  }

  bool text_list(const Node& n, std::vector<std::string>& out) {
    if (n.kind != Node::Kind::Array) return type_error(n, "a sequence");
    // Collected aside and moved over at the end, so `out` keeps its old content if any item is not
    // a string.
    std::vector<std::string> list;
    list.reserve(n.items.size());
    for (size_t i = 0; i < n.items.size(); ++i) {
      std::string s;
      path_.push_back("[" + std::to_string(i) + "]");
      bool ok = text(n.items[i], s);
      path_.pop_back();
      if (!ok) return false;
      list.push_back(std::move(s));
    }
    out = std::move(list);
    return true;
  }

  // An enumeration: its text, or an object whose one key is that text with the value null.
  bool enumeration(const Node& n, std::string_view name, const std::string*& variant) {
    // `variant` points into the node, either its string or its only key, so it is valid only as
    // long as the tree. Both "tun" and {"tun":null} give "tun".
    if (n.kind == Node::Kind::String) {
      variant = &n.s;
      return true;
    }
    if (n.kind == Node::Kind::Object && n.members.size() == 1) {
      if (n.members[0].second.kind != Node::Kind::Null) {
        return fail("invalid type: " + std::string(kind_name(n.members[0].second)) +
                    ", expected unit variant of " + std::string(name));
      }
      variant = &n.members[0].first;
      return true;
    }
    return type_error(n, std::string(name).c_str());
  }

  bool mode(const Node& n, Mode& out) {
    const std::string* variant = nullptr;
    if (!enumeration(n, "enum Mode", variant)) return false;
    for (size_t i = 0; i < mode_names.size(); ++i) {
      if (mode_names[i] == *variant) {
        out = static_cast<Mode>(i);
        return true;
      }
    }
    // The text found is left out on purpose, in keeping with the rule at fail().
    return fail("unknown variant of enum Mode");
  }

  bool group(const Node& n, ServerGroup& out) {
    const std::string* variant = nullptr;
    if (!enumeration(n, "enum ServerGroup", variant)) return false;
    auto g = server_group_from_text(*variant);
    if (!g) return fail("unknown variant of enum ServerGroup");
    out = *g;
    return true;
  }

  // Only the object form is taken, and one value that is no i32 fails the whole map. The message
  // names the map but not the id.
  bool pings(const Node& n, PingMap& out) {
    if (n.kind != Node::Kind::Object) return type_error(n, "a map");
    PingMap map;
    for (const auto& [id, value] : n.members) {
      int32_t ms = 0;
      if (!i32(value, ms)) return false;
      map.insert_or_assign(id, ms);  // a repeated id keeps its last value
    }
    out = std::move(map);
    return true;
  }

  // ---- records ----

  bool settings(const Node& n, Settings& s) {
    const Field fields[] = {
        {"lang", false, [&](const Node& v) { return text(v, s.lang); }},
        {"theme", false, [&](const Node& v) { return text(v, s.theme); }},
        {"mode", false, [&](const Node& v) { return mode(v, s.mode); }},
        {"kill_switch", false, [&](const Node& v) { return boolean(v, s.kill_switch); }},
        {"auto_connect", false, [&](const Node& v) { return boolean(v, s.auto_connect); }},
        {"close_to_tray", false, [&](const Node& v) { return boolean(v, s.close_to_tray); }},
        {"notifications", false, [&](const Node& v) { return boolean(v, s.notifications); }},
        {"split_apps", false, [&](const Node& v) { return text_list(v, s.split_apps); }},
        {"mixed_port", false, [&](const Node& v) { return u16(v, s.mixed_port); }},
    };
    return record(n, "struct Settings", true, fields);
  }

  // With all four fields required, the array form must have exactly four elements as well.
  bool userinfo(const Node& n, UserInfo& u) {
    const Field fields[] = {
        {"upload", true, [&](const Node& v) { return u64(v, u.upload); }},
        {"download", true, [&](const Node& v) { return u64(v, u.download); }},
        {"total", true, [&](const Node& v) { return u64(v, u.total); }},
        {"expire", true, [&](const Node& v) { return u64(v, u.expire); }},
    };
    return record(n, "struct UserInfo", false, fields);
  }

  bool meta(const Node& n, SubMeta& m) {
    // Makes the reader for one optional text member. `out` refers to a member of `m`, not to
    // anything local to this lambda, so the reference is still good when record() calls the
    // result.
    auto opt = [&](std::optional<std::string>& out) {
      return [this, &out](const Node& v) { return opt_text(v, out); };
    };
    const Field fields[] = {
        {"title", false, opt(m.title)},
        {"userinfo", false,
         [&](const Node& v) {
           if (v.kind == Node::Kind::Null) {
             m.userinfo.reset();
             return true;
           }
           // Read into a local first, so a record that fails halfway is never stored as if it were
           // present.
           UserInfo u;
           if (!userinfo(v, u)) return false;
           m.userinfo = u;
           return true;
         }},
        {"update_interval_h", false, [&](const Node& v) { return opt_u32(v, m.update_interval_h); }},
        {"announce", false, opt(m.announce)},
        {"support_url", false, opt(m.support_url)},
        {"web_page_url", false, opt(m.web_page_url)},
        {"fallback_url", false, opt(m.fallback_url)},
        {"ping_type", false, opt(m.ping_type)},
        {"info_text", false, opt(m.info_text)},
        {"info_color", false, opt(m.info_color)},
        {"info_button_text", false, opt(m.info_button_text)},
        {"info_button_link", false, opt(m.info_button_link)},
        {"expire_notice", true, [&](const Node& v) { return boolean(v, m.expire_notice); }},
        {"expire_button_link", false, opt(m.expire_button_link)},
        {"device_limit_reached", true, [&](const Node& v) { return boolean(v, m.device_limit_reached); }},
    };
    return record(n, "struct SubMeta", false, fields);
  }

  // No field is required, so {} and [] are both a Subscription with default values.
  bool subscription(const Node& n, Subscription& s) {
    const Field fields[] = {
        {"url", false, [&](const Node& v) { return text(v, s.url); }},
        {"meta", false, [&](const Node& v) { return meta(v, s.meta); }},
        {"updated_at", false, [&](const Node& v) { return u64(v, s.updated_at); }},
        {"notice", false, [&](const Node& v) { return text_list(v, s.notice); }},
        {"last_error", false, [&](const Node& v) { return opt_text(v, s.last_error); }},
    };
    return record(n, "struct Subscription", true, fields);
  }

  // The three credentials go through credential(), as they are stored in protected form; the
  // expiry time is a plain number.
  bool auth(const Node& n, Auth& a) {
    const Field fields[] = {
        {"access", false, [&](const Node& v) { return credential(v, a.access); }},
        {"refresh", false, [&](const Node& v) { return credential(v, a.refresh); }},
        {"access_exp_ms", false, [&](const Node& v) { return u64(v, a.access_exp_ms); }},
        {"device_key", false, [&](const Node& v) { return credential(v, a.device_key); }},
    };
    return record(n, "struct Auth", true, fields);
  }

  // Every member is optional, so {} yields a default Persist and a member added later does not
  // make older files unreadable. A member of the wrong type still fails the whole read.
  bool persist(const Node& n, Persist& p) {
    const Field fields[] = {
        {"settings", false, [&](const Node& v) { return settings(v, p.settings); }},
        {"subscription", false,
         [&](const Node& v) {
           if (v.kind == Node::Kind::Null) {
             p.subscription.reset();
             return true;
           }
           Subscription s;
           if (!subscription(v, s)) return false;
           p.subscription = std::move(s);
           return true;
         }},
        {"selected", false, [&](const Node& v) { return opt_text(v, p.selected); }},
        {"hwid", false, [&](const Node& v) { return opt_text(v, p.hwid); }},
        {"auth", false, [&](const Node& v) { return auth(v, p.auth); }},
        {"pings", false, [&](const Node& v) { return pings(v, p.pings); }},
    };
    return record(n, "struct Persist", true, fields);
  }

  // All eight members must be there, and an array record needs all eight elements. `config` may be
  // any JSON value; its content is not checked here.
  bool server(const Node& n, Server& s) {
    const Field fields[] = {
        {"id", true, [&](const Node& v) { return text(v, s.id); }},
        {"name", true, [&](const Node& v) { return text(v, s.name); }},
        {"flag", true, [&](const Node& v) { return text(v, s.flag); }},
        {"description", true, [&](const Node& v) { return text(v, s.description); }},
        {"group", true, [&](const Node& v) { return group(v, s.group); }},
        {"protocol", true, [&](const Node& v) { return text(v, s.protocol); }},
        {"balancer", true, [&](const Node& v) { return boolean(v, s.balancer); }},
        {"config", true,
         [&](const Node& v) {
           // servers_from_text keeps a record's configuration as text while reading it; a
           // repeated key, kept once, keeps its first position with the last value.
           s.config = ServerConfig::from_compact(v.kind == Node::Kind::Raw ? v.s : compact_text(v));
           return true;
         }},
    };
    return record(n, "struct Server", false, fields);
  }

  // One bad record fails the whole list, and the message carries its index, as in "[3].group".
  // Unlike text_list, this clears `out` at the start, so the old content is gone even on failure.
  bool server_list(const Node& n, std::vector<Server>& out) {
    if (n.kind != Node::Kind::Array) return type_error(n, "a sequence");
    out.clear();
    out.reserve(n.items.size());
    for (size_t i = 0; i < n.items.size(); ++i) {
      Server s;
      path_.push_back("[" + std::to_string(i) + "]");
      bool ok = server(n.items[i], s);
      path_.pop_back();
      if (!ok) return false;
      out.push_back(std::move(s));
    }
    return true;
  }

 private:
  // The key is on path_ while the value is read, so that messages name the field. Popping it
  // afterwards does no harm, as fail() has already built its text.
  bool field(const Field& f, const Node& value) {
    path_.emplace_back(f.key);
    bool ok = f.read(value);
    path_.pop_back();
    return ok;
  }

  bool type_error(const Node& n, const char* expected) {
    return fail(std::string("invalid type: ") + kind_name(n) + ", expected " + expected);
  }

  const SecretBox* box_;
  std::vector<std::string> path_;
  std::string error_;
};

// ---- writers ----

Json opt_value(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json text_list_value(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

Json userinfo_value(const UserInfo& u) {
  Json o = Json::object();
  o["upload"] = u.upload;
  o["download"] = u.download;
  o["total"] = u.total;
  o["expire"] = u.expire;
  return o;
}

// The two booleans must be written every time: Reader::meta requires them, and a file without them
// would not load. The others are written as null when absent, which reads back as absent.
Json meta_value(const SubMeta& m) {
  Json o = Json::object();
  o["title"] = opt_value(m.title);
  o["userinfo"] = m.userinfo ? userinfo_value(*m.userinfo) : Json(nullptr);
  o["update_interval_h"] = m.update_interval_h ? Json(*m.update_interval_h) : Json(nullptr);
  o["announce"] = opt_value(m.announce);
  o["support_url"] = opt_value(m.support_url);
  o["web_page_url"] = opt_value(m.web_page_url);
  o["fallback_url"] = opt_value(m.fallback_url);
  o["ping_type"] = opt_value(m.ping_type);
  o["info_text"] = opt_value(m.info_text);
  o["info_color"] = opt_value(m.info_color);
  o["info_button_text"] = opt_value(m.info_button_text);
  o["info_button_link"] = opt_value(m.info_button_link);
  o["expire_notice"] = m.expire_notice;
  o["expire_button_link"] = opt_value(m.expire_button_link);
  o["device_limit_reached"] = m.device_limit_reached;
  return o;
}

// Without a box the credential is written as null and never in readable form; the next load then
// finds none.
Json protected_value(const std::optional<std::string>& v, const SecretBox* box) {
  if (!v || !box) return nullptr;
  return box->protect(*v);
}

// ---- servers.json as the writer leaves it: a fast path ----
//
// The file is an array of objects, each with its configuration in compact form. The scanner
// below finds each configuration's extent and checks that the text is already what
// json_compact would write for it (no blanks, integers only, strings without escapes, no
// repeated keys), so it is kept as it stands; one that is not goes through json_parse and
// json_compact. The other members of all records are gathered into one small document that
// the tree reader reads. Anything else (another shape, an escaped key, invalid text) returns
// none and the whole file goes the general way, errors and all.

class ServersScanner {
 public:
  // One key list for each depth that value() can reach: it refuses a container before using an
  // index above json_max_depth - 2. The views taken from `text` need it to stay alive during
  // scan().
  explicit ServersScanner(std::string_view text) : t_(text), keys_(json_max_depth + 1) {}

  // Splits the text in two: heads_ gets the array without the configurations, configs_ one entry
  // per record. [{"id":"a","config":{"x":1}}] gives heads_ [{"id":"a"}] and the entry {"x":1}.
  // After parsing, the entries are put back by index. None means "read it the general way", not
  // that the file is bad. Position and buffers are not reset, so a scanner serves one call.
  std::optional<Node> scan() {
    ws();
    if (!eat('[')) return std::nullopt;
    heads_ += '[';
    ws();
    if (!eat(']')) {
      for (;;) {
        if (!record()) return std::nullopt;
        ws();
        if (eat(',')) {
          heads_ += ',';
          ws();
          continue;
        }
        if (eat(']')) break;
        return std::nullopt;
      }
    }
    heads_ += ']';
    ws();
    // Anything but blanks after the closing bracket is left to the general reader, which reports
    // it.
    if (p_ != t_.size()) return std::nullopt;
    std::string error;
    // The member values were only measured so far; this parse is what really checks them. Its
    // message is dropped, because the caller parses the full text again and reports positions that
    // fit it.
    auto tree = parse_tree(heads_, error);
    if (!tree || tree->kind != Node::Kind::Array || tree->items.size() != configs_.size()) return std::nullopt;
    for (size_t i = 0; i < configs_.size(); ++i) {
      // A record without a configuration stays without one, so Reader::server reports the missing
      // field just as on the general way.
      if (!configs_[i]) continue;
      Node raw;
      raw.kind = Node::Kind::Raw;
      raw.s = std::move(*configs_[i]);
      // The member is named and typed as TreeBuilder would do it, so Reader cannot tell which way
      // the tree was made.
      tree->items[i].members.emplace_back("config", std::move(raw));
    }
    return tree;
  }

 private:
  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void ws() {
    while (p_ < t_.size() && is_ws(t_[p_])) ++p_;
  }
  bool eat(char c) {
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // One record: an object whose keys have no escapes.
  bool record() {
    if (!eat('{')) return false;
    heads_ += '{';
    bool first_head = true;
    std::optional<std::string> config;
    ws();
    if (!eat('}')) {
      for (;;) {
        const size_t key_from = p_;
        bool plain = true;
        // Keys are compared as raw text. An escaped spelling of "config" would not match below and
        // would slip into heads_, so any escape in a key gives up the fast path.
        if (!string(plain) || !plain) return false;
        const std::string_view key = t_.substr(key_from, p_ - key_from);
        ws();
        if (!eat(':')) return false;
        ws();
        const size_t value_from = p_;
        bool compact = true;
        // Starts at 2 because the outer array and the record are already open around this value.
        if (!value(2, compact)) return false;
        const std::string_view value_text = t_.substr(value_from, p_ - value_from);
        if (key == "\"config\"") {
          if (config) return false;  // repeated: the general reader names it
          // value() looks at structure and control bytes but not at encoding, so UTF-8 is checked
          // here before the text is kept unparsed.
          if (compact && is_valid_utf8(value_text)) {
            config = std::string(value_text);
          } else {
            auto tree = json_parse(value_text);
            if (!tree) return false;
            config = json_compact(*tree);
          }
        } else {
          // Commas are rebuilt rather than copied, since the configuration is left out wherever it
          // stands: {"config":1,"id":"a"} must become {"id":"a"}.
          if (!first_head) heads_ += ',';
          first_head = false;
          heads_ += key;
          heads_ += ':';
          heads_ += value_text;
        }
        ws();
        if (eat(',')) {
          ws();
          continue;
        }
        if (eat('}')) break;
        return false;
      }
    }
    heads_ += '}';
    // Pushed even when empty, so that index i in configs_ stays record i of the array.
    configs_.push_back(std::move(config));
    return true;
  }

  // A string's extent; `plain` stays true when it has no escape and no control character.
  bool string(bool& plain) {
    if (!eat('"')) return false;
    for (;;) {
      if (p_ >= t_.size()) return false;
      const char c = t_[p_++];
      if (c == '"') return true;
      // The character after a backslash is skipped unseen, so \" does not end the string. Whether
      // the escape is valid is left to the parser that gets this text later.
      if (c == '\\') {
        plain = false;
        if (p_ >= t_.size()) return false;
        ++p_;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
    }
  }

  // A value's extent at nesting `depth`; `compact` stays true while it is in the form
  // json_compact writes.
  bool value(size_t depth, bool& compact) {
    if (p_ >= t_.size()) return false;
    const char c = t_[p_];
    if (c == '{' || c == '[') {
      // Bounds the recursion and keeps `depth` a valid index into keys_.
      if (depth + 1 >= static_cast<size_t>(json_max_depth)) return false;
      const bool object = c == '{';
      const char close = object ? '}' : ']';
      ++p_;
      if (space()) compact = false;
      if (eat(close)) return true;
      // Cleared for each container, as siblings at the same depth share the list. Nested values
      // use depth + 1 and so leave this one alone.
      std::vector<std::string_view>& keys = keys_[depth];
      keys.clear();
      for (;;) {
        if (object) {
          const size_t key_from = p_;
          bool plain = true;
          if (!string(plain)) return false;
          if (!plain) compact = false;
          if (compact) {
            const std::string_view key = t_.substr(key_from, p_ - key_from);
            // A repeated key has to be merged by the tree. As in CompactWriter, the 33rd key ends
            // the checking, because the search is linear.
            if (keys.size() >= 32 || std::find(keys.begin(), keys.end(), key) != keys.end()) compact = false;
            keys.push_back(key);
          }
          if (space()) compact = false;
          if (!eat(':')) return false;
          if (space()) compact = false;
        }
        // After a trailing comma, as in [1,], this meets the bracket, finds no number there and
        // fails, so the text is refused as it should be.
        if (!value(depth + 1, compact)) return false;
        if (space()) compact = false;
        if (eat(',')) {
          if (space()) compact = false;
          continue;
        }
        return eat(close);
      }
    }
    if (c == '"') {
      bool plain = true;
      if (!string(plain)) return false;
      if (!plain) compact = false;
      return true;
    }
    if (literal("true") || literal("false") || literal("null")) return true;
    return number(compact);
  }

  // Blanks skipped; true when there were any.
  bool space() {
    const size_t from = p_;
    ws();
    return p_ != from;
  }

  // Only the prefix is compared. For "truex" the x remains, and the caller then finds neither a
  // comma nor a closing bracket and fails.
  bool literal(std::string_view word) {
    if (t_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Integers of up to 18 digits (other than -0) are written back as they stand; any other
  // number is left to json_parse, which also judges it.
  bool number(bool& compact) {
    // Takes the whole run of characters a number could contain, without judging it: "1-2" passes
    // as an extent but is not compact, so a real parser gets to refuse it.
    const size_t from = p_;
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        ++p_;
      } else {
        break;
      }
    }
    std::string_view n = t_.substr(from, p_ - from);
    // No such character at all means that this is not a value of any kind.
    if (n.empty()) return false;
    std::string_view digits = n.starts_with('-') ? n.substr(1) : n;
    // Eighteen digits fit int64_t whatever they are, so no parser would change them. "-5" is kept
    // as it stands; "007", "1.0", "1e5" and "-0" are not.
    const bool integer = !digits.empty() && digits.size() <= 18 &&
                         digits.find_first_not_of("0123456789") == std::string_view::npos &&
                         (digits.size() == 1 || digits.front() != '0') && n != "-0";
    if (!integer) compact = false;
    return true;
  }

  std::string_view t_;
  size_t p_ = 0;
  std::string heads_;
  std::vector<std::optional<std::string>> configs_;
  // One list of keys per nesting level, kept from object to object (and never resized, as
  // the levels below hold references into it).
  std::vector<std::vector<std::string_view>> keys_;
};

}  // namespace

// `mode` must be one of the enumerators named in mode_names, as the index is not checked. The view
// refers to constant text and stays valid.
std::string_view mode_text(Mode mode) { return mode_names[static_cast<size_t>(mode)]; }

// The keys must match the table in Reader::settings. That reader ignores unknown keys and lets
// known ones be absent, so a misspelt key here would lose the setting without an error.
Json settings_to_value(const Settings& s) {
  Json o = Json::object();
  o["lang"] = s.lang;
  o["theme"] = s.theme;
  o["mode"] = mode_text(s.mode);
  o["kill_switch"] = s.kill_switch;
  o["auto_connect"] = s.auto_connect;
  o["close_to_tray"] = s.close_to_tray;
  o["notifications"] = s.notifications;
  o["split_apps"] = text_list_value(s.split_apps);
  o["mixed_port"] = s.mixed_port;
  return o;
}

// Starts from a default Settings, not from the current ones: a member missing in `value` gets its
// default. A caller that wants to change one setting has to send them all.
JsonRead<Settings> settings_from_value(const Json& value) {
  Node tree = tree_from_json(value);
  Reader reader(nullptr);
  Settings s;
  if (!reader.settings(tree, s)) return JsonReadError{reader.error()};
  return s;
}

Json subscription_to_value(const Subscription& s) {
  Json o = Json::object();
  o["url"] = s.url;
  o["meta"] = meta_value(s.meta);
  o["updated_at"] = s.updated_at;
  o["notice"] = text_list_value(s.notice);
  o["last_error"] = opt_value(s.last_error);
  return o;
}

// Made for Reader::persist to read back. With a null `box` the credentials are written as null,
// while access_exp_ms is still written.
std::string persist_to_text(const Persist& p, const SecretBox* box) {
  Json o = Json::object();
  o["settings"] = settings_to_value(p.settings);
  o["subscription"] = p.subscription ? subscription_to_value(*p.subscription) : Json(nullptr);
  o["selected"] = opt_value(p.selected);
  o["hwid"] = opt_value(p.hwid);
  Json auth = Json::object();
  auth["access"] = protected_value(p.auth.access, box);
  auth["refresh"] = protected_value(p.auth.refresh, box);
  auth["access_exp_ms"] = p.auth.access_exp_ms;
  auth["device_key"] = protected_value(p.auth.device_key, box);
  o["auth"] = std::move(auth);
  Json pings = Json::object();
  // Room for all entries at once, so the object does not grow step by step while a long list of
  // pings is added.
  pings.get_ref<Json::object_t&>().reserve(p.pings.size());
  for (const auto& [id, ms] : p.pings) json_append_new(pings, id, ms);  // the map's keys are unique
  o["pings"] = std::move(pings);
  return json_pretty(o, 2);
}

// Any error gives up the whole text, and load_app_state then moves the file aside and starts with
// defaults. A stricter check in Reader therefore costs a user the entire saved state, not just one
// field.
JsonRead<Persist> persist_from_text(std::string_view text, const SecretBox* box) {
  std::string error;
  auto tree = parse_tree(text, error);
  if (!tree) return JsonReadError{error};
  Reader reader(box);
  Persist p;
  if (!reader.persist(*tree, p)) return JsonReadError{reader.error()};
  return p;
}

// Writes one line without blanks between members, the shape ServersScanner keeps without
// reparsing. Each configuration is inserted unchecked, so its text must already be valid compact
// JSON. An empty list gives [].
std::string servers_to_text(const std::vector<Server>& servers) {
  // The heads first, so that the text is made at its full size at once: grown by doubling, a
  // large list's text would be held twice over for a moment.
  std::vector<std::string> heads;
  heads.reserve(servers.size());
  // Starts with the two brackets.
  size_t size = 2;
  for (const Server& s : servers) {
    Json head = Json::object();
    head["id"] = s.id;
    head["name"] = s.name;
    head["flag"] = s.flag;
    head["description"] = s.description;
    head["group"] = server_group_text(s.group);
    head["protocol"] = s.protocol;
    head["balancer"] = s.balancer;
    // The configuration is spliced in as text rather than copied into the object.
    heads.push_back(json_compact(head));
    // Takes off the closing brace so that the configuration can follow as the last member; the
    // loop below puts it back. The head is never empty, so the comma before "config" is always
    // right.
    heads.back().pop_back();
    // The leading 1 is the comma between records and the last 1 the closing brace. The first
    // record has no comma, so the reserved size is one byte more than needed.
    size += 1 + heads.back().size() + std::string_view(",\"config\":").size() + s.config.text().size() + 1;
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i) out += ',';
    out += heads[i];
    out += ",\"config\":";
    out += servers[i].config.text();
    out += '}';
  }
  out += ']';
  return out;
}

// The scanner is tried first, and only if it gives up is the text parsed as a whole, with each
// record's configuration still kept as text. Both ways end in the same Reader, so the same rules
// hold for both, and `error` comes only from the second.
JsonRead<std::vector<Server>> servers_from_text(std::string_view text) {
  std::string error;
  std::optional<Node> tree = ServersScanner(text).scan();
  if (!tree) tree = parse_tree(text, error, "config");
  if (!tree) return JsonReadError{error};
  Reader reader(nullptr);
  std::vector<Server> list;
  if (!reader.server_list(*tree, list)) return JsonReadError{reader.error()};
  return list;
}

// Absent texts are written as null instead of being left out, so each status has the same set of
// keys.
Json status_to_value(const Status& s) {
  Json o = Json::object();
  o["state"] = s.state;
  o["mode"] = mode_text(s.mode);
  o["since"] = s.since;
  o["server_id"] = opt_value(s.server_id);
  o["error"] = opt_value(s.error);
  o["blocked"] = s.blocked;
  o["up_speed"] = s.up_speed;
  o["down_speed"] = s.down_speed;
  o["up_total"] = s.up_total;
  o["down_total"] = s.down_total;
  o["pinging"] = s.pinging;
  return o;
}

}  // namespace tuq

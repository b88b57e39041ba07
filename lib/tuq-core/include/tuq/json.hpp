#pragma once
// Ordered JSON: objects keep insertion order. Setting an existing key replaces its value in
// place, a new key goes at the end, and removing a key moves the last key into its slot.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tuq {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a parsed document may have.
inline constexpr int json_max_depth = 127;

// Parses one JSON document (white space around it allowed). Returns nullopt for anything that
// is not valid JSON, is nested deeper than json_max_depth, or holds invalid UTF-8.
// Duplicate keys: the first position is kept with the last value.
std::optional<Json> json_parse(std::string_view text, int max_depth = json_max_depth);

// The same for a document whose top level is an array, except that each element goes to
// `on_element` as soon as it is complete and the array itself is never built: what the
// document costs in memory is what the callback keeps. False when the text is not such a
// document (some elements may have been handed over by then).
bool json_parse_array_elements(std::string_view text, const std::function<void(Json&&)>& on_element,
                               int max_depth = json_max_depth);

// Parsing throws std::bad_alloc when memory runs out, having let go of what it had built.

// Empties a document from its leaves up. The library's own destructor first moves every child
// of a container into a list of its own, which needs memory: under memory pressure that
// request would fail inside a destructor and end the process. This needs none.
void json_release(Json& value) noexcept;

// Removes `key` from the object `obj`; the object's last key takes the removed key's position.
// Returns false when obj is not an object or has no such key.
bool json_remove(Json& obj, std::string_view key);

// Appends `key` to the object `obj` without looking for it first: setting a key searches the
// object from its start, so an object built key by key that way costs the square of its size.
// The caller knows the key is not there yet.
void json_append_new(Json& obj, std::string key, Json value);

// Compact text (no blanks), invalid UTF-8 in strings replaced by U+FFFD.
std::string json_compact(const Json& value);

// Appends `text` as a JSON string exactly as json_compact writes it; the common case (nothing
// to escape, valid UTF-8) is copied straight through.
void json_append_string(std::string& out, std::string_view text);

// Pretty text with `indent` blanks, no final line break.
std::string json_pretty(const Json& value, int indent = 2);

// The text of a string value, else nullopt.
std::optional<std::string> json_string(const Json& value);

// RFC 6901 look-up; nullptr when the pointer is malformed or names nothing.
const Json* json_pointer(const Json& doc, std::string_view pointer);

}  // namespace tuq

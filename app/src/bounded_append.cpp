#include "bounded_append.hpp"

#include <algorithm>
#include <new>

namespace tuq {

namespace {

// Up to this size a growing text is copied; past it, it goes to its limit.
constexpr uint64_t copied_bytes = uint64_t{1} << 20;

}  // namespace

Appended append_bounded(std::string& text, std::string_view chunk, uint64_t limit) {
  const uint64_t need = uint64_t{text.size()} + chunk.size();
  if (need > limit) return {Appended::past_limit};
  if (need > text.capacity()) {
    const uint64_t doubled = std::min(std::max(need, uint64_t{text.capacity()} * 2), limit);
    // A string with a capacity rounds a request below twice that capacity up to twice it; an
    // empty one takes the size asked for.
    std::string grown;
    try {
      grown.reserve(static_cast<size_t>(std::min<uint64_t>(need > copied_bytes ? limit : doubled, grown.max_size())));
    } catch (const std::bad_alloc&) {
      // A system that will not lend the limit's address space at once.
      try {
        grown.reserve(static_cast<size_t>(doubled));
      } catch (const std::bad_alloc&) {
        return {Appended::no_memory};
      }
    }
    grown.append(text);
    text.swap(grown);
  }
  text.append(chunk);
  return {Appended::yes};
}

void reserve_bounded(std::string& text, uint64_t size) {
  if (size <= text.capacity() || size > text.max_size()) return;
  try {
    text.reserve(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace tuq

#pragma once
// Texts that may not grow past a limit: network bodies, the update package, lines from a
// helper. A standard string reallocates to twice its capacity, whatever it was asked for, so
// near a limit it would hold three times the limit for a moment. Memory that cannot be had is
// told apart from the limit here, and only here: nothing of this throws.
#include <cstdint>
#include <string>
#include <string_view>

namespace tuq {

// What became of an append; true only when the chunk went in.
struct Appended {
  enum Outcome { yes, past_limit, no_memory };
  Outcome outcome = yes;
  operator bool() const { return outcome == yes; }  // NOLINT(google-explicit-constructor): reads as "appended"
};

// Appends `chunk` to `text` unless the result would pass `limit`. The capacity never passes
// the limit (nor 30 bytes, the least a string holds): a small text doubles; once it passes
// 1 MiB its capacity goes to the limit at once, whose pages cost memory only once written,
// so a text near the limit is never copied and costs little more than its size. When no
// memory can be had, nothing is appended and the outcome says so.
Appended append_bounded(std::string& text, std::string_view chunk, uint64_t limit);

// Room for `size` bytes at once (a length announced ahead), when memory allows; otherwise the
// text is left as it is and grows by append_bounded. Never throws.
void reserve_bounded(std::string& text, uint64_t size);

}  // namespace tuq

#pragma once
// Texts that may not grow past a limit: network bodies, the update package, lines from a
// helper. A standard string reallocates to twice its capacity, whatever it was asked for, so
// near a limit it would hold three times the limit for a moment.
#include <cstdint>
#include <string>
#include <string_view>

namespace tuq {

// Appends `chunk` to `text` unless the result would pass `limit`. The capacity never passes
// the limit (nor 30 bytes, the least a string holds): a small text doubles; once it passes
// 1 MiB its capacity goes to the limit at once, whose pages cost memory only once written,
// so a text near the limit is never copied and costs little more than its size. False too,
// with nothing appended, when no memory can be had.
bool append_bounded(std::string& text, std::string_view chunk, uint64_t limit);

}  // namespace tuq

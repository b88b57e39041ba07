#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tuq {

enum class B64Alphabet { Standard, UrlSafe };

// Strict decoding: trailing "=" are removed first; any other character outside the alphabet,
// a length of 4n+1, or a last symbol with leftover bits set is an error.
std::optional<std::string> b64_decode(std::string_view text, B64Alphabet alphabet);

// The same for a text with Unicode white space anywhere in it, which counts for nothing: what
// b64_decode gives for the text with its white space removed, without that copy of the text.
std::optional<std::string> b64_decode_spaced(std::string_view text, B64Alphabet alphabet);

std::string b64_encode(std::string_view bytes, B64Alphabet alphabet, bool pad);

}  // namespace tuq

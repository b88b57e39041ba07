// Arbitrary bytes as a share link: a configuration or nothing, and always printable JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tuq/json.hpp"
#include "tuq/share.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = tuq::link_to_xray_config(text);
  if (!config) return 0;
  // What is written must read back as the same document. Parsed without json_parse's depth
  // limit: a finalmask nested near that limit ends up a few levels deeper in the configuration.
  std::string compact = tuq::json_compact(*config);
  auto again = tuq::Json::parse(compact, nullptr, /*allow_exceptions=*/false);
  if (again.is_discarded() || tuq::json_compact(again) != compact) std::abort();
  return 0;
}

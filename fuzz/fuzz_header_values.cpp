// Subscription response headers come from the network.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tuq/sub.hpp"
#include "tuq/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);

  std::string text = tuq::decode_header_text(value);
  // Either the trimmed value or a decoded UTF-8 text.
  if (text != tuq::trim(value) && !tuq::is_valid_utf8(text)) std::abort();

  (void)tuq::parse_userinfo_header(value);

  auto url = tuq::https_url_or_none(value);
  if (url && (!url->starts_with("https://") || *url != tuq::trim(value))) std::abort();
  return 0;
}

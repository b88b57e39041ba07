// Import links from the clipboard, deep links and the command line are outside input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tuq/links.hpp"

namespace {
const tuq::SubHosts kHosts{"sub.tuq.test", "origin.tuq.test", "s.tuq.test", "sub.tuq2.test"};
constexpr std::string_view kCanonicalStart = "https://sub.tuq.test/";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto result = tuq::parse_import_link(text, kHosts);
  if (auto* url = std::get_if<std::string>(&result)) {
    // A canonical URL is its own canonical form and names its token.
    if (!url->starts_with(kCanonicalStart)) std::abort();
    if (tuq::service_sub_token(*url, kHosts) != url->substr(kCanonicalStart.size())) std::abort();
    auto again = tuq::parse_import_link(*url, kHosts);
    if (!std::holds_alternative<std::string>(again) || std::get<std::string>(again) != *url)
      std::abort();
  }

  auto found = tuq::find_import_link(text, kHosts);
  if (found && !found->starts_with(kCanonicalStart)) std::abort();

  auto mirrors = tuq::subscription_mirrors(text, text, kHosts);
  if (mirrors.empty() || mirrors.size() > 4) std::abort();
  return 0;
}

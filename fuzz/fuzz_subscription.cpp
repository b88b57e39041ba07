// Subscription bodies come from the network.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "tuq/sub.hpp"

namespace {

// Accepts twelve lower-case hex digits followed by zero or more "x", the suffix that keeps
// repeated ids distinct: "0123456789abxx" passes, "0123456789abx1" does not.
bool well_formed_id(const std::string& id) {
  if (id.size() < 12) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool ok = i < 12 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) : c == 'x';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto result = tuq::parse_subscription(body);
  if (auto* error = std::get_if<tuq::SubError>(&result)) {
    // Notices may accompany only the Notice kind.
    if (error->kind != tuq::SubError::Kind::Notice && !error->notices.empty()) std::abort();
    (void)tuq::subscription_error_code(*error);
    return 0;
  }
  const auto& servers = std::get<std::vector<tuq::Server>>(result);
  // A body without servers has to come back as an error, never as an empty list.
  if (servers.empty()) std::abort();
  std::set<std::string> ids;
  for (const tuq::Server& s : servers) {
    // insert reports false for an id already seen, so duplicates abort too.
    if (!well_formed_id(s.id) || !ids.insert(s.id).second) std::abort();
    const tuq::Json config = s.config.tree();
    if (s.name.empty() || !config.is_object() || !config.contains("outbounds")) std::abort();
    if (tuq::is_placeholder_config(config)) std::abort();
    // Parsing the stored text and writing it again must reproduce it byte for byte.
    if (tuq::json_compact(config) != s.config.text()) std::abort();
  }
  return 0;
}

// Arbitrary bytes as a server configuration (or a list of them) and as a metrics document.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "tuq/json.hpp"
#include "tuq/xcfg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = tuq::json_parse(text);
  if (!doc) return 0;

  // Ports near the top now and then, so the no-wrap paths are reached too.
  const bool high = size % 3 == 0;
  const tuq::CorePorts ports{static_cast<uint16_t>(high ? 65533 : 10808), 10818};
  std::vector<std::string> tags;
  auto norm = tuq::normalize_xray_config(*doc, ports);
  if (auto* ok = std::get_if<tuq::NormalizedConfig>(&norm)) {
    tags = ok->proxy_tags;
    (void)tuq::json_compact(ok->config);
  }

  std::vector<tuq::Json> configs;
  if (doc->is_array()) {
    configs.assign(doc->begin(), doc->end());
  } else {
    configs.push_back(*doc);
  }
  auto ping = tuq::build_ping_config(configs, high ? 65534 : 24100);
  if (auto* ok = std::get_if<tuq::PingConfig>(&ping)) (void)tuq::json_compact(ok->config);

  if (tags.empty()) tags = {"proxy", "direct"};
  (void)tuq::read_outbound_traffic(*doc, tags);
  return 0;
}

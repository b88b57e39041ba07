// The engine's ProxySwitcher on GNOME's proxy settings.
#include "core.hpp"
#include "platform/sysproxy_gsettings.hpp"

namespace tuq {
namespace {

// Adapts the proxy settings functions to ProxySwitcher, copying the four fields by position both
// ways, so their order must match in both records.
class GSettingsProxySwitcher final : public ProxySwitcher {
 public:
  std::variant<ProxyRecord, std::string> get() override {
    auto r = get_system_proxy();
    // Alternative 1 is the error text, passed on unchanged.
    if (r.index() == 1) return std::get<1>(r);
    const ProxySettings& p = std::get<0>(r);
    return ProxyRecord{p.enable, p.host, p.port, p.bypass};
  }
  std::optional<std::string> set(const ProxyRecord& r) override {
    return set_system_proxy(ProxySettings{r.enable, r.host, r.port, r.bypass});
  }
};

}  // namespace

std::shared_ptr<ProxySwitcher> gsettings_proxy_switcher() {
  // Runs before the switcher exists, so ahead of its first get() or set().
  prepare_system_proxy();
  return std::make_shared<GSettingsProxySwitcher>();
}

}  // namespace tuq

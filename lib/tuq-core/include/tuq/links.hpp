#pragma once
// Module links: import links of every accepted shape turned into the service's canonical
// subscription URL, and the mirror URLs of a subscription.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tuq/hosts.hpp"

namespace tuq {

enum class LinkError { Empty, Encrypted, NotTuq, BadLink };

// "empty", "encrypted", "not_tuq", "bad_link".
std::string_view link_error_code(LinkError error);

// The canonical subscription URL ("https://" + primary host + "/" + token), or why not.
std::variant<std::string, LinkError> parse_import_link(std::string_view text,
                                                       const SubHosts& hosts = build_sub_hosts());

// The canonical URL of the first white-space separated word that parse_import_link accepts.
std::optional<std::string> find_import_link(std::string_view text,
                                            const SubHosts& hosts = build_sub_hosts());

// The token of an https URL on one of the four subscription hosts.
std::optional<std::string> service_sub_token(std::string_view text,
                                             const SubHosts& hosts = build_sub_hosts());

// The URLs to fetch, in order: primary, fallback, origin, short (at most four, no repeats);
// a URL that is not the service's comes back alone.
std::vector<std::string> subscription_mirrors(std::string_view url,
                                              std::optional<std::string_view> fallback,
                                              const SubHosts& hosts = build_sub_hosts());

}  // namespace tuq

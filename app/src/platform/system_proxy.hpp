#pragma once
// The system's proxy settings for one URL (the desktop's and the proxy environment
// variables), as libproxy resolves them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace tuq {

// The proxy for curl from libproxy's answers for a URL, in their order: the first usable one;
// "direct://" gives the empty text (no proxy). None when no answer is usable.
std::optional<std::string> first_usable_proxy(const std::vector<std::string>& answers);

// The proxy that the system's settings name for `url`: a proxy URL for curl, the empty text
// for a direct connection, none when the settings cannot be read. The look-up may block (a PAC
// file, WPAD): it runs on a thread of its own, the only one that ever calls libproxy, and the
// task resumes on its own executor.
Task<std::optional<std::string>> system_proxy_for(std::string url);

}  // namespace tuq

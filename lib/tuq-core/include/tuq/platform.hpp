#pragma once
// The operating system this build runs on, as the service and the page see it.
#include <string_view>

namespace tuq {

// Display name, sent in the User-Agent and the "x-device-os" header.
constexpr std::string_view os_name() {
#ifdef _WIN32
  return "Windows";
#else
  return "Linux";
#endif
}

// Lower-case identifier for the page.
constexpr std::string_view os_id() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

}  // namespace tuq

/*
 * Copies the running kernel's release out of uname(), or returns none.
 */
#include "platform/os_release.hpp"

#include <sys/utsname.h>

namespace tuq {

std::optional<std::string> kernel_release() {
  utsname info{};
  if (uname(&info) != 0) return std::nullopt;
  return std::string(info.release);
}

}  // namespace tuq

#pragma once
// The operating system's version as the service is told it.
#include <optional>
#include <string>

namespace tuq {

// The kernel release reported by uname(), e.g. "6.1.0-18-amd64"; none when the call fails.
std::optional<std::string> kernel_release();

}  // namespace tuq

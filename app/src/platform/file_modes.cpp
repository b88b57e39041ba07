#include "platform/file_modes.hpp"

#include <sys/stat.h>

#include <atomic>

namespace tuq {

namespace {

// -1 until replaced.
std::atomic<int> started_with{-1};

}  // namespace

void make_new_files_private() {
  const mode_t before = ::umask(077);
  int unset = -1;
  // A second call must not take 077 for the umask the process started with.
  started_with.compare_exchange_strong(unset, static_cast<int>(before));
}

std::optional<mode_t> inherited_umask() {
  const int mask = started_with.load();
  if (mask < 0) return std::nullopt;
  return static_cast<mode_t>(mask);
}

void restore_inherited_umask() {
  const int mask = started_with.load();
  if (mask >= 0) ::umask(static_cast<mode_t>(mask));
}

}  // namespace tuq

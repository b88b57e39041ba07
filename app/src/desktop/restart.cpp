// Process control: the restart facility starts the same executable again with the same
// arguments, in place of this process.
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "desktop/desktop.hpp"
#include "platform/file_modes.hpp"
#include "tuq/process_limits.hpp"

namespace tuq {

void exec_self(const Args& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The new process keeps this umask and open-file limit as the ones it was started with.
  restore_inherited_umask();
  restore_inherited_open_file_limit();
  ::execv("/proc/self/exe", argv.data());
  std::perror("restart");
  std::_Exit(1);
}

}  // namespace tuq

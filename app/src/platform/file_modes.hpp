#pragma once
// What the process makes is its user's alone unless the maker says otherwise.
#include <sys/types.h>

#include <optional>

namespace tuq {

// Sets the umask to 077 and keeps the one the process was started with. Called first thing,
// before any thread starts: the umask is the process's, and WebKit's web and network processes
// inherit it, so their folders and files under the data folder come out private as well.
void make_new_files_private();

// The umask the process was started with, once make_new_files_private has replaced it; for
// programs started on the user's behalf (the opener's handler, the installer, a restart),
// which must not make the user's other files private.
std::optional<mode_t> inherited_umask();

// The inherited umask back, if it was replaced; async-signal-safe, so also for a child between
// fork and exec.
void restore_inherited_umask();

}  // namespace tuq

#pragma once
// What the process may use of the machine: processors and open files.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tuq {

// Processors this process may run on: those of its affinity mask, no more than its cgroup's
// CPU quota allows (rounded up), at least 1. The machine's count is a poor guide where the
// process is pinned (taskset) or limited (a container, a systemd slice).
unsigned usable_processors();

// The processors a cgroup v2 "cpu.max" text ("<quota> <period>" or "max <period>") allows,
// rounded up; none for no limit or a text that is not one.
std::optional<unsigned> processors_of_cpu_max(std::string_view text);

// The soft limit of open files goes up to the hard one, as the process may always do. Called
// first thing, before any thread starts; the limit it was started with is kept for programs
// started on the user's behalf, which must not inherit the raised one.
void raise_open_file_limit();

// The soft limit the process was started with, once raise_open_file_limit has replaced it.
std::optional<uint64_t> inherited_open_file_limit();

// The inherited soft limit back, if it was replaced; async-signal-safe, so also for a child
// between fork and exec.
void restore_inherited_open_file_limit();

// The current soft and hard limits of open files.
uint64_t open_file_limit();
uint64_t hard_open_file_limit();

// Descriptors the process has open now.
uint64_t open_descriptors();

}  // namespace tuq

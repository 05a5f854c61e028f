// Helpers shared by the fault scenarios, the soak and the valgrind run: what /proc says about the
// daemon started by the scenario, and the environment that puts it on the fast clock.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace faults {

// The pid of the one live child of this process (the daemon, or the emulator or valgrind
// running it), -1 when there is none or more than one.
pid_t daemon_pid();

// User plus system CPU time of pid in clock ticks, -1 when it cannot be read.
long cpu_ticks(pid_t pid);
// Clock ticks per second.
long ticks_per_second();
// Resident set of pid in KiB from /proc/<pid>/smaps_rollup, -1 when it cannot be read.
long rss_kib(pid_t pid);
// Number of open descriptors of pid, -1 when /proc/<pid>/fd cannot be read.
int fd_count(pid_t pid);

// Environment entries that load the fast-clock library into the daemon with factor k. In the
// cross build the entry goes to the emulator's guest, not to the emulator itself.
std::vector<std::string> fastclock_env(int k);

} // namespace faults

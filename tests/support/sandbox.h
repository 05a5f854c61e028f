// A private sandbox for tests: own mount and network namespace, a tmpfs on /tmp, a fresh /dev
// with its own devpts instance, the loopback up, and an /etc/hosts of the test's own. Nothing
// inside touches the machine's /tmp, devices or ports.
#pragma once

#include <string>

namespace sandbox {

// Enters a new sandbox in the calling process (root, or an unprivileged user namespace).
// true on success; on failure `why` says what was refused.
bool enter(std::string* why);

// Replaces the contents of the sandbox's /etc/hosts.
bool set_hosts(const std::string& text);

// A pseudo-terminal whose slave side is linked as /dev/ttyS<index>. Returns the master side
// (non-blocking), or -1. The link replaces any earlier one of that index.
int open_tty(int index);

// Forks a child that enters a sandbox of its own and runs fn; the child's exit status (fn's
// result), 77 when the sandbox could not be entered, or 128 + signal when it was killed.
int run_isolated(int (*fn)(void*), void* arg);

} // namespace sandbox

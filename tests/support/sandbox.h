// A private sandbox for tests: own mount and network namespace, a tmpfs on /tmp, a fresh /dev
// with its own devpts instance, the loopback up, and an /etc/hosts of the test's own. Nothing
// inside touches the machine's /tmp, devices or ports.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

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

// Runs fn in a forked child (no new sandbox) whose standard error is a pipe, ended by SIGALRM
// after 10 s: the child's exit status (128 + signal when killed), and in *err everything it wrote
// to standard error.
int run_child(int (*fn)(), std::string* err);

// The uid and gid of another local user, for what such a user can leave where the daemon looks.
constexpr uid_t other_uid = 65534;

// Runs fn in a forked child (no new sandbox) that has given up its supplementary groups and
// become other_uid, which takes root: fn's result (0 to 254) as the child's exit status, or -1
// when the child could not become that user or did not exit.
int as_other_user_status(const std::function<int()>& fn);
// As as_other_user_status, for fn that succeeds or fails: whether it returned true.
bool as_other_user(const std::function<bool()>& fn);

// The argument vector that starts `program` with `args`: in the cross build the emulator
// comes first, since the kernel cannot run the target's binaries by itself.
std::vector<std::string> command(const std::string& program,
                                 const std::vector<std::string>& args = {});

// Starts a program with the given argument vector (from command()) and extra environment
// entries ("NAME=value"), its stdout and stderr going to the given descriptors (-1: inherit).
// The child's pid, or -1.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
          int out_fd = -1, int err_fd = -1);

} // namespace sandbox

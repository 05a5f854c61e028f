/*
 * Moves a process into private namespaces and rebuilds /tmp, /run, /dev and /etc/hosts there, and
 * offers helpers that run test code or programs in child processes. enter does the set-up in a
 * fixed order, since later mounts build on earlier ones; set_hosts and open_tty are meant for a
 * process that has been through it. run_isolated enters in a forked child, so the caller's own
 * view of the system stays as it was. The other fork helpers and spawn inherit whatever namespaces
 * the caller is in.
 */
#include "sandbox.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sandbox {
namespace {

constexpr const char* hosts_file = "/tmp/.sandbox-hosts";
constexpr const char* default_hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n";
constexpr const char* port_range_file = "/proc/sys/net/ipv4/ip_local_port_range";
constexpr const char* ephemeral_ports = "61000 65000\n";

// Returns false so that a caller can report and leave in one statement. errno must still be that
// of the failed step; why may be null.
bool fail(std::string* why, const std::string& what) {
    if (why) *why = what + ": " + std::strerror(errno);
    return false;
}

bool write_file(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A short write counts as failure and is not continued: the kernel takes an id map in a single
    // write.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Maps root inside the namespace to the caller outside: uid 1000 writes "0 1000 1", a range of one
// id. An unprivileged process may write gid_map only after setgroups is denied, so the order
// matters.
bool map_user(uid_t uid, gid_t gid) {
    return write_file("/proc/self/setgroups", "deny") &&
           write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

bool loopback_up() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first so that setting the new ones keeps the rest. A new network
    // namespace starts with its loopback down.
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(s);
    return ok;
}

// A /dev holding only what tests need: the harmless character devices, bound from the real
// ones, and a devpts instance of its own.
bool fresh_dev(std::string* why) {
    // Built to one side because the real /dev must stay visible as the source of the bind mounts
    // until the last step.
    const char* stage = "/tmp/.sandbox-dev";
    if (::mkdir(stage, 0755) != 0 && errno != EEXIST) return fail(why, "mkdir stage");
    if (::mount("tmpfs", stage, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
        return fail(why, "mount /dev tmpfs");
    for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
        std::string src = std::string("/dev/") + name;
        std::string dst = std::string(stage) + "/" + name;
        // A bind mount of a file needs an existing target, so an empty file is made for each
        // device.
        int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) ::close(fd);
        // A failed bind of tty is tolerated; for the other devices it ends the set-up.
        if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0 &&
            std::strcmp(name, "tty") != 0)
            return fail(why, "bind " + src);
    }
    std::string pts = std::string(stage) + "/pts";
    ::mkdir(pts.c_str(), 0755);
    if (::mount("devpts", pts.c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
                "newinstance,ptmxmode=0666,mode=0620") != 0)
        return fail(why, "mount devpts");
    // The link is relative, so it still leads to this instance's ptmx after the tree has moved to
    // /dev.
    std::string ptmx = std::string(stage) + "/ptmx";
    if (::symlink("pts/ptmx", ptmx.c_str()) != 0) return fail(why, "symlink ptmx");
    std::string shm = std::string(stage) + "/shm";
    ::mkdir(shm.c_str(), 01777);
    // The kernel refuses to move a mount whose parent is shared, so enter must have made the tree
    // private before this.
    if (::mount(stage, "/dev", nullptr, MS_MOVE, nullptr) != 0) return fail(why, "move /dev");
    return true;
}

// The project's own tree may live below /tmp (a checkout there, or a build directory). The
// fresh /tmp would hide it, and with it the programs that tests start, so that one directory
// is carried over by a bind mount. Everything a test creates in /tmp stays private.
std::string project_root_below_tmp() {
    for (std::string path : {std::string(KIV_SOURCE_DIR), std::string(KIV_BINARY_DIR)}) {
        if (path.rfind("/tmp/", 0) != 0) continue;
        // Position 5 is just past "/tmp/": "/tmp/work/src" has its next slash at 9 and gives
        // "/tmp/work".
        size_t end = path.find('/', 5);
        return end == std::string::npos ? path : path.substr(0, end);
    }
    return {};
}

bool mkdir_p(const std::string& path) {
    // Makes each prefix in turn: "/tmp/work" gives "/tmp", then the whole path once no slash is
    // left, which also ends the loop.
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

} // namespace

bool enter(std::string* why) {
    // Both ids are read before unshare, because in a new user namespace they read as the overflow
    // id until a map is written.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    int flags = CLONE_NEWNS | CLONE_NEWNET;
    // Without root, the new user namespace is what grants the rights to create the other two and
    // to mount inside them.
    if (uid != 0) flags |= CLONE_NEWUSER;
    if (::unshare(flags) != 0) return fail(why, "unshare");
    if (uid != 0 && !map_user(uid, gid)) return fail(why, "uid map");
    // Without this, mounts made below could propagate back to the machine's own mount tree.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(why, "make / private");
    std::string keep = project_root_below_tmp();
    // Opened before /tmp is covered: the descriptor keeps hold of the directory, and its
    // /proc/self/fd path can still name it as a mount source afterwards.
    int keep_fd = keep.empty() ? -1 : ::open(keep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID, "mode=1777") != 0)
        return fail(why, "mount /tmp");
    // The daemon's run directory (its lock, its control socket) lives below /run.
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return fail(why, "mount /run");
    if (keep_fd >= 0) {
        std::string source = "/proc/self/fd/" + std::to_string(keep_fd);
        bool ok = mkdir_p(keep) &&
                  ::mount(source.c_str(), keep.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        ::close(keep_fd);
        if (!ok) return fail(why, "carry over " + keep);
    }
    // Comes after the /tmp mount, so the staging directory is made on the private tmpfs and not on
    // the machine's disk.
    if (!fresh_dev(why)) return false;
    if (!loopback_up()) return fail(why, "loopback up");
    // A socket that sends without binding first (a stand-in's, the store client's) takes a port
    // from this range, by default 32768-60999: it could then hold a port of the channels' cycle,
    // 50000-60000, and a channel's bind would fail by chance. The range is the namespace's own.
    (void)write_file(port_range_file, ephemeral_ports);
    // The file must exist before it can be bound over /etc/hosts; set_hosts later rewrites the
    // same file.
    if (!write_file(hosts_file, default_hosts)) return fail(why, "write hosts");
    if (::mount(hosts_file, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return fail(why, "bind /etc/hosts");
    return true;
}

bool set_hosts(const std::string& text) {
    // Rewritten in place: the bind mount follows the file, not its name.
    return write_file(hosts_file, text);
}

int open_tty(int index) {
    // The caller owns the returned descriptor. O_NOCTTY keeps the terminal from becoming the
    // controlling one of the test process.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) return -1;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ::close(master);
        return -1;
    }
    const char* slave = ::ptsname(master);
    std::string link = "/dev/ttyS" + std::to_string(index);
    ::unlink(link.c_str());
    if (slave == nullptr || ::symlink(slave, link.c_str()) != 0) {
        ::close(master);
        return -1;
    }
    return master;
}

int run_isolated(int (*fn)(void*), void* arg) {
    // Emptied before the fork so the child does not inherit pending output that it could write
    // again.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::string why;
        if (!enter(&why)) {
            std::fprintf(stderr, "sandbox: %s\n", why.c_str());
            ::_exit(77);
        }
        ::_exit(fn(arg));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int run_child(int (*fn)(), std::string* err) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::dup2(out[1], 2);
        ::close(out[1]);
        // A child that hangs is ended rather than holding the test.
        ::alarm(10);
        // exit, unlike _exit, runs the exit handlers and flushes stdio, so their output reaches
        // the pipe too.
        std::exit(fn());
    }
    ::close(out[1]);
    char buf[512];
    // Drained before waitpid, since a child that fills the pipe would block and not finish. The
    // read sees the end once all write ends are closed, which is why the parent closed its own.
    // Each wait of 15 s outlasts the child's 10 s alarm.
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 15000) <= 0) break;
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        err->append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int as_other_user_status(const std::function<int()>& fn) {
    // The child's copy of unwritten output would otherwise be written a second time.
    std::fflush(nullptr);
    constexpr int not_switched = 255;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The uid goes last: once it is given up, the process may no longer change its groups or
        // gid. Setting the real, effective and saved ids together leaves no way back to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(other_uid, other_uid, other_uid) != 0 ||
            ::setresuid(other_uid, other_uid, other_uid) != 0)
            ::_exit(not_switched);
        ::_exit(fn());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // 255 is reserved for a failed switch, so fn returning it would also be reported as -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == not_switched) return -1;
    return WEXITSTATUS(status);
}

bool as_other_user(const std::function<bool()>& fn) {
    // A child that could not switch gives -1, which reads as false just as a failing fn does.
    return as_other_user_status([&fn] { return fn() ? 0 : 1; }) == 0;
}

std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    std::string prefix = KIV_EXEC_PREFIX;
    size_t pos = 0;
    while (pos < prefix.size()) {
        size_t end = prefix.find(' ', pos);
        if (end == std::string::npos) end = prefix.size();
        // Empty pieces are dropped, so "a  b" gives "a" and "b"; an empty prefix adds nothing and
        // the program comes first.
        if (end > pos) argv.push_back(prefix.substr(pos, end - pos));
        pos = end + 1;
    }
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
          int err_fd) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // putenv keeps the pointer itself, which is fine here as the child's copies of the strings
    // last until exec.
    for (const auto& e : env)
        ::putenv(const_cast<char*>(e.c_str()));
    // The duplicates do not carry close-on-exec, so the program keeps them even if the caller's
    // descriptors have that flag.
    if (out_fd >= 0) ::dup2(out_fd, 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs the closing null, and argv must hold at least the program.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only when exec fails; the message goes to err_fd if one was given, and 127 is the
    // shell's status for a command not found.
    std::perror("exec");
    ::_exit(127);
}

} // namespace sandbox

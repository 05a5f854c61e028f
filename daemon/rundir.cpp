#include "rundir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr const char* default_rundir = "/run/kiv_module";
constexpr mode_t rundir_mode = 0700;
// Group or others could replace the lock or the socket in a directory they may write to.
constexpr mode_t foreign_write_bits = S_IWGRP | S_IWOTH;
} // namespace

const char* rundir_path() {
    const char* env = std::getenv("KIV_RUNDIR");
    return env != nullptr && env[0] != '\0' ? env : default_rundir;
}

const char* rundir_prepare() {
    const char* path = rundir_path();
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        if (errno != ENOENT) return std::strerror(errno);
        // Another start may make it at the same moment; what stands there is checked below
        // either way.
        if (::mkdir(path, rundir_mode) != 0 && errno != EEXIST) return std::strerror(errno);
        if (::lstat(path, &st) != 0) return std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return "a symbolic link";
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return "not a directory";
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        errno = EPERM;
        return "owned by another user";
    }
    if ((st.st_mode & foreign_write_bits) != 0) {
        errno = EPERM;
        return "writable by group or others";
    }
    return nullptr;
}

#include "rundir.h"

#include <cstdlib>

namespace {
constexpr const char* default_rundir = "/run/kiv_module";
} // namespace

const char* rundir_path() {
    const char* env = std::getenv("KIV_RUNDIR");
    return env != nullptr && env[0] != '\0' ? env : default_rundir;
}

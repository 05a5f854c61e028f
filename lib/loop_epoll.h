// The loop's epoll engine: readiness from one epoll set, so that a wake-up costs the same
// whatever the registry's size, and the timed wait to the microsecond.
#pragma once

#include "loop_backend.h"

extern const loop_engine loop_epoll_engine;

// The loop's poll engine, for kernels without epoll_create1 (before 2.6.27): readiness from
// ppoll over the registry's slots, the timed wait to the microsecond, the signal mask set for
// the wait alone.
#pragma once

#include "loop_backend.h"

extern const loop_engine loop_poll_engine;

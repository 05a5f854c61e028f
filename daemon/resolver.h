// Name lookups outside the loop: a helper process, forked for one name at a time, asks the
// system's resolver (gethostbyname, so nsswitch and resolv.conf apply as they always have) and
// writes its answer on a pipe that the loop reads. The loop never waits for a name server; it
// waits only for that pipe to become readable. At most one helper is out at any time.
#pragma once

#include <cstdint>

// What a lookup's end is handed to: the address text (null on failure), the failure's code
// (resolver_error_text tells it), and the lines the resolver's failure is told with ("gethostbyname
// error for host %s:%s\n" with the resolver's own text, or "unknown address type:%s\n"; empty on
// success). The texts are valid during the call only.
using resolver_done = void (*)(void* user, const char* address, int error, const char* lines);

// The text of a failure's code: the resolver's own (hstrerror) for a negative code, which is
// minus h_errno, strerror for a positive one (the system's error). Never "Success".
[[nodiscard]] const char* resolver_error_text(int error);
// Starts a helper for name: 0, or -1 when one is already out or the helper cannot be started
// (fork or pipe failed: logged). done runs from the loop's dispatch when the answer comes, or
// with a failure when the helper ended without one. Callable from callbacks.
int resolver_start(const char* name, resolver_done done, void* user);
// Whether a helper is out.
[[nodiscard]] bool resolver_busy();
// Milliseconds since the helper out was started (timer clock), or -1 when none is.
[[nodiscard]] int64_t resolver_age_ms();
// At exit the helper out is killed and every helper reaped.
// Kills the helper out (SIGKILL); its done never runs. The process is reaped as soon as it has
// ended, by a short timer, so that no zombie is left.
void resolver_cancel();
// Helpers started and not yet reaped (the one out and those killed or ended). For tests.
[[nodiscard]] int resolver_unreaped();
// Cancels the helper and forgets the pipe's registration. For tests.
void resolver_reset();

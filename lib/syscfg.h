// Client of the gateway's configuration store, a process answering plain-text datagrams at
// "/tmp/.syscfg-server". Values come back in one static buffer that the next request of any
// kind overwrites. While the store cannot be reached, reads fall back to the environment; so
// they do while that path is anything but a socket of root's or of the process's own user,
// which is then not asked at all (logged once when that starts and once when it ends).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int syscfg_name_max_chars = 32;
// How long one request waits for its reply.
constexpr int syscfg_reply_wait_ms = 250;
// After a reply timed out, requests in this window fail at once, as a failed receive would.
constexpr int syscfg_backoff_ms = 5000;
// Both, and the look at the store's path that a round of requests shares, run on the loop's
// clock (timer_now), so that a test stepping the timers steps them too; the bounded wait of the
// calls that block (start-up, before the loop runs) runs on real time.

// The value of name (text after ">"), the environment's value when the store cannot be reached,
// or null. Blocks for at most syscfg_reply_wait_ms: for start-up, before the loop runs. A request
// of syscfg_ask still out or queued is answered "no value" first, as are those of every other
// call below that waits for a reply.
const char* getsyscfg(const char* name);
// What one read of a setting found: the store's value, the store's answer that it does not hold
// the name, no answer to a request (lost, timed out, refused by a local failure such as a full
// descriptor table, or held back by the back-off), or no store to ask (no socket at its path,
// nobody bound to it, or one that may not be believed), whose value is then the environment's.
enum class syscfg_found { value, not_set, no_answer, unreachable };
struct syscfg_reading {
    syscfg_found found;
    const char* value; // value: the text; unreachable: the environment's value or null; else null
};
// As getsyscfg, telling a missing answer from a missing setting, for start-up: a lost answer must
// not be taken for "not set". The text lives in the same buffer as getsyscfg's.
[[nodiscard]] syscfg_reading syscfg_read(const char* name);
// As getsyscfg for a name built from a printf format (at most 254 characters).
const char* get_syscfg(const char* format, ...) __attribute__((format(printf, 1, 2)));
// 0 when the store answers "!OK...", -1 otherwise; setenv's result when it cannot be reached.
int setsyscfg(const char* name, const char* value);
// Calls callback(user, name, value) per setting until it returns non-zero; 0 at the end marker,
// -1 on failure.
int syscfg_enum(int (*callback)(void* user, const char* name, const char* value), void* user);
// Store commands "%apply", "%save", "%reset", "%reload": 0 when the store answers "!OK...",
// -1 otherwise ("write failed!" on standard error when the command cannot be sent).
int syscfg_apply();
int syscfg_save();
int syscfg_reset();
int syscfg_reload();
// A Unix datagram socket bound to path (a leading NUL makes it an abstract name): descriptor or -1.
int unix_bind(const char* path);
// Sends one request: bytes sent, or -1 (the client socket is then closed), also without trying
// when the store's path is not to be believed. The client binds the abstract name
// ".syscfg-client-<pid>", or another one when that name is taken.
int syscfg_send(const char* message, int length);
// Receives one reply into buffer (zeroed first): bytes, 0 when it failed (socket closed), -1
// without a socket.
int syscfg_recv(char* buffer, int length);
// What the answer to syscfg_ask is handed to: the value (valid during the call only) or null.
using syscfg_answer = void (*)(void* user, const char* value);
// Requests waiting for their turn at most; one more is answered "no value" at once.
constexpr std::size_t syscfg_ask_capacity = 256;
// Asks for name (its first 32 characters) without waiting, for use while the loop runs: the
// request goes out when the one before it is answered, the reply is taken when the client socket
// is readable (registered with the loop), and answer(user, value) runs then. No reply within
// syscfg_reply_wait_ms is no value, and starts the back-off; so does the late reply when it
// comes, and a store whose queue is full. Inside the back-off, with the queue full, or when the
// store cannot be reached (the environment's value then), answer runs before this returns.
// 0 when the request was taken, -1 when the queue was full. Callable from callbacks, the answer
// included.
int syscfg_ask(const char* name, syscfg_answer answer, void* user);
// As syscfg_ask, with the reading handed over as syscfg_read tells it: the value, the store's
// answer that it does not hold the name, no answer (no reply in time, back-off, full queue,
// receive failure), or no store to ask (the environment's value then). The same queue and the
// same matching: one request out at a time, so a reply is never taken for another request's.
using syscfg_reading_answer = void (*)(void* user, syscfg_reading reading);
int syscfg_ask_reading(const char* name, syscfg_reading_answer answer, void* user);
// What became of the requests made with syscfg_ask, since the last syscfg_close.
struct syscfg_counts {
    uint64_t answered;   // a reply came in time
    uint64_t unanswered; // no value: no reply in time, back-off, full queue, receive failure
    uint64_t late;       // replies that came after their request had no value
    uint64_t stray;      // replies with no request out
};
[[nodiscard]] syscfg_counts syscfg_ask_counts();
// Whether a request made with syscfg_ask waits to go out or for its reply.
[[nodiscard]] bool syscfg_ask_busy();
// Closes the client socket and forgets the back-off, the distrust of the path and the requests
// made with syscfg_ask (unanswered). For tests.
void syscfg_close();

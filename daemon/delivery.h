// A channel's delivery record: repeats of frames sent, the duplicate window, the answer's wait.
//
// The repeat of each frame sent, the window in which a received SIM-data frame's seq marks its
// copies as duplicates, and the wait for the server's answer to the module's bytes.
#pragma once

#include <array>
#include <cstdint>

struct cli;
struct timer;

// A frame's repeat follows the frame after this.
constexpr uint32_t resend_interval_ms = 20;
// Resend entry: one frame waiting for its repeat.
struct rsmsg {
    cli* owner;
    uint8_t* data; // owned copy of the frame
    int len;
    struct timer* timer; // resend_interval_ms, resend_msg
    int count;           // repeats still to send
};

// A received SIM-data frame's seq is remembered this long, and a frame that carries it again is
// dropped as a duplicate.
constexpr uint32_t duplicate_window_ms = 2000;
// The duplicate list holds at most this many entries; past it the oldest go first. A server
// answers the module's frames, which leave at least net_write_interval_ms apart, so its
// duplicate window holds some 200 of them at most; only a flood reaches the bound, and it must
// not make every frame cost a scan of everything it sent. The list is a ring of this size.
constexpr int duplicate_list_max_entries = 512;

// Duplicate entry: the seq of a received SIM-data frame and when it first arrived, in
// microseconds on the timer clock.
struct msg {
    uint32_t seq;
    int64_t arrived_us;
};

// The duplicate list: the entries of the last duplicate_window_ms, oldest first, in a ring that
// the channel takes with its first SIM-data frame and keeps. Each frame would otherwise cost an
// allocation and a timer, whose firing is one more wake-up; here an entry is forgotten when the
// next frame finds it duplicate_window_ms old, and the window is measured from the arrival
// either way. Its fields are kept by the operations below alone.
struct msg_ring {
    int head = 0;  // slot of the oldest entry
    int count = 0; // entries held, some of them perhaps past their window until the next frame
    // No listed seq is above this while count > 0. Servers number their frames upward, so a new
    // frame's seq is mostly above it and is taken without a scan; it is raised with every entry
    // and left as it is when entries go, so that it may stand above every listed seq, never
    // below one (a seq below it is looked up in full).
    uint32_t top_seq = 0;
    msg incoming{}; // the entry made by msg_create, until push_msg takes or refuses it
    // Parallel arrays rather than an array of msg, which would pad every entry to 16 bytes. Left
    // unwritten until used, so that a quiet channel's pages stay untouched; the ring starts
    // again at slot 0 whenever it empties.
    std::array<uint32_t, duplicate_list_max_entries> seq;
    std::array<int64_t, duplicate_list_max_entries> arrived_us;
};

// ---- Repeats ----

// Keeps a copy of the frame and sends it again count times, resend_interval_ms apart; a SIM-data
// entry is also listed in rsmsg_list. The entry, owned by its timer, or null (logged), also when
// a SIM-data entry cannot be listed.
rsmsg* rsmsg_create(cli* c, const uint8_t* frame, int len, int type, int count);
// Sends the entry's frame again; frees the entry after its last repeat, or when a failed send
// moved the port. Timer callback of the entry's timer.
void resend_msg(rsmsg* entry);
// Frees every listed (SIM-data) repeat without sending it.
void clean_rsmsg(cli* c);
// Frees every listed repeat, forgets every duplicate entry, and empties the last sent bytes, the
// module's unsent bytes and the queue toward the module.
void clean_all_msg(cli* c);

// ---- The duplicate window ----

// The duplicate entry for seq, arriving now, not yet listed; the entries that arrived
// duplicate_window_ms or more before it are forgotten first. Null (logged) only when the
// channel's first SIM-data frame cannot get the list's ring; the entry is valid until the next
// call.
msg* msg_create(cli* c, uint32_t seq);
// Appends the entry unless its seq is listed (then the entry is refused: -1). A listed entry
// that arrived duplicate_window_ms or more before this one no longer counts: it is forgotten
// and the new one takes its place. At the bound the oldest entry goes first, logged once until
// the list empties again. 0: the frame is no duplicate.
int push_msg(cli* c, msg* entry);
// Forgets the listed entry `at` places after the oldest (0: the oldest); the list's full mark
// goes once it is empty.
void msg_destory(cli* c, int at);
// The listed entries still inside their window at this moment: those a later frame would find.
[[nodiscard]] int msg_count(const cli* c);

// ---- The wait for the server's answer ----

// The wait for the server's answer before the module's last bytes are sent again.
constexpr uint32_t no_response_interval_ms = 400;

// The server answered: the wait for its answer ends and the last sent bytes are forgotten.
void handle_sim_response(cli* c);
// No answer in time: on the first three runs in the channel's life (no_response_count is never
// reset) the module's last bytes are sent again and the wait restarts; on later runs they are
// forgotten. Timer callback of no_response_timer.
void sim_no_response(cli* c);

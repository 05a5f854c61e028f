// The loop's engine: what waits for readiness, behind a few functions, so that the registry,
// the order of dispatch and the timers (app.cpp) stay the same whichever engine waits. An
// engine reads the registry's slots (pfd) and marks the ready ones through the functions at
// the end; it keeps its own state about descriptors and never moves a slot.
#pragma once

#include <csignal>
#include <cstdint>

struct loop_engine {
    // Sets the engine up, once; later calls are cheap. False with errno set when it cannot wait.
    bool (*open)();
    // Room for a slot of fd. False when memory runs out.
    bool (*prepare)(int fd);
    // The registry grows to size slots.
    bool (*grow)(int size);
    // The slot was just appended. False when the engine refuses its descriptor (logged): the
    // registry then drops the slot again.
    bool (*added)(int slot);
    // The events of fd's slots changed, or one of them was removed. False as for added.
    bool (*changed)(int fd);
    // Compaction moved slots (their order kept).
    void (*compacted)();
    // Something is to be reported without waiting: the next wait must not block.
    bool (*busy)();
    // Waits up to usec (-1: without limit; 0: a look) with the signal mask set to mask during
    // the wait only (null: unchanged), and marks what became ready. 0, or -1 with errno set
    // when the wait failed (what was marked before the failure still counts).
    int (*wait)(int64_t usec, const sigset_t* mask);
    // Arms what ends the wait when the next timers fall due: the wait's limit in microseconds,
    // -1 when something else ends it (or nothing is pending), 0 when the time has come.
    int64_t (*arm_wake)();
    // The call that the last failed wait made, for its line.
    const char* (*failed_call)();
    // Forgets every descriptor (the registry was emptied); the engine's own descriptors stay.
    void (*clear)();
};

// ---- The registry's side, for the engines (app.cpp) ----

// Adds returned events to the slot, listing it as ready when it had none.
void loop_mark_ready(int slot, short returned);
// Lists a slot that already carries events (set outside a wait), once.
void loop_list_ready(int slot);
// Puts the ready list in slot order; an engine that marks slots out of order calls it last.
void loop_order_ready();

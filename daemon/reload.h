// The settings that may change while the daemon runs: the option files (the monitor's poll
// interval, `timeout`) and the log level KIV_LOG, read at start-up and again on SIGHUP. Every
// other setting is read at start-up only.
#pragma once

struct app_option;

// Start-up: remembers the command line and the option table for later reloads, reads KIV_LOG
// (configuration store, else environment; up to 5 tries, and without an answer the default, info)
// and chooses whether lines carry their severity as a "<N>" prefix: when KIV_LOG_PREFIX is 1, or
// when standard error is the journal's stream (JOURNAL_STREAM names its device and inode). Call
// after app_init, before the channels exist.
void reload_init(int argc, char** argv, const app_option* table, const char* progname);
// SIGHUP: reads the command line, the option files and the environment again as app_init did,
// gives every channel's monitor the new poll interval and asks the store for KIV_LOG without
// waiting (matched with its own reply, as the monitor's polls are); once the answer is in, it
// applies the level and logs one line saying what changed (and how many option-file lines were
// wrong). No answer keeps the level, with a line. Runs in the loop (app_set_reload_hook).
void reload_settings();
// What a caller of reload_start is told once the reload's summary is there (reload_last_summary).
using reload_done = void (*)(void* user);
// As reload_settings, with done(user) called once the summary is there (it may be called before
// this returns). A reload started while another waits for its answer reads KIV_LOG once more and
// ends with it. 0, or -1 when too many callers wait already (nothing started).
int reload_start(reload_done done, void* user);
// Forgets the waits of user (a caller that went away).
void reload_forget(void* user);
// The last reload's summary ("reload: ..."), as its log line gives it; "" before the first.
[[nodiscard]] const char* reload_last_summary();
// What the last reload found wrong in the option files: one "FILE:LINE: what" line each (each
// also logged as a warning), "" when nothing.
[[nodiscard]] const char* reload_last_errors();

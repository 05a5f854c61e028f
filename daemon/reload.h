// The settings that may change while the daemon runs: the option files (the monitor's poll
// interval, `timeout`) and the log level KIV_LOG, read at start-up and again on SIGHUP. Every
// other setting is read at start-up only.
#pragma once

struct app_option;

// Start-up: remembers the command line and the option table for later reloads, reads KIV_LOG
// (configuration store, else environment) and chooses whether lines carry their severity as a
// "<N>" prefix: when KIV_LOG_PREFIX is 1, or when standard error is the journal's stream
// (JOURNAL_STREAM names its device and inode). Call after app_init, before the channels exist.
void reload_init(int argc, char** argv, const app_option* table, const char* progname);
// SIGHUP: reads the command line, the option files and the environment again as app_init did,
// gives every channel's monitor the new poll interval and applies KIV_LOG, then logs one line
// saying what changed (and how many option-file lines were wrong). Runs in the loop
// (app_set_reload_hook).
void reload_settings();
// The last reload's summary ("reload: ..."), as its log line gives it; "" before the first.
[[nodiscard]] const char* reload_last_summary();
// What the last reload found wrong in the option files: one "FILE:LINE: what" line each (each
// also logged as a warning), "" when nothing.
[[nodiscard]] const char* reload_last_errors();

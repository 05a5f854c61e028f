// The daemon's run directory: where its lock and its control socket live.
#pragma once

// The directory's path: KIV_RUNDIR when set and not empty, else "/run/kiv_module". The text is
// owned by this module and stays valid for the life of the process.
[[nodiscard]] const char* rundir_path();

// Makes the directory (mode 0700) when it is missing, and checks that it is the daemon's alone:
// a directory, not a symbolic link, of root's or of the process's own user, that neither group
// nor others may write to. Null when it is; else a text that says what is wrong (static, for a
// line that names the directory), with errno set. Run before the loop; the parent directory
// is not made.
[[nodiscard]] const char* rundir_prepare();

// The daemon's run directory: where its lock and its control socket live.
#pragma once

// The directory's path: KIV_RUNDIR when set and not empty, else "/run/kiv_module". The text is
// owned by this module and stays valid for the life of the process.
[[nodiscard]] const char* rundir_path();

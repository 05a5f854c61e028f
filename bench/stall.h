// The stall scenario of the daemon benchmark (bench/stall.cpp).
#pragma once

#include <string>

// Runs the daemon's 32 serial channels against one misbehaving peer (quiet, store-hung,
// store-slow, dead-resolver, log-stopped, modem-deaf) and probes its relay for seconds; prints
// "name=value" lines. 0, or 1 when the run could not be set up, 2 for an unknown peer.
int run_stall(const std::string& bindir, const std::string& peer, int seconds);

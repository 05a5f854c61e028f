// The channel settings that start-up reads (TELPORT, KIV_SVR, KIV_ID, KIV_KEY, RMSIM,
// KIV_STRICT), their checks, and the creation of one channel per GSM module.
#pragma once

// Creates the channel's serial link (unless mode is the datagram mode) and its record: 0 when
// the record was created, -1 when not.
int channel_create(int mode, int channel, int tty_index, const char* server, int id,
                   const char* key);
// Reads and checks the channel settings and creates every channel: 0, or -1 (after a line
// naming the setting) when TELPORT or KIV_ID is refused, the server or the key setting is
// missing, or a setting got no answer from the store in all of its tries.
// Never ends the process itself; the caller decides what a refusal means.
int create_channels();

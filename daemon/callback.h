// Text link to the gateway's modem-control process: the daemon binds "/tmp/.kiv_cli%d" and
// sends to "/tmp/.kiv%d", one line per datagram.
#pragma once

#include <cstdint>
#include <sys/socket.h>
#include <sys/time.h>

struct cli;

// One channel's link. Allocated zeroed by callback_create and never freed.
struct modem_link {
    struct cli* cli;              // owning channel
    struct sockaddr_storage peer; // 128 bytes: the modem-control socket "/tmp/.kiv%d"
    socklen_t peer_len;           // the length of peer's address
    int sock;                     // the daemon's socket "/tmp/.kiv_cli%d"
    // Set while the peer's file, as last found, may not be believed: no socket, a symbolic
    // link, or another user's. Nothing is written to it then; going into that state and out of
    // it is logged once each.
    bool peer_refused;
    // A trusted verdict holds for peer_trust_cache_ms from trusted_at (timer clock), or until
    // a send fails; trusted_valid is false while none holds.
    bool trusted_valid;
    struct timeval trusted_at;
    // Set while the peer's socket file is missing or a send to it failed (the process is not
    // there); going into that state and out of it is logged once each.
    bool peer_absent;
};

// The link's state as the status query shows it: "ok", "absent" (no link, no peer socket, or
// its last send failed) or "untrusted" (see peer_refused).
[[nodiscard]] const char* modem_link_state(const modem_link* link);

// The same, looked at now rather than as the last send found it: the peer's file checked and
// a connection to it tried (never waiting), the state lines logged on a change.
[[nodiscard]] const char* modem_link_check(modem_link* link);
// A received line with its terminator. A line that does not fit is dropped (logged), and what
// follows it is read as a line of its own.
constexpr int modem_line_bytes = 512;
// The most of one received datagram that is read; the rest is lost.
constexpr int modem_datagram_bytes = 1024;
// The longest line sent; unix_write cuts what is longer.
constexpr int modem_write_max_bytes = 1000;
// The longest datagram unix_write sends: the longest line and its line feed.
constexpr int modem_write_datagram_bytes = modem_write_max_bytes + 1;
// How long a peer found trusted is believed without looking at its file again.
constexpr uint32_t peer_trust_cache_ms = 1000;

// Creates, binds (mode 0600) and registers the channel's link; stores it in c->link. Null on
// failure.
modem_link* callback_create(cli* c);
// Opens the link's socket on path and registers it for input: the descriptor (also in
// link->sock), or -1 after a logged failure.
int ata_callback_init(modem_link* link, const char* path);
// Binds sock (a new Unix datagram socket when negative) to path, replacing any file there, with
// the socket file at mode 0600: the descriptor, or -1 (a socket opened here is then closed).
int unix_datagram_sock_create(int sock, const char* path);
// Points the link's peer at the modem-control socket "/tmp/.kiv<channel>".
void set_default_path(modem_link* link, int channel);
// Socket callback of the link (object: the modem_link).
void ata_info_callback(void* obj, int events, int fd);
// Trims one received line in place and carries out the first word it starts with.
void process_ata_info(cli* c, char* line);
// Decodes a "+SIMDATA" line's hexadecimal text and sends the bytes to the server; logs and
// sends nothing when the line is malformed.
void handle_sim_data(cli* c, const char* line);
// Cuts trailing white space in place and skips leading white space: the first non-space
// character of text (an empty string for blank text).
char* chop(char* text);
// Sends data plus a line feed: bytes sent, or -1 (also without a link, and when the peer's
// socket file is absent or not to be trusted: then nothing is sent).
int unix_write(cli* c, const char* data, int len);

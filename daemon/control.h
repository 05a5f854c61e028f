// The daemon's control socket, "<run directory>/control": a Unix stream socket, mode 0600, on
// which the running daemon answers the status query from its loop; and the query's client side,
// `kiv_module --status [CHANNEL] [--json]`.
//
// Protocol: the client sends one line, "status[ CHANNEL][ json| table[ legend]]\n" or
// "reload\n"; the daemon answers "OK\n" and a daemon-wide line and one line per channel
// (key=value fields; a channel asked for alone, its line alone), one JSON object (the daemon's
// fields and the channel array), the 80-column table, or the reload's summary; or
// "ERR <text>\n"; then closes.
// The daemon never waits on a client: every read and write is non-blocking, and a client that
// has not taken its whole answer within control_client_deadline_ms is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

// The socket's name inside the run directory.
constexpr const char* control_socket_name = "control";
// How long a client may take, from its connection to the end of its answer, before the daemon
// drops it; also how long the query waits for the daemon's answer.
constexpr uint32_t control_client_deadline_ms = 2000;
// Clients served at once; a connection beyond them is closed at once.
constexpr int control_max_clients = 8;
// The longest request line, its line feed included.
constexpr std::size_t control_request_bytes = 64;

// The query's exit statuses beside 0: a channel that does not exist or a bad argument, no daemon
// listening (the LSB status convention's "not running"), and a daemon that did not answer in time
// or whose socket this user may not reach (the convention's "unknown").
constexpr int control_exit_reload_errors = 1; // the reload ran, but option-file lines were wrong
constexpr int control_exit_no_channel = 2;
constexpr int control_exit_not_running = 3;
constexpr int control_exit_no_answer = 4;

// The daemon-wide line of the query, at its longest.
constexpr std::size_t control_header_bytes = 256;
// The version that the query's header names. Call before control_open.
void control_set_version(const char* version);
// Creates the run directory when it is missing (mode 0700), binds the socket there (a socket
// left by an earlier daemon is replaced) and registers it with the loop: 0, or -1 (logged) when
// the socket cannot be made; the daemon runs on without it. Call once the channels exist.
int control_open();
// Unregisters and closes the socket and every client, and removes the socket file. For tests.
void control_close();
// The answer to one request line (without its line feed) into a buffer owned by the caller
// (free()), its length in *length: "OK\n..." or "ERR ...\n". Null when memory runs out. For
// "reload" the answer is the last reload's summary: the caller has run the reload (reload_start)
// and waited for its end.
[[nodiscard]] char* control_answer(const char* request, std::size_t* length);

// The client: args are the words after --status. Asks the daemon, prints the answer on standard
// output (an error on standard error) and returns the exit status: 0, or one of the above.
[[nodiscard]] int control_query(int argc, char** argv);
// `kiv_module --reload`: asks the daemon to reload as on SIGHUP and prints what changed, then
// each option-file line it passed over (file and line, on standard error, exit 1); otherwise
// the exit status as for the query.
[[nodiscard]] int control_reload();
// Sends one request line (without its line feed) and prints the answer: the exit status.
[[nodiscard]] int control_exchange(const char* request);

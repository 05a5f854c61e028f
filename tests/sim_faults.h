// Failing calls inside the simulated life: the test binary defines the system calls that the
// daemon's modules make (sends and receives, reads and writes, opens), so that the world can
// make the next call of one of them fail with a plausible errno at an instant of its choosing.
// Every failure is written to a ledger with its simulated instant. Only the daemon's own calls
// fail: none while the world acts (its peers use the same calls), none from another thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simfault {

enum Row {
    row_sendto,
    row_send,
    row_recvfrom,
    row_recv,
    row_recvmmsg,
    row_read,
    row_write,
    row_open,
    row_count
};

struct Entry {
    Row row;
    int error;
    int64_t at_us; // simulated time of the failed call
};

const char* row_name(Row row);
int row_error(Row row);
// The row of a name, or row_count.
Row row_of(const char* name);

// The next call of row from the daemon fails (once).
void arm(Row row);
// Whether calls may fail now: on while the daemon's loop runs, off while the world acts.
// Returns the previous setting.
bool set_enabled(bool on);
// The simulated clock the ledger records.
void set_clock(int64_t (*now_us)());

// The ledger: the last `ledger_capacity` failures (kept in place, so that it does not grow the
// heap it is judged by), and how many there were in all.
constexpr std::size_t ledger_capacity = 4096;
uint64_t failures();
// The failure number n (from 0), while it is among the last ledger_capacity.
const Entry& entry(uint64_t n);

} // namespace simfault

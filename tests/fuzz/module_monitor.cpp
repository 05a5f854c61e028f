// Fuzz target: the configuration store's replies to the module monitor's status requests
// (LINE<n>_GSM_STATUS) and the reboot decision taken on them. The input is split at line feeds;
// each piece starts with a byte that picks the status poll (even) or the re-registration check
// (odd), and the rest is the store's reply datagram to the request that follows.
//
// Checked: a reboot word ("MSRB" from the poll, "MHRB" from the re-registration check) goes to
// the modem-control process exactly when the reply carries a value that is not "LOGIN"; the
// poll is always armed again, and a reboot always pushes the re-registration a full interval
// ahead.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <poll.h>

#include "app.h"
#include "channel_rig.h"
#include "cli.h"
#include "fuzz_support.h"
#include "mmon.h"
#include "store.h"
#include "syscfg.h"
#include "timer.h"

namespace {

constexpr std::size_t max_pieces = 16;
constexpr int store_wait_ms = 2000;
// The longest value a reply can carry: the reply buffer less its ">" and its terminator.
constexpr std::size_t reply_room = 511;

kiv_tools::Store* store = nullptr;
int sent_so_far = 0;

// The value the client must make of a reply datagram, or false when it holds none.
bool value_of(const std::string& reply, std::string* value) {
    if (reply.empty() || reply[0] != '>') return false;
    std::string kept = reply.substr(0, reply_room);
    *value = std::string(kept.c_str()).substr(1);
    return true;
}

bool words_hold(const std::vector<std::string>& words, const std::string& word) {
    for (const std::string& w : words) {
        if (w == word + "\n") return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::rig();
    store = new kiv_tools::Store();
    if (!store->start()) fuzz::fail("stand-in store does not start");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::channel_rig& r = fuzz::rig();
    mmon* m = r.datagram->mmon;
    if (m == nullptr) fuzz::fail("the channel has no monitor");
    for (const std::string& piece : fuzz::split_input(data, size, max_pieces)) {
        if (piece.empty()) continue;
        // As in the store target: the back-off after a slow reply never spans two requests.
        syscfg_close();
        const bool second = (static_cast<uint8_t>(piece[0]) & 1) != 0;
        const std::string reply = piece.substr(1);
        store->set_raw_replies({reply});
        (void)fuzz::rig_drain();
        stop_timer(m->state_timer2);
        if (second)
            module_state_moning2(m);
        else
            module_state_moning(m);
        sent_so_far += 1;
        if (!store->wait_replies(sent_so_far, store_wait_ms)) fuzz::fail("store did not answer");
        // The reply is taken when the loop finds the client's socket readable.
        for (int pass = 0; syscfg_ask_busy() && pass < store_wait_ms; ++pass) {
            pollfd none{-1, 0, 0};
            (void)::poll(&none, 1, 1);
            (void)_app_schedule();
        }
        std::vector<std::string> words = fuzz::rig_modem_words(r.datagram->channel);
        std::string value;
        const bool reboot = value_of(reply, &value) && value != "LOGIN";
        const char* word = second ? "MHRB" : "MSRB";
        if (words_hold(words, word) != reboot)
            fuzz::fail(reboot ? "no reboot for a module not logged in"
                              : "reboot of a logged-in module",
                       reply);
        if (!second && !timer_pending(m->state_timer)) fuzz::fail("the poll is not armed again");
        if (reboot && (!timer_pending(m->state_timer2) ||
                       timer_interval(m->state_timer2) != reregistration_interval_ms))
            fuzz::fail("a reboot without the re-registration a full interval ahead");
    }
    return 0;
}

// Fuzz target: replies of the configuration store. The input is split at line feeds into reply
// datagrams; the first answers a getsyscfg, all of them (at most eight, then the end marker)
// answer a listing. The answers come from the stand-in store's thread, which sends exactly the
// datagrams it is given, because the client empties its socket before each request and so a
// reply queued in advance would never be read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "store.h"
#include "syscfg.h"

namespace {

// The client's socket accepts ten waiting datagrams; more would be dropped by the sender and
// the listing would wait out its time for an end marker that never comes.
constexpr std::size_t max_listing_datagrams = 8;
constexpr int store_wait_ms = 2000;
constexpr std::size_t reply_room = 511;

kiv_tools::Store* store = nullptr;
int sent_so_far = 0;

// Waits until the store has sent everything asked of it, so that no datagram of this input
// arrives during the next one.
void settle(std::size_t datagrams) {
    sent_so_far += static_cast<int>(datagrams);
    if (!store->wait_replies(sent_so_far, store_wait_ms)) fuzz::fail("store did not answer");
}

struct listing {
    int calls = 0;
};

int on_setting(void* user, const char* name, const char* value) {
    auto* l = static_cast<listing*>(user);
    ++l->calls;
    // Both texts must be readable and terminated; the sanitizers watch these reads.
    std::size_t n = std::strlen(name);
    std::size_t v = std::strlen(value);
    if (n + v >= reply_room) fuzz::fail("setting longer than the reply");
    // A setting named STOP asks to end the listing, which must still read up to the marker.
    return std::strcmp(name, "STOP") == 0 ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_sandbox();
    fuzz::quiet_log();
    store = new kiv_tools::Store();
    if (!store->start()) fuzz::fail("stand-in store does not start");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // A reply that timed out (a slow machine) costs its own input only: the back-off it started
    // is forgotten before the next, which would otherwise be a no-op.
    syscfg_close();
    std::vector<std::string> replies;
    {
        std::string text(reinterpret_cast<const char*>(data), size);
        std::size_t start = 0;
        while (replies.size() < max_listing_datagrams) {
            std::size_t end = text.find('\n', start);
            replies.push_back(text.substr(start, end == std::string::npos ? end : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }

    const std::string first = replies.front();
    store->set_raw_replies({first});
    const char* value = getsyscfg("KIV_SVR");
    settle(1);
    if (value != nullptr) {
        // The value is the text after ">" as received: cut at the room for the reply and at the
        // first NUL, nothing else removed.
        std::string expected = first.substr(0, reply_room);
        expected = expected.c_str();
        if (expected.empty() || expected[0] != '>' || expected.substr(1) != value)
            fuzz::fail("getsyscfg value differs from the reply", expected);
    } else if (!first.empty() && first[0] == '>' && first.size() <= reply_room) {
        fuzz::fail("getsyscfg dropped a value reply", first);
    }

    replies.emplace_back("!OK");
    store->set_raw_replies(replies);
    listing seen;
    const int rc = syscfg_enum(on_setting, &seen);
    settle(replies.size());
    if (rc != 0 && rc != -1) fuzz::fail("syscfg_enum result", std::to_string(rc));
    if (seen.calls > static_cast<int>(replies.size()) - 1) fuzz::fail("more settings than replies");
    return 0;
}

// Fuzz target: one configuration file, read through a memory stream, against a table with
// every option type.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "app.h"
#include "fuzz_support.h"
#include "option_tables.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // fmemopen refuses an empty buffer; an empty file is an empty stream all the same.
    static char empty = '\0';
    void* buffer = size > 0 ? const_cast<uint8_t*>(data) : static_cast<void*>(&empty);
    FILE* file = ::fmemopen(buffer, size > 0 ? size : 1, "r");
    if (file == nullptr) return 0;
    if (size == 0) (void)std::fgetc(file);
    if (app_read_config(fuzz::every_type_options, file) != 0) fuzz::fail("app_read_config result");
    std::fclose(file);
    fuzz::check_option_store(fuzz::every_type_options);
    app_options_clear();
    return 0;
}

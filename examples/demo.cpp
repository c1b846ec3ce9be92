// The kit's demo: starts the kit's libraries on the virtual cards of the kit
// folder and prints what it sees.
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "tkx/quillog.h"
#include "tkx/types.h"

int main() {
    std::string home = tkx::platform::KitHome();
    std::printf("TKX kit demo\n  kit folder: %s\n", home.empty() ? "(unavailable)" : home.c_str());

    LogBufData versions;
    uint32_t length = 0;
    if (LOG_GetBufData(0, &versions, sizeof(versions), &length) == 0) {
        const uint16_t* v = versions.entry[0].version;
        std::printf("  logging library version %u.%u.%u.%u\n", v[0], v[1], v[2], v[3]);
    }
    return 0;
}

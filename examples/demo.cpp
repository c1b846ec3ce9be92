// The kit's demo: starts the kit's libraries on the virtual cards of the kit
// folder and prints what it sees.
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "tkx/quillog.h"
#include "tkx/tolvane.h"
#include "tkx/types.h"

namespace {

const char* ModelOfType(uint8_t type) {
    switch (type) {
        case 20: return "TKXA";
        case 24: case 25: return "TKXB";
        case 52: return "TKXC";
        case 56: case 57: return "TKXD";
        case 22: return "TKXE";
        default: return "?";
    }
}

// The cards that the driver-package client finds and numbers.
void ShowCards() {
    const uint32_t pid = tkx::platform::CurrentProcessId();
    int32_t rc = COM_CLI_Init(0, pid);
    if (rc != 0) {
        std::printf("  COM_CLI_Init: %d (%s)\n", rc,
                    rc == COM_CLI_NO_CARD ? "no card: is the virtual card host running?" : "failed");
        return;
    }
    int32_t n = 0;
    COM_CLI_GetCardNum(&n);
    std::printf("  COM_CLI_Init: 0, %d card(s)\n", n);
    for (int32_t card = 1; card <= n; ++card) {
        CardInfo info;
        COM_CLI_GetCardInfo(card, &info);
        std::printf("  card %d: %s, type %u, dial %u, physical type %u, card version %u.%u.%u.%u, "
                    "system version %u.%u.%u.%u\n",
                    card, ModelOfType(info.firmwareType), info.firmwareType, info.physicalNo, info.physicalType,
                    info.versionA[0], info.versionA[1], info.versionA[2], info.versionA[3], info.versionB[0],
                    info.versionB[1], info.versionB[2], info.versionB[3]);
        CliCmdBlock block;
        std::memset(&block, 0, sizeof block);
        block.command = 1;
        if (card == 1 && COM_CLI_GetSystemInfo(&block) == 0) {
            uint32_t count = 0;
            std::memcpy(&count, block.reply, sizeof count);
            std::printf("    (the driver counts %u card(s))\n", count);
        }
    }
    COM_CLI_Exit();
}

}  // namespace

void ShowService();  // demo_service.cpp

int main() {
    std::string home = tkx::platform::KitHome();
    std::printf("TKX kit demo\n  kit folder: %s\n", home.empty() ? "(unavailable)" : home.c_str());

    LogBufData versions;
    uint32_t length = 0;
    if (LOG_GetBufData(0, &versions, sizeof(versions), &length) == 0) {
        const uint16_t* v = versions.entry[0].version;
        std::printf("  logging library version %u.%u.%u.%u\n", v[0], v[1], v[2], v[3]);
    }
    ShowCards();
    ShowService();
    return 0;
}

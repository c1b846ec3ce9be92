// The kit's demo: starts the kit's libraries on the virtual cards of the kit
// folder and prints what it sees.
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "tkx/quillog.h"
#include "tkx/ravik.h"
#include "tkx/tolvane.h"
#include "tkx/types.h"

void ShowMotion();  // demo_motion.cpp

namespace {

// Maps a card's firmware type to its model name; types 25 and 57 share the names of 24 and 56, and
// any type not listed gives "?".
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
    // The driver-package client is started for this process; on COM_CLI_NO_CARD the hint points at
    // the virtual card host, and any other failure just prints its code.
    int32_t rc = COM_CLI_Init(0, pid);
    if (rc != 0) {
        std::printf("  COM_CLI_Init: %d (%s)\n", rc,
                    rc == COM_CLI_NO_CARD ? "no card: is the virtual card host running?" : "failed");
        return;
    }
    int32_t n = 0;
    // n starts at 0, so unless the call reports cards the loop below prints none.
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
        // The system-info request is sent once, for card 1 only, with a zeroed block whose command
        // is 1; the first four reply bytes are copied into count rather than cast, so their
        // alignment does not matter.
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

// A card with a nonzero fpga answer is told apart by it: type 24 then reads "TKXB (type 25)" and
// 56 reads "TKXD (type 57)"; without fpga the plain type mapping applies.
const char* ModelOfAnswer(uint32_t type, uint32_t fpga) {
    if (fpga != 0) return type == 24 ? "TKXB (type 25)" : type == 56 ? "TKXD (type 57)" : "?";
    return ModelOfType(static_cast<uint8_t>(type));
}

// The motion library started as an application starts it: AXC_Init learns the
// cards from the card service and opens them through the driver-package
// client; then its cards, axes, versions and last log line; then AXC_Exit.
void ShowMotionLibrary() {
    std::printf("Motion library\n");
    const int32_t rc = AXC_Init();
    std::printf("  AXC_Init: %d\n", rc);
    // -8 (card set-up refused, library still started) goes on to list what the library sees; any
    // other failure prints the last log line and returns without AXC_Exit.
    if (rc != 0 && rc != -8) {
        uint8_t level = 0;
        uint32_t code = 0, present = 0;
        char text[101] = {};
        if (AXC_ReadLog(0, -1, &level, &code, text, &present) == 0 && present != 0)
            std::printf("  last log line: code 0x%x \"%s\"\n", code, text);
        return;
    }
    const int32_t cards = AXC_GetBoardNum();
    const int32_t axes = AXC_GetMaxAxe();
    std::printf("  %d card(s), %d axes\n", cards, axes);
    // Axes are numbered across cards in order: a first card with 4 axes takes 1-4, so the next
    // card's axes begin at 5.
    int32_t first = 1;
    for (int32_t card = 1; card <= cards; ++card) {
        uint32_t type = 0, fpga = 0, count = 0, v[4] = {}, s[4] = {}, n = 0;
        AXC_ReadCardType(card, &type);
        AXC_ReadCardFpga(card, &fpga);
        AXC_GetAxis(card, &count);
        // The selector carries the card in its high byte; the low byte 6 gives the card version
        // and 5 the system version.
        AXC_ReadVersion(static_cast<uint32_t>(card) << 8 | 6, v, &n);
        AXC_ReadVersion(static_cast<uint32_t>(card) << 8 | 5, s, &n);
        std::printf("  card %d: %s, ", card, ModelOfAnswer(type, fpga));
        if (count > 0)
            std::printf("axes %d-%d", first, first + static_cast<int32_t>(count) - 1);
        else
            std::printf("no axes");
        std::printf(", card version %u.%u.%u.%u, system version %u.%u.%u.%u\n", v[0], v[1], v[2],
                    v[3], s[0], s[1], s[2], s[3]);
        first += static_cast<int32_t>(count);
    }
    for (int32_t axis = 1; axis <= axes; ++axis) {
        double position = 0.0;
        uint32_t status = 0;
        AXC_ReadActualPosition(axis, &position);
        AXC_ReadAxisStatus(axis, &status);
        std::printf("  axis %2d: position %.0f, status 0x%x\n", axis, position, status);
    }
    uint32_t v[4] = {}, n = 0;
    // Selectors without a card byte: 2 the motion library's own version, 7 the card service's.
    if (AXC_ReadVersion(2, v, &n) == 0)
        std::printf("  motion library version %u.%u.%u.%u\n", v[0], v[1], v[2], v[3]);
    if (AXC_ReadVersion(7, v, &n) == 0)
        std::printf("  card service version %u.%u.%u.%u\n", v[0], v[1], v[2], v[3]);
    uint8_t level = 0;
    uint32_t code = 0, present = 0;
    char text[101] = {};
    if (AXC_ReadLastLog(0, &level, &code, text, &present) == 0 && present != 0)
        std::printf("  last log line: level %u, code 0x%x, \"%s\"\n", level, code, text);
    // The motion part runs while the library is still started, before AXC_Exit.
    ShowMotion();
    std::printf("Shutdown\n  AXC_Exit: %d\n", AXC_Exit());
}

}  // namespace

bool PrepareService();  // demo_service.cpp
void ShowService();
void RemoveService();

int main() {
    std::string home = tkx::platform::KitHome();
    std::printf("TKX kit demo\n  kit folder: %s\n", home.empty() ? "(unavailable)" : home.c_str());

    LogBufData versions;
    uint32_t length = 0;
    // The buffer must be at least 176 bytes or the call returns -1; entry 0 holds the logging
    // library's version.
    if (LOG_GetBufData(0, &versions, sizeof(versions), &length) == 0) {
        const uint16_t* v = versions.entry[0].version;
        std::printf("  logging library version %u.%u.%u.%u\n", v[0], v[1], v[2], v[3]);
    }
    ShowCards();
    // The service must be in place before AXC_Init, which learns the cards from it; if preparing
    // fails, neither the service nor the motion library is shown, and nothing is removed.
    if (PrepareService()) {
        ShowService();
        ShowMotionLibrary();
        RemoveService();
    }
    return 0;
}

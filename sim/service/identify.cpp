// Identification through the driver-package client: the cards as it numbers
// them (by dial), with the records its system information gives.
#include "identify.h"

#include <cstring>

#include "platform.h"
#include "tkx/tolvane.h"

namespace tkx::dervan {

namespace {

// The system-information command whose reply starts with a 32-bit count, copied below into the
// set's physicalCount.
constexpr uint32_t kSysInfoBoardNum = 1;
constexpr uint32_t kSysInfoBoardInfo = 2;

// Fills *error, when one is given, with the call's name and result code (for example "COM_CLI_Init
// returned 5"), and returns false so that callers can return it directly.
bool Fail(std::string* error, const char* what, int32_t result) {
    if (error) *error = std::string(what) + " returned " + std::to_string(result);
    return false;
}

}  // namespace

// Builds a local set and copies it to *cards only at the end, so a failure leaves *cards
// untouched; each failure after a successful init calls COM_CLI_Exit before it returns.
bool IdentifyCards(CardSet* cards, std::string* error) {
    int32_t r = COM_CLI_Init(0, platform::CurrentProcessId());
    if (r != 0) return Fail(error, "COM_CLI_Init", r);
    CardSet set;
    int32_t n = 0;
    COM_CLI_GetCardNum(&n);
    CliCmdBlock block{};
    block.command = kSysInfoBoardNum;
    r = COM_CLI_GetSystemInfo(&block);
    if (r != 0) {
        COM_CLI_Exit();
        return Fail(error, "COM_CLI_GetSystemInfo", r);
    }
    uint32_t driverCount = 0;
    std::memcpy(&driverCount, block.reply, sizeof driverCount);
    set.count = n;
    set.physicalCount = static_cast<int32_t>(driverCount);
    // Cards are numbered from 1 here; each card adds one record to cards and one to physicalCards,
    // so the two vectors stay index-aligned.
    for (int32_t card = 1; card <= n; ++card) {
        CliCmdBlock b{};
        b.command = kSysInfoBoardInfo;
        b.paramCount = 1;
        b.params[0] = static_cast<uint32_t>(card);
        r = COM_CLI_GetSystemInfo(&b);
        if (r != 0) {
            COM_CLI_Exit();
            return Fail(error, "COM_CLI_GetSystemInfo", r);
        }
        CardInfo info{};
        std::memcpy(&info, b.reply, sizeof info);
        set.cards.push_back(info);
        CardInfo table{};
        COM_CLI_GetCardInfo(card, &table);
        set.physicalCards.push_back(table);
    }
    COM_CLI_Exit();
    *cards = set;
    return true;
}

}  // namespace tkx::dervan

// One table of register names (regnames.h); docs/VIRTUAL_CARDS.md lists the
// same names.
#include "regnames.h"

#include "compare.h"

namespace tkx::sim {

namespace {

// One register offset paired with its name. Each table below is scanned in order, so the first
// entry with a matching offset wins.
struct Named {
    uint32_t reg;
    const char* name;
};

// Offsets in an axis's window ((k - 1) * 0x100 + r): "axis<k>.<name>".
const Named kAxisNames[] = {
    {0x00, "pulse-count"},   {0x04, "start-speed"},     {0x08, "drive-speed"},     {0x0c, "end-speed"},
    {0x10, "acceleration"},  {0x14, "jerk"},            {0x18, "decel-distance"},  {0x1c, "multiplier"},
    {0x20, "deceleration"},  {0x28, "position"},        {0x2c, "speed"},           {0x34, "encoder"},
    {0x38, "command-state"}, {0x3c, "status"},          {0x40, "s-curve-speed-1"}, {0x44, "s-curve-speed-2"},
    {0x48, "s-curve-speed-3"}, {0x4c, "s-curve-speed-4"}, {0x50, "new-target"},    {0x54, "override"},
    {0x58, "latch"},         {0x60, "command-word"},
};

// Registers of the card.
const Named kCardNames[] = {
    {0x800, "ic-check"},          {0x808, "keep-flag"},         {0x80c, "input-logic"},
    {0x814, "inputs"},            {0x81c, "outputs"},           {0x820, "servo-word"},
    {0x824, "axis-logic-1"},      {0x828, "axis-logic-2"},      {0x82c, "axis-enable-1"},
    {0x830, "axis-enable-2"},     {0x834, "axis-inputs-1"},     {0x838, "axis-inputs-2"},
    {0x83c, "compare1.control"},  {0x840, "compare2.control"},  {0x844, "compare1.count"},
    {0x848, "compare2.count"},    {0x84c, "compare1.width"},    {0x850, "compare2.width"},
    {0x854, "compare1.interval"}, {0x858, "compare2.interval"}, {0x85c, "compare1.status"},
    {0x860, "compare2.status"},   {0x868, "filter-request"},    {0x86c, "filter-ack-0"},
    {0x870, "filter-ack-1"},      {0x87c, "handwheel-ratio"},   {0x880, "handwheel"},
    {0x884, "ident"},             {0x898, "filter-answer-0"},   {0x89c, "filter-answer-1"},
    {0x8e0, "analog-1"},          {0x8e4, "analog-2"},          {0x8e8, "analog-3"},
    {0x8ec, "analog-4"},
};

// Offsets in a flash mailbox (A at 0x8a4, B at 0x8c4): "mailbox<X>.<name>".
const Named kMailboxNames[] = {
    {reg::kMbCommand, "command"}, {reg::kMbAddress, "address"}, {reg::kMbWriteData, "write-data"},
    {reg::kMbReadData, "read-data"}, {reg::kMbStart, "start"},   {reg::kMbBusy, "busy"},
};

// Scans a table for an exact offset and returns nullptr when none matches, so each caller can fall
// back to an empty name.
template <size_t N>
const char* Lookup(const Named (&table)[N], uint32_t reg) {
    for (const auto& n : table) {
        if (n.reg == reg) return n.name;
    }
    return nullptr;
}

}  // namespace

// Returns the name for a byte offset, or an empty string when the offset is unaligned, past the
// register space, or unnamed. The ranges are checked in this order: axis windows, mailboxes, card
// registers, then compare tables. With the 0x100 window given above, 0x128 gives 0x28 "position"
// in window 2, so the result is "axis2.position".
std::string RegisterName(uint32_t r) {
    if (r % 4 != 0 || r >= reg::kSpaceBytes) return std::string();
    if (r < 8 * reg::kAxisWindow) {
        const char* name = Lookup(kAxisNames, r % reg::kAxisWindow);
        return name ? "axis" + std::to_string(r / reg::kAxisWindow + 1) + "." + name : std::string();
    }
    // Each mailbox covers offsets from its base up to base + kMbBusy, inclusive. An offset in that
    // span without a name returns empty at once, so the card table is never searched for it.
    for (uint32_t at : {reg::kMailboxA, reg::kMailboxB}) {
        if (r < at || r > at + reg::kMbBusy) continue;
        const char* name = Lookup(kMailboxNames, r - at);
        return name ? std::string(at == reg::kMailboxA ? "mailboxA." : "mailboxB.") + name : std::string();
    }
    if (const char* name = Lookup(kCardNames, r)) return name;
    // Both channels' compare tables are treated as one block starting at table 0. The channel
    // comes from comparing the offset with table 1's start, and `half`, the distance between the
    // two starts, turns the offset into a word index within its own channel.
    const uint32_t tables = reg::kCompareTable[0];
    const uint32_t half = reg::kCompareTable[1] - tables;
    if (r >= tables && r < tables + 4 * reg::kCompareTableEntries) {
        const uint32_t channel = r < reg::kCompareTable[1] ? 1 : 2;
        return "compare" + std::to_string(channel) + ".table[" + std::to_string(((r - tables) % half) / 4) + "]";
    }
    return std::string();
}

}  // namespace tkx::sim

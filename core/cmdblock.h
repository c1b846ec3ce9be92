// The command block that carries one operation to the command portal, and the
// 102 command codes with their names and targets, as one table.
//
// Both areas of a block are packed without alignment: a double may start at
// any byte offset. They are read and written only through the accessors
// below (memcpy), never through a cast pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tkx::core {

// Size of each of the two areas; every accessor bounds its offset by it, and the layout assertions
// below depend on it.
constexpr size_t kCmdAreaBytes = 512;

// The layout puts cmd at byte 0, reserved at 4..19, target at 20, param at 24..535 and result at
// 536..1047. The assertions after the struct pin these offsets and the total of 1048 bytes, so any
// change to a field must keep them.
struct CmdBlock {
    uint32_t cmd;                   // command code
    uint8_t reserved[16];           // zero; read by nobody
    int32_t target;                 // axis, card, group or axis count, by command
    uint8_t param[kCmdAreaBytes];   // parameter area
    // Follows param directly: byte 536 of the block is byte 0 of the result area, with no gap
    // between them.
    uint8_t result[kCmdAreaBytes];  // result area

    // ---- Parameter area (byte offsets) ------------------------------------
    uint32_t ParamU32(size_t off) const { return Load<uint32_t>(param, off); }
    // Reads the same four bytes as ParamU32 as a signed value. off is a byte offset, so an odd
    // offset such as 3 is accepted.
    int32_t ParamI32(size_t off) const { return Load<int32_t>(param, off); }
    // Reads eight bytes at off. Any off from 0 to 504 works; 505 or more reads as 0.0, because the
    // value would cross the end of the area.
    double ParamF64(size_t off) const { return Load<double>(param, off); }
    // A value that would cross the end of the area is dropped without any report. For example, a
    // u32 at 509 needs bytes 509..512 and is not written.
    void SetParamU32(size_t off, uint32_t v) { Store(param, off, v); }
    void SetParamI32(size_t off, int32_t v) { Store(param, off, v); }
    // The double is copied byte for byte in the host's own representation, so the two ends must
    // share it.
    void SetParamF64(size_t off, double v) { Store(param, off, v); }

    // ---- Result area: wN is the u32 at byte 4N ----------------------------
    uint32_t ResultWord(size_t n) const { return Load<uint32_t>(result, WordOffset(n)); }
    // Reads the same word as ResultWord(n), taken as signed.
    int32_t ResultI32(size_t n) const { return Load<int32_t>(result, WordOffset(n)); }
    // Unlike the word accessors, this takes a byte offset, not a word index. ResultF64(8) reads
    // bytes 8..15, which are words 2 and 3.
    double ResultF64(size_t off) const { return Load<double>(result, off); }
    // An n of 128 or more is dropped: WordOffset maps it to 512, and the bound in Store refuses
    // that offset.
    void SetResultWord(size_t n, uint32_t v) { Store(result, WordOffset(n), v); }
    void SetResultI32(size_t n, int32_t v) { Store(result, WordOffset(n), v); }
    // Takes a byte offset, as ResultF64 does, so it can overlap any pair of words.
    void SetResultF64(size_t off, double v) { Store(result, off, v); }

private:
    // Byte offset of word n; a word past the area gives an offset that no
    // access accepts (4 * n could wrap for a huge n).
    static size_t WordOffset(size_t n) { return n < kCmdAreaBytes / 4 ? 4 * n : kCmdAreaBytes; }

    // A value that does not fit the area reads as 0 and is not written.
    template <typename T>
    static T Load(const uint8_t* area, size_t off) {
        // Value-initialised so that an out-of-range read returns zero, not indeterminate bytes.
        T v{};
        // The bound is written as off <= 512 - sizeof(T), so off + sizeof(T) is never computed and
        // cannot wrap; sizeof(T) is at most 8 here. For a u32, off 508 reads bytes 508..511 and
        // off 509 returns 0.
        if (off <= kCmdAreaBytes - sizeof(T)) std::memcpy(&v, area + off, sizeof(T));
        return v;
    }
    // Uses the same bound as Load, so a value that reads as 0 at some offset is also one that is
    // not written there.
    template <typename T>
    static void Store(uint8_t* area, size_t off, T v) {
        // An out-of-range write leaves the area unchanged and gives the caller no signal.
        if (off <= kCmdAreaBytes - sizeof(T)) std::memcpy(area + off, &v, sizeof(T));
    }
};

// 4 + 16 + 4 + 512 + 512 makes 1048. There is no padding, because target falls on a multiple of 4
// and everything else is bytes.
static_assert(sizeof(CmdBlock) == 1048, "CmdBlock is 1048 bytes");
// reserved starts right after the four bytes of cmd.
static_assert(offsetof(CmdBlock, reserved) == 4, "CmdBlock.reserved");
static_assert(offsetof(CmdBlock, target) == 20, "CmdBlock.target");
// param follows target's four bytes at 20..23.
static_assert(offsetof(CmdBlock, param) == 24, "CmdBlock.param");
// 24 + 512 gives 536 for the result area.
static_assert(offsetof(CmdBlock, result) == 536, "CmdBlock.result");

// A zeroed block with code and target.
inline CmdBlock MakeCmdBlock(uint32_t cmd, int32_t target) {
    // Declared without initialisation; the memset that follows zeroes every byte, reserved and
    // both areas included.
    CmdBlock b;
    std::memset(&b, 0, sizeof b);
    // Only cmd and target are set. Callers fill the parameter area afterwards through the SetParam
    // accessors.
    b.cmd = cmd;
    b.target = target;
    return b;
}

// What a command's target names.
enum class CmdTarget : uint8_t {
    Axis,    // an axis number (the handwheel codes: the card's first axis)
    Count,   // an axis count 1..8 (multi-axis commands)
    Group,   // an interpolation group 1..16
    Card,    // a card number
    None,    // 0 (the two counts of the system)
    Unread,  // not read (CMD_GetHandwheelMode takes its axis from the parameters)
};

// Command code families (bits 24-31).
enum CmdFamily : uint32_t {
    // The family is the top byte of a code: 0x10010000 >> 24 gives 0x10.
    kFamilyAxis = 0x10,
    kFamilyGroup = 0x20,
    kFamilyCardIo = 0x30,
    kFamilySystem = 0x40,
};
// Ignores the low 24 bits. CmdFamilyOf(0x30070000) gives 0x30, which is kFamilyCardIo.
constexpr uint32_t CmdFamilyOf(uint32_t code) { return code >> 24; }

// The command codes, in rising order: X(name, code, target). The C++ name is
// CMD_<name>.
#define TKX_COMMAND_CODES(X)                                        \
    X(SetOverride, 0x10010000, Axis)                                \
    X(ReadParameter, 0x10020000, Axis)                              \
    X(WriteParameter, 0x10030000, Axis)                             \
    X(ReadActualPosition, 0x10050000, Axis)                         \
    X(ReadActualVelocity, 0x10060000, Axis)                         \
    X(ReadStatus, 0x10070000, Axis)                                 \
    X(ReadAxisInfo, 0x10090000, Axis)                               \
    X(Stop, 0x100d0000, Axis)                                       \
    X(TouchProbe, 0x100e0000, Axis)                                 \
    X(AbortTrigger, 0x100f0000, Axis)                               \
    X(ReadTouchProbeStatus, 0x100f0001, Axis)                       \
    X(ImmediateStop, 0x10100000, Axis)                              \
    X(MoveAbsolute, 0x10110000, Axis)                               \
    X(MoveRelative, 0x10120000, Axis)                               \
    X(MoveVelocity, 0x10130000, Axis)                               \
    X(SetPosition, 0x10140000, Axis)                                \
    X(UpdatePosition, 0x10200001, Axis)                             \
    X(ComparePulse, 0x10220001, Axis)                               \
    X(CompareData, 0x10230001, Axis)                                \
    X(CompareLinearPosition, 0x10240001, Axis)                      \
    X(CompareStop, 0x10270001, Axis)                                \
    X(ReadCompareStatus, 0x10280001, Axis)                          \
    X(SetBacklash, 0x10290001, Axis)                                \
    X(HomeWithParameter, 0x102a0001, Axis)                          \
    X(StartBacklash, 0x102b0001, Axis)                              \
    X(EndBacklash, 0x102c0001, Axis)                                \
    X(MultiMove, 0x102d0001, Count)                                 \
    X(MultiVelocity, 0x102e0001, Count)                             \
    X(MultiHome, 0x102f0001, Count)                                 \
    X(MultiStop, 0x10300001, Count)                                 \
    X(MultiImmediateStop, 0x10310001, Count)                        \
    X(SetAxisLJ, 0x10320001, Axis)                                  \
    X(SetAxisLJValue, 0x10330001, Axis)                             \
    X(SetHandwheelMode, 0x10340001, Axis)                           \
    X(SetOutMode, 0x10350001, Axis)                                 \
    X(SetDir, 0x10360001, Axis)                                     \
    X(SetEncoderMode, 0x10370001, Axis)                             \
    X(SetEncoder, 0x10380001, Axis)                                 \
    X(GetEncoder, 0x10390001, Axis)                                 \
    X(EnableEl, 0x103a0001, Axis)                                   \
    X(EnableOrg, 0x103b0001, Axis)                                  \
    X(EnableAlm, 0x103c0001, Axis)                                  \
    X(SetElLogic, 0x103d0001, Axis)                                 \
    X(SetOrgLogic, 0x103e0001, Axis)                                \
    X(SetAlmLogic, 0x103f0001, Axis)                                \
    X(WriteAxisRST, 0x10400001, Axis)                               \
    X(WriteAxisSERVEON, 0x10420001, Axis)                           \
    X(ReadAxisINP, 0x10430001, Axis)                                \
    X(ReadAxisSRDY, 0x10440001, Axis)                               \
    X(ReadProfile, 0x10460001, Axis)                                \
    X(ReadCurDir, 0x10470001, Axis)                                 \
    X(ReadAxisStatus, 0x10480001, Axis)                             \
    X(EnableServoInput, 0x10490001, Axis)                           \
    X(SetServoInputLogic, 0x104a0001, Axis)                         \
    X(GetHandwheelMode, 0x104b0001, Unread)                         \
    X(SetMaxSpeed, 0x104c0001, Axis)                                \
    X(SetCompareOutput, 0x104d0001, Axis)                           \
    X(SetOverride_ex, 0x10500000, Axis)                             \
    X(SetHandwheelMode_ex, 0x10510001, Axis)                        \
    X(GroupStop, 0x20060000, Group)                                 \
    X(GroupImmediateStop, 0x20070000, Group)                        \
    X(MoveLinearAbsolute, 0x20080000, Group)                        \
    X(MoveLinearRelative, 0x20090000, Group)                        \
    X(ReadVectorProfile, 0x20160001, Group)                         \
    X(MoveLinear, 0x20170001, Count)                                \
    X(ReadDigitalInput, 0x30010000, Card)                           \
    X(WriteDigitalOutput, 0x30020000, Card)                         \
    X(ReadDigitalOutput, 0x30030000, Card)                          \
    X(WriteByte, 0x30040000, Card)                                  \
    X(Reserved30050000, 0x30050000, Card)                           \
    X(Reserved30060000, 0x30060000, Card)                           \
    X(ReadAnalogInput, 0x30070000, Card)                            \
    X(ReadByte, 0x30080000, Card)                                   \
    X(SetInputLogic, 0x300b0001, Card)                              \
    X(ReadOutputByte, 0x300c0001, Card)                             \
    X(ReadSpecialInput, 0x300d0001, Card)                           \
    X(ReadDigitalSpecialInput, 0x300e0001, Card)                    \
    X(SetInputFilter, 0x300f0001, Card)                             \
    X(SetSpecialInputFilter, 0x30100001, Card)                      \
    X(ReadSpecialInputPhysicalStatus, 0x30110001, Card)             \
    X(ReadInputPhysicalStatus, 0x30120001, Card)                    \
    X(ReadInputFilter, 0x30130001, Card)                            \
    X(ReadSpecialInputFilter, 0x30140001, Card)                     \
    X(WriteRetainValue, 0x40080001, Card)                           \
    X(ReadRetainValue, 0x40090001, Card)                            \
    X(WriteProtectedRetainValue, 0x400a0001, Card)                  \
    X(ReadProtectedRetainValue, 0x400b0001, Card)                   \
    X(EnableSysAlm, 0x40150001, Card)                               \
    X(SetSysAlmLogic, 0x40160001, Card)                             \
    X(CheckSysAlarm, 0x40170001, Card)                              \
    X(GetMaxAxe, 0x40180001, None)                                  \
    X(GetBoardNum, 0x40190001, None)                                \
    X(GetAxis, 0x401a0001, Card)                                    \
    X(CheckIC, 0x401b0001, Card)                                    \
    X(Product_WriteRetainValue, 0x401f0001, Card)                   \
    X(Product_ReadRetainValue, 0x40200001, Card)                    \
    X(ClearRetainValue_ex, 0x40240001, Card)                        \
    X(ClearProtectedRetainlValue_ex, 0x40270001, Card)              \
    X(Product_ClearRetainValue, 0x40280001, Card)                   \
    X(KeepCardStatus, 0x40290001, Card)                             \
    X(ReadAxisRST, 0x40300001, Axis)                                \
    X(ReadAxisSERVEON, 0x40310001, Axis)

// One enumerator per X line, such as CMD_Stop = 0x100d0000. Adding a code means adding one X line
// in its place in rising order.
enum CmdCode : uint32_t {
// Pastes CMD_ onto the name, so the enumerators and the table's name strings always agree.
#define TKX_CMD_ENUM(name, code, target) CMD_##name = code,
    TKX_COMMAND_CODES(TKX_CMD_ENUM)
#undef TKX_CMD_ENUM
};

// One row of kCommands, generated from the same X line as the enumerator.
struct CmdInfo {
    uint32_t code;
    const char* name;  // "CMD_..."
    // Tells how the block's target field is read for this code.
    CmdTarget target;
};

// Rows follow the X-list order. CommandsRise checks at compile time that this order rises, and
// CmdIndex's binary search relies on it.
inline constexpr CmdInfo kCommands[] = {
#define TKX_CMD_INFO(name, code, target) {code, "CMD_" #name, CmdTarget::target},
    TKX_COMMAND_CODES(TKX_CMD_INFO)
#undef TKX_CMD_INFO
};

// Derived from the array, so it grows with the X list by itself.
constexpr int32_t kCmdCount = static_cast<int32_t>(sizeof(kCommands) / sizeof(kCommands[0]));
// Adding or removing an X line means changing this count as well, or the build fails.
static_assert(kCmdCount == 102, "the portal knows 102 command codes");

// Uses strict comparison of neighbours, so both a code out of order and a repeated code return
// false.
constexpr bool CommandsRise() {
    // Starts at 1 so that each row is compared with the one before it.
    for (int32_t i = 1; i < kCmdCount; ++i)
        if (kCommands[i - 1].code >= kCommands[i].code) return false;
    return true;
}
// A misplaced or duplicate line in TKX_COMMAND_CODES stops the build here instead of breaking
// lookups at run time.
static_assert(CommandsRise(), "the command table is sorted and free of duplicates");

// Index of a code in kCommands, or -1 for a code that is not among the 102.
constexpr int32_t CmdIndex(uint32_t code) {
    // Binary search over the whole table; 102 rows need at most 7 probes.
    int32_t lo = 0, hi = kCmdCount - 1;
    while (lo <= hi) {
        // Computing the midpoint this way keeps lo + hi from ever being formed.
        const int32_t mid = lo + (hi - lo) / 2;
        if (kCommands[mid].code == code) return mid;
        // A code above the midpoint moves the lower bound past mid.
        if (kCommands[mid].code < code)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    // Reached when lo passes hi. This happens for 0x10040000, for example, which falls between
    // CMD_WriteParameter and CMD_ReadActualPosition.
    return -1;
}

// The code's name ("CMD_..."), or null for an unknown code.
constexpr const char* CmdName(uint32_t code) {
    // Being constexpr, this also works in constant expressions, since CmdIndex is constexpr too.
    const int32_t i = CmdIndex(code);
    // Callers must check for null before printing or comparing the name.
    return i < 0 ? nullptr : kCommands[i].name;
}

}  // namespace tkx::core

// The command portal: the single entry from the motion exports into the card
// core. It dispatches a command block by its code to a handler or performs
// the work itself as a few register accesses, and answers in the block's
// result area and with its result.
//
// The handler table (portal.cpp) has one entry per served code; a code of the
// 102 without an entry is answered as an unknown code. Later command families
// add their entries there.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "core/cmdblock.h"

namespace tkx::core {

// Logging modules of the motion library, which are also the layers of the
// function identifiers.
constexpr uint32_t MOD_PORTAL = 0x1003;  // command portal and handlers
constexpr uint32_t MOD_CHECK = 0x1004;   // admission checks
constexpr uint32_t MOD_API = 0x1005;     // exports

// Function identifier: layer << 16 | number.
constexpr uint32_t FunId(uint32_t layer, uint32_t number) { return layer << 16 | number; }
constexpr uint32_t kFunCmdPortal = FunId(MOD_PORTAL, 0x03);

// Portal results.
constexpr int32_t kPortalOk = 0;
constexpr int32_t kPortalAccessFailed = -1;  // a register access failed
constexpr int32_t kPortalUnknownCode = -3;   // not among the served codes
// A number of the block that cannot be used (NaN, infinite, out of its range):
// nothing is stored or written. The exports' result map A answers it with -2
// ("parameter out of range"); -2 itself stays the key mismatch of the protected
// retain clear, and no other portal answer uses -7.
constexpr int32_t kPortalBadNumber = -7;
// A move handler's refusal of a pulse count it cannot send: the portal turns
// it into -4 for the point and multi-axis moves (-5 for the linear moves).
constexpr int32_t kHandlerBadCount = -3;

// Room of the message buffer (text and terminator).
constexpr size_t kMessageBytes = 256;

#if defined(__GNUC__)
#define TKX_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define TKX_PRINTF_LIKE(f, a)
#endif

// Logs "CMD=0x<cmd>, FUN=0x<fun>, " followed by fmt formatted, at level 2 with
// the module and number, through a bounded formatter into 256 bytes (a longer
// text is cut). Returns the logged length.
uint32_t MCCP_LogCmd(uint32_t module, uint32_t number, uint32_t cmd, uint32_t fun,
                     const char* fmt, ...) TKX_PRINTF_LIKE(5, 6);
uint32_t MCCP_LogCmdV(uint32_t module, uint32_t number, uint32_t cmd, uint32_t fun,
                      const char* fmt, va_list args);

// Executes one command block. The target has been validated by the sender;
// a target that is not a valid number for the code is answered
// kPortalBadNumber without any register access. Results: 0 done; -1 register
// access failed; -3 not a
// served code ("NonExistent Cmdcode" logged, block unchanged); -4, -5, -9 and
// handlers' own results as the handler table says; kPortalBadNumber for a
// number of the block that cannot be used.
int32_t MCCP_CmdPortal(CmdBlock* block);

// The portal's answer for a handler result of a code: the result changes of
// the handler table (-3 to -4 for the point and multi-axis moves, -3 to -5
// for the linear moves, -2 to -4 for the input configuration), else result.
int32_t MCCP_ChangeResult(uint32_t code, int32_t result);

// True when the portal serves the code now (false for unknown codes and for
// codes whose handlers come with later families).
bool MCCP_IsCmdServed(uint32_t code);

// The packed status word of an axis (bits 0 error stop, 2 stopping, 3 homing,
// 4 motion done, 5 point or linear move, 6 velocity move). 0 with *status
// written; -1 when card register 0x880 cannot be read (then *status is not
// written) or for a bad axis. *statusUnread (optional) tells whether a read of
// the status register 0x3c failed (its value then counted as 0).
int32_t MCCP_ReadStatusWord(int32_t axis, uint32_t* status, bool* statusUnread = nullptr);

// The override register value (axis register 0x54) for a percentage of a
// profile velocity at a speed unit: n = trunc(percent / 100 x velocity /
// speedUnit + 0.5); min(n, 8191) when n >= 2, 0 when n is 0, else 2. An axis
// without a speed unit yet (0), or a quotient that is no number, gives 2.
uint32_t MCCP_OverrideSteps(double percent, double velocity, double speedUnit);

// The stop handlers (block target: the axis). The decelerating stop writes
// the command word with bit 1 equal to the read-back and bit 4 inverted; the
// immediate stop with bit 1 inverted. 0, or -1 when the read-back cannot be
// read or the command word cannot be written.
int32_t MCCP_Stop(CmdBlock* block);
int32_t MCCP_ImmediateStop(CmdBlock* block);
// The immediate stop of the members of a line whose start failed (n 0..8):
// each axis in turn, also after one failed; then each refused stop again
// until it lands, the axis is no longer one of the library's, or the card's
// request bound (TKX_IO_TIMEOUT_MS, 5 s) has passed. 0, or -1 when a stop
// never landed.
int32_t MCCP_ImmediateStopAxes(const int32_t* axes, int32_t n);

}  // namespace tkx::core

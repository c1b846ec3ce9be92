// Admission checks: is a command supported by the card type of its axis, and
// may it run now, given the busy bytes of the command families, the axis's
// motion and the card's handwheel.
//
// Each CHK_* check logs its one refusal itself (level 2, module 0x1004, or
// module 0 for the standstill of CHK_UpdatePosition) and answers 0 admitted,
// -3 refused (CHK_UpdatePosition also 1). Axis and card numbers come
// validated from the export. The checks change no state.
//
// The admission lock (AdmissionGuard) makes a check and the setting of the
// command's busy bytes one step: the export frame holds it, for every axis of
// the command and every card concerned, from the first busy-byte test to the
// setting of its own busy bytes.
#pragma once

#include <cstdint>

#include "core/locks.h"
#include "core/portal.h"

namespace tkx::api {

// ---- Check-layer function identifiers (layer 0x1004) -----------------------------
namespace fun {
constexpr uint32_t Check(uint32_t number) { return core::FunId(core::MOD_CHECK, number); }
constexpr uint32_t ADM_SetOutMode = Check(0x03);
constexpr uint32_t ADM_SetDir = Check(0x04);
constexpr uint32_t ADM_SetEncoderMode = Check(0x05);
constexpr uint32_t ADM_SetEncoder = Check(0x06);
constexpr uint32_t ADM_SetPosition = Check(0x07);
constexpr uint32_t CHK_InputEnable = Check(0x08);
constexpr uint32_t ADM_EnableSysAlm = Check(0x09);
constexpr uint32_t CHK_InputLogic = Check(0x0a);
constexpr uint32_t ADM_SetSysAlmLogic = Check(0x0b);
constexpr uint32_t CHK_Move = Check(0x0d);
constexpr uint32_t CHK_LinearMove = Check(0x0e);
constexpr uint32_t CHK_Stop = Check(0x0f);
constexpr uint32_t CHK_GroupStop = Check(0x10);
constexpr uint32_t CHK_UpdatePosition = Check(0x11);
constexpr uint32_t CHK_Override = Check(0x12);  // also CHK_OverrideEx
constexpr uint32_t ADM_TouchProbe = Check(0x13);
constexpr uint32_t ADM_AbortTrigger = Check(0x14);
constexpr uint32_t ADM_SetBacklash = Check(0x15);
constexpr uint32_t CHK_Backlash = Check(0x16);
constexpr uint32_t CHK_PitchComp = Check(0x17);
constexpr uint32_t CHK_PitchValue = Check(0x18);
constexpr uint32_t CHK_Handwheel = Check(0x19);
constexpr uint32_t ADM_ComparePulse = Check(0x1a);
constexpr uint32_t ADM_CompareData = Check(0x1b);
constexpr uint32_t ADM_CompareLinearPosition = Check(0x1c);
constexpr uint32_t ADM_CompareStop = Check(0x1d);
constexpr uint32_t ADM_SetInputLogic = Check(0x1e);
constexpr uint32_t CHK_Output = Check(0x1f);
constexpr uint32_t CHK_Retain = Check(0x20);
constexpr uint32_t ADM_SetCompareOutput = Check(0x22);
constexpr uint32_t CHK_Support = Check(0x23);
constexpr uint32_t CHK_InputFilter = Check(0x24);
constexpr uint32_t ADM_GetEncoder = Check(0x25);
constexpr uint32_t ADM_KeepCardStatus = Check(0x26);
}  // namespace fun

// ---- Texts and their log numbers -------------------------------------------------
namespace text {
constexpr const char* kNotSupportedAxis = "Not supported axis type";
constexpr const char* kNotSupportedCard = "Not supported card type";
constexpr const char* kConflict = "Cmd run conflict";
constexpr const char* kLinearOrStandstill = "MoveLinear or standstill";
constexpr const char* kSCurveNoChange = "S-MoveType can't changespeed";
constexpr const char* kReadReg14 = "Read Reg14 Error";
constexpr const char* kStandstill = "Axis is standstill";
}  // namespace text
constexpr uint32_t kMsgNotSupported = 2;  // module 0x1004
constexpr uint32_t kMsgConflict = 13;     // module 0x1004, also the override texts
constexpr uint32_t kModStandstill = 0;    // "Axis is standstill": module 0, number 0
constexpr uint32_t kMsgStandstill = 0;

// Check results.
constexpr int32_t kAdmitted = 0;
constexpr int32_t kRefused = -3;
constexpr int32_t kStandstillRefusal = 1;  // CHK_UpdatePosition on a standing axis

// ---- Helpers ---------------------------------------------------------------------

// 1 when the card type of the axis's card supports the code, else 0. The
// touch-probe, compare, handwheel, encoder, alarm and servo-signal codes are
// refused on card types 20, 24 and 25.
int32_t MCCP_IsCmdSupported(int32_t axis, uint32_t code);
// True when the code is one of those refused on types 20, 24 and 25.
bool IsRestrictedCode(uint32_t code);

// *flag := 1 when the axis is held: one of its busy bytes 5..11 or its card's
// CB_HANDWHEEL is 1, the handwheel is bound to it, or it moves (status bit 0
// clear); else 0. Returns 0 when both reads succeeded; -1 when card register
// 0x880 could not be read, the register layer's result when the status could
// not be read. After a failed read *flag is still set to 1 when what could be
// known (the busy bytes, and the other register) says the axis is held, and
// is left as it was otherwise.
int32_t MCCP_IsAxisBusy(int32_t axis, uint32_t* flag);

// Reads card register 0x880 of the axis's card: true with *bound when it
// could be read.
bool ReadHandwheelBinding(int32_t axis, bool* bound);

// ---- Checks ----------------------------------------------------------------------

int32_t CHK_Support(int32_t axis, uint32_t code);
int32_t CHK_InputEnable(int32_t axis, uint32_t code);
int32_t CHK_InputLogic(int32_t axis, uint32_t code);
int32_t CHK_Move(const int32_t* axes, int32_t n, uint32_t code);
int32_t CHK_LinearMove(const int32_t* axes, int32_t n, uint32_t code);
int32_t CHK_Stop(const int32_t* axes, int32_t n, uint32_t code);
int32_t CHK_GroupStop(int32_t group, uint32_t code);
int32_t CHK_UpdatePosition(int32_t axis, uint32_t mode);
int32_t CHK_Override(int32_t axis);
int32_t CHK_OverrideEx(int32_t axis);
int32_t CHK_Backlash(int32_t axis, uint32_t code);
int32_t CHK_PitchComp(int32_t axis, uint32_t code);
int32_t CHK_PitchValue(int32_t axis, uint32_t code);
int32_t CHK_Handwheel(int32_t axis);
int32_t CHK_InputFilter(int32_t card);
int32_t CHK_Output(int32_t card, uint32_t code);
int32_t CHK_Retain(int32_t card, uint32_t code);

// ---- Admission lock --------------------------------------------------------------

// The admission lock lives with the card core's other command locks.
using core::AdmissionGuard;
using core::kAdmissionWaitMs;

}  // namespace tkx::api

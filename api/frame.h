// The export frame: the one checked path from an exported motion function to
// the command portal.
//
// An export is a constant declaration (ExportDecl: identifier, code,
// admission, busy bytes, result map) and a short body that walks the steps
// in order on an ExportCall:
//
//   RAVIK_API int32_t TKX_CALL AXC_SetEncoder(int32_t axis, int32_t count) {
//       static constexpr ExportDecl kDecl{
//           .fun = fun::AXC_SetEncoder, .cmd = core::CMD_SetEncoder, .check = Check::Inline,
//           .admit = {.fun = fun::ADM_SetEncoder, .support = true,
//                     .axisBytes = Bits({core::AB_ENCODER}), .axisBusy = true},
//           .axisBusy = core::AB_ENCODER};
//       ExportCall call(kDecl);          // 1. initialisation
//       call.Axis(axis);                 // 2. numbers
//       call.block().SetParamI32(0, count);
//       return call.Run();               // 4. admission, 5. command, 6. result map
//   }
//
// The first failing step logs its one message and every later step does
// nothing; Run then returns the failure's result. Outputs and bookkeeping go
// in the callback Run calls after a portal result of 0.
//
// Every double argument an export sends passes one of the value checks (at
// least Finite, with the export's parameter text), positions and targets
// Position; every out-pointer passes Out.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "api/admission.h"
#include "core/cmdblock.h"
#include "core/portal.h"
#include "core/state.h"
#include "tkx/ravik.h"

namespace tkx::api {

// ---- Function identifiers of the exports (layer 0x1005) ---------------------------
namespace fun {
constexpr uint32_t Api(uint32_t number) { return core::FunId(core::MOD_API, number); }
constexpr uint32_t AXC_SetOutMode = Api(0x04);
constexpr uint32_t AXC_SetDir = Api(0x05);
constexpr uint32_t AXC_EnableEl = Api(0x06);
constexpr uint32_t AXC_EnableOrg = Api(0x07);
constexpr uint32_t AXC_EnableAlm = Api(0x08);
constexpr uint32_t AXC_SetElLogic = Api(0x09);
constexpr uint32_t AXC_SetOrgLogic = Api(0x0a);
constexpr uint32_t AXC_SetAlmLogic = Api(0x0b);
constexpr uint32_t AXC_EnableSysAlm = Api(0x0c);
constexpr uint32_t AXC_SetSysAlmLogic = Api(0x0d);
constexpr uint32_t AXC_CheckSysAlarm = Api(0x0e);
constexpr uint32_t AXC_SetPosition = Api(0x0f);
constexpr uint32_t AXC_SetEncoderMode = Api(0x10);
constexpr uint32_t AXC_GetEncoder = Api(0x11);
constexpr uint32_t AXC_SetEncoder = Api(0x12);
constexpr uint32_t AXC_MultiMove = Api(0x13);
constexpr uint32_t AXC_MoveAbsolute = Api(0x14);
constexpr uint32_t AXC_MoveRelative = Api(0x15);
constexpr uint32_t AXC_MoveVelocity = Api(0x16);
constexpr uint32_t AXC_MultiVelocity = Api(0x17);
constexpr uint32_t AXC_MultiHome = Api(0x18);
constexpr uint32_t AXC_HomeWithParameter = Api(0x19);
constexpr uint32_t AXC_MoveLinearRelative = Api(0x1a);
constexpr uint32_t AXC_MoveLinearAbsolute = Api(0x1b);
constexpr uint32_t AXC_ImmediateStop = Api(0x1c);
constexpr uint32_t AXC_MultiImmediateStop = Api(0x1d);
constexpr uint32_t AXC_Stop = Api(0x1e);
constexpr uint32_t AXC_MultiStop = Api(0x1f);
constexpr uint32_t AXC_GroupImmediateStop = Api(0x20);
constexpr uint32_t AXC_GroupStop = Api(0x21);
constexpr uint32_t AXC_SetOverride = Api(0x22);  // also AXC_SetOverride_ex
constexpr uint32_t AXC_ReadByte = Api(0x23);
constexpr uint32_t AXC_ReadDigitalOutput = Api(0x24);
constexpr uint32_t AXC_ReadDigitalInput = Api(0x25);
constexpr uint32_t AXC_SetInputLogic = Api(0x26);
constexpr uint32_t AXC_WriteDigitalOutput = Api(0x27);
constexpr uint32_t AXC_WriteByte = Api(0x28);
constexpr uint32_t AXC_ReadOutputByte = Api(0x29);
constexpr uint32_t AXC_ReadAnalogInput = Api(0x2a);
constexpr uint32_t AXC_ReadSpecialInput = Api(0x2d);
constexpr uint32_t AXC_ReadDigitalSpecialInput = Api(0x2e);
constexpr uint32_t AXC_ReadAxisINP = Api(0x2f);
constexpr uint32_t AXC_ReadAxisSRDY = Api(0x30);
constexpr uint32_t AXC_WriteAxisRST = Api(0x31);
constexpr uint32_t AXC_WriteAxisSERVEON = Api(0x33);
constexpr uint32_t AXC_SetBacklash = Api(0x34);
constexpr uint32_t AXC_StartBacklash = Api(0x35);
constexpr uint32_t AXC_EndBacklash = Api(0x36);
constexpr uint32_t AXC_UpdatePosition = Api(0x37);
constexpr uint32_t AXC_SetAxisLJ = Api(0x38);
constexpr uint32_t AXC_SetAxisLJValue = Api(0x39);
constexpr uint32_t AXC_SetHandwheelMode = Api(0x3a);  // also AXC_SetHandwheelMode_ex
constexpr uint32_t AXC_GetHandwheelMode = Api(0x3b);
constexpr uint32_t AXC_TouchProbe = Api(0x3c);
constexpr uint32_t AXC_AbortTrigger = Api(0x3d);
constexpr uint32_t AXC_ReadTouchProbeStatus = Api(0x3e);
constexpr uint32_t AXC_GetMaxAxe = Api(0x3f);
constexpr uint32_t AXC_GetBoardNum = Api(0x40);
constexpr uint32_t AXC_GetAxis = Api(0x41);
constexpr uint32_t AXC_CheckIC = Api(0x42);
constexpr uint32_t AXC_ReadActualPosition = Api(0x43);
constexpr uint32_t AXC_ReadProfile = Api(0x44);
constexpr uint32_t AXC_ReadVectorProfile = Api(0x45);
constexpr uint32_t AXC_ReadActualVelocity = Api(0x46);
constexpr uint32_t AXC_ReadCurDir = Api(0x47);
constexpr uint32_t AXC_ReadAxisStatus = Api(0x48);
constexpr uint32_t AXC_ReadStatus = Api(0x49);
constexpr uint32_t AXC_ReadAxisInfo = Api(0x4a);
constexpr uint32_t AXC_WriteProtectedRetainValue = Api(0x4b);  // and its _ex form
constexpr uint32_t AXC_ReadProtectedRetainValue = Api(0x4c);   // and its _ex form
constexpr uint32_t AXC_WriteRetainValue = Api(0x4d);           // and its _ex form
constexpr uint32_t AXC_ReadRetainValue = Api(0x4e);            // and its _ex form
constexpr uint32_t AXC_ReadLastLog = Api(0x4f);
constexpr uint32_t AXC_ReadLog = Api(0x50);
constexpr uint32_t AXC_ReadVersion = Api(0x52);
constexpr uint32_t AXC_SetCompareOutput = Api(0x53);
constexpr uint32_t AXC_ComparePulse = Api(0x54);
constexpr uint32_t AXC_CompareData = Api(0x55);
constexpr uint32_t AXC_CompareLinearPosition = Api(0x56);
constexpr uint32_t AXC_ReadCompareStatus = Api(0x57);
constexpr uint32_t AXC_CompareStop = Api(0x58);
constexpr uint32_t AXC_SetMaxSpeed = Api(0x58);
constexpr uint32_t AXC_EnableServoInput = Api(0x59);
constexpr uint32_t AXC_SetServoInputLogic = Api(0x5a);
constexpr uint32_t AXC_WriteParameter = Api(0x5b);
constexpr uint32_t AXC_ReadParameter = Api(0x5c);
constexpr uint32_t AXC_MoveLinear = Api(0x5e);
constexpr uint32_t AXC_SetInputFilter = Api(0x5f);
constexpr uint32_t AXC_SetSpecialInputFilter = Api(0x60);
constexpr uint32_t Product_WriteRetainValue = Api(0x61);
constexpr uint32_t Product_ReadRetainValue = Api(0x62);
constexpr uint32_t AXC_ReadSpecialInputPhysicalStatus = Api(0x63);
constexpr uint32_t AXC_ReadInputPhysicalStatus = Api(0x64);
constexpr uint32_t AXC_ReadCardType = Api(0x65);  // also AXC_ReadCardFpga
constexpr uint32_t AXC_ReadInputFilter = Api(0x66);
constexpr uint32_t AXC_ReadSpecialInputFilter = Api(0x67);
constexpr uint32_t AXC_SetLeadscrewComp = Api(0x68);
constexpr uint32_t AXC_EnableLeadscrewComp = Api(0x69);
constexpr uint32_t AXC_ClearRetainValue_ex = Api(0x6a);  // also the protected clear
constexpr uint32_t Product_ClearRetainValue = Api(0x6b);
constexpr uint32_t AXC_KeepCardStatus = Api(0x6c);
constexpr uint32_t AXC_ReadAxisRST = Api(0x6d);
constexpr uint32_t AXC_ReadAxisSERVEON = Api(0x6e);
}  // namespace fun

// ---- Standard texts (after "CMD=0x%x, FUN=0x%x, ") and their log numbers ---------
namespace text {
constexpr const char* kNotInit = "Board not init and config";  // 0x1005, 11
constexpr const char* kAxisNo = "AxisNo Parameter error";      // 0x1005, 0
constexpr const char* kCardNo = "CardNo Parameter error";
constexpr const char* kCard = "Card Parameter error";
constexpr const char* kGroup = "Group Parameter error";
constexpr const char* kMultiAxisNum = "Multi AxisNum Parameter error";
constexpr const char* kInput = "Input Parameter error";
constexpr const char* kPortalError = "MCCP_CmdPortal return error:%d";  // 0x1005, 2
}  // namespace text
constexpr uint32_t kMsgNotInit = 11;
constexpr uint32_t kMsgParameter = 0;
constexpr uint32_t kMsgPortalError = 2;

// ---- Export results ---------------------------------------------------------------
constexpr int32_t kExportOk = 0;
constexpr int32_t kExportNotInit = -1;
constexpr int32_t kExportBadParameter = -2;  // also a wrong card or group number
constexpr int32_t kExportBadAxis = -3;
constexpr int32_t kExportRefused = -4;       // admission
constexpr int32_t kExportAccessFailed = -6;  // portal result -1
constexpr int32_t kExportPortalMinus2 = -7;

// Multi-axis lists hold 2 to 8 axes.
constexpr int32_t kMinListAxes = 2;
constexpr int32_t kMaxListAxes = 8;

// ---- Result maps --------------------------------------------------------------------
enum class ResultMap : uint8_t {
    A,  // 0, -1 -> -6, -2 -> -7, -3/-5/-6/-7/-9 -> -2, else -3
    B,  // -1 -> -6, every other value unchanged
    C,  // 0, anything else -> -6 (message with the actual result)
};

// The export result of a portal result; logs "MCCP_CmdPortal return
// error:%d" (0x1005, 2) where the map reports the failure.
int32_t MapPortalResult(ResultMap map, int32_t portal, uint32_t cmd, uint32_t funId);

// ---- Declarations -------------------------------------------------------------------

// The admission of an export.
enum class Check : uint8_t {
    None,
    Inline,  // the export's own tests (InlineAdmission)
    Support, InputEnable, InputLogic, Move, LinearMove, Stop, GroupStop, UpdatePosition,
    Override, OverrideEx, Backlash, PitchComp, PitchValue, Handwheel, InputFilter, Output, Retain,
};

// A bit per busy-byte index, for the masks of InlineAdmission.
constexpr uint32_t Bits(std::initializer_list<uint32_t> indices) {
    uint32_t m = 0;
    for (uint32_t i : indices) m |= 1u << i;
    return m;
}

// Inline admission, per axis of the command in order (a card export: the
// card tests only). Each refusal logs with `fun` (the export's own FUN when 0)
// and makes the export return -4. Order: card type 22, support, axis bytes,
// card bytes (with the handwheel binding), the export's own test,
// MCCP_IsAxisBusy.
struct InlineAdmission {
    uint32_t fun = 0;
    bool ioCard = false;      // the input/output card: "Not supported card type"
    bool support = false;     // MCCP_IsCmdSupported(axis, code): "Not supported axis type"
    uint32_t axisBytes = 0;   // AxisBusy bytes that refuse when 1: "Cmd run conflict"
    uint32_t cardBytes = 0;   // CardBusy bytes of the card (of the axis) that refuse when 1
    bool handwheelBound = false;  // read register 0x880 first: a conflict also while the
                                  // handwheel is bound; an unreadable register lets the
                                  // axis pass this test (card bytes included)
    bool (*conflict)(int32_t axis) = nullptr;  // a further conflict of the export
    bool axisBusy = false;    // MCCP_IsAxisBusy setting its flag: "Cmd run conflict"
};

constexpr int32_t kNoBusy = -1;

struct ExportDecl {
    uint32_t fun;                 // the export's FunId
    uint32_t cmd;                 // command code sent
    ResultMap map = ResultMap::A;
    Check check = Check::None;
    InlineAdmission admit{};      // with Check::Inline
    int32_t axisBusy = kNoBusy;   // AxisBusy byte set on every axis of the command
    int32_t cardBusy = kNoBusy;   // CardBusy byte set on the card (of every axis)
    bool cardBusyByHalf = false;  // cardBusy is the low byte of a pair: +1 for axes 5 to 8
    bool sameCard = false;        // listed axes and group members all on one card
    bool groupMembers = false;    // Group(): the members are numbers to check as well
    uint32_t msgCmd = 0;          // code printed and given to the checks; 0: cmd
    const char* cardText = text::kCardNo;  // the export's card message
    bool cardTextNumbers = false;          // cardText carries "%d %d": card, cardCount
    bool skipInit = false;        // no initialisation test
    bool mailbox = false;         // a retain command: refused with "Cmd run conflict"
                                  // while this thread is inside the card's mailbox
    bool badNumberIsParameter = false;  // a portal kPortalBadNumber refused a value the
                                        // export passed (after the handler's rounding or
                                        // correction): "Input Parameter error", -2
};

// ---- One call ---------------------------------------------------------------------

class ExportCall {
public:
    // Step 1: the initialisation test (unless the declaration skips it).
    explicit ExportCall(const ExportDecl& decl);

    bool ok() const { return !failed_; }
    int32_t result() const { return result_; }

    // Step 2: numbers. An axis 1..axisCount (-3); a caller's list of n axes,
    // n 2..8 (-2) then each entry valid and new (-3); a card 1..cardCount
    // (the declaration's card text, -2); a group 1..16 (-2), with its
    // members checked entry by entry when the declaration says so.
    ExportCall& Axis(int32_t axis);
    ExportCall& Axes(int32_t n, const int32_t* axes);
    ExportCall& Axes(int32_t n, const MultiParam& axes) { return Axes(n, axes.iValue); }
    ExportCall& Card(int32_t card);
    ExportCall& Group(int32_t group);

    // Step 3: values, in the order the export gives them; each failure logs
    // its text ("Input Parameter error" unless given) and gives -2. Every
    // check of a double also refuses NaN and infinities.
    ExportCall& Velocity(double v, const char* t = text::kInput);     // > 0, |v| >= 1e-9
    ExportCall& NonNegative(double v, const char* t = text::kInput);  // >= 0
    ExportCall& Finite(double v, const char* t = text::kInput);
    ExportCall& Position(double v, const char* t = text::kInput);     // a 32-bit counter value
    ExportCall& Distance(double v, const char* t = text::kInput);     // |v| <= kMaxPointPulses
    ExportCall& Between(double v, double lo, double hi, const char* t = text::kInput);
    ExportCall& Unsigned(uint32_t v, uint32_t lo, uint32_t hi, const char* t = text::kInput);
    ExportCall& Require(bool good, const char* t = text::kInput);
    // A test evaluated only while no step has failed (it may rely on valid numbers).
    template <typename Pred>
    ExportCall& RequireThat(Pred&& pred, const char* t = text::kInput) {
        if (ok() && !std::forward<Pred>(pred)()) FailParameter(t);
        return *this;
    }
    ExportCall& Out(const void* p);  // a null out-pointer: "Input Parameter error"

    // Settings of the call.
    ExportCall& Mode(uint32_t mode);         // the mode CHK_UpdatePosition judges
    ExportCall& AxisBusy(uint32_t index);    // the call's axis busy byte (by a mode)
    ExportCall& Target(int32_t target);      // a target other than the checked number
    core::CmdBlock& block() { return block_; }

    // Steps 4 to 6: admission, busy bytes, command, result map. After a portal
    // result of 0, Run(f) returns f(block) (or 0 for a callback without a
    // result): the outputs and the bookkeeping.
    int32_t Run() { return Execute(); }
    template <typename F>
    int32_t Run(F&& onSuccess) {
        const int32_t r = Execute();
        if (!ok()) return r;
        const core::CmdBlock& done = block_;
        if constexpr (std::is_void_v<std::invoke_result_t<F, const core::CmdBlock&>>) {
            std::forward<F>(onSuccess)(done);
            return kExportOk;
        } else {
            return std::forward<F>(onSuccess)(done);
        }
    }

    // Steps 4 to 6 for an export that sends no command block: admission and
    // busy bytes as Run, then f() in place of the portal call, between the
    // setting and the clearing of the busy bytes. f answers like the portal
    // (0, or -1 when it could not reach what it changes), and its answer goes
    // through the declaration's result map. f may return void (always 0).
    template <typename F>
    int32_t RunLocal(F&& f) {
        using Fn = std::remove_reference_t<F>;
        return Execute(&CallLocal<Fn>, const_cast<void*>(static_cast<const void*>(&f)));
    }

    // What the number steps accepted.
    int32_t axis() const { return count_ > 0 ? members_[0] : 0; }
    const int32_t* members() const { return members_; }
    int32_t memberCount() const { return count_; }
    int32_t card() const { return card_; }
    int32_t group() const { return group_; }
    uint32_t messageCmd() const { return decl_.msgCmd != 0 ? decl_.msgCmd : decl_.cmd; }

private:
    int32_t Fail(int32_t result, uint32_t module, uint32_t number, uint32_t funId,
                 const char* fmt, ...) TKX_PRINTF_LIKE(6, 7);
    void FailParameter(const char* t);
    bool CheckMembers(const int32_t* axes, int32_t n);
    // local: runs in place of the portal call (RunLocal).
    using LocalFn = int32_t (*)(void* ctx);
    template <typename Fn>
    static int32_t CallLocal(void* ctx) {
        Fn& f = *static_cast<Fn*>(ctx);
        if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
            f();
            return 0;
        } else {
            return static_cast<int32_t>(f());
        }
    }
    int32_t Execute(LocalFn local = nullptr, void* ctx = nullptr);
    int32_t Admit();
    int32_t AdmitInline();
    uint32_t AdmissionFun() const;
    void SetBusy(uint8_t value);
    bool SetsBusy() const { return axisBusy_ >= 0 || decl_.cardBusy >= 0; }

    const ExportDecl& decl_;
    core::CmdBlock block_;
    bool failed_ = false;
    int32_t result_ = kExportOk;
    int32_t members_[core::kGroupAxesRoom] = {};
    int32_t count_ = 0;
    int32_t card_ = 0;
    int32_t group_ = 0;
    int32_t target_ = 0;
    uint32_t mode_ = 0;
    int32_t axisBusy_ = kNoBusy;
};

// ---- Bookkeeping after success -------------------------------------------------------

// A point or velocity move: the axis profile's vel, acc, dec, jerk and moveKind.
void RecordMove(int32_t axis, uint32_t moveKind, double vel, double acc, double dec, double jerk);
// moveKind alone (homing).
void RecordMoveKind(int32_t axis, uint32_t moveKind);
// A group move: the group profile, the link group of the group's number, and
// each member's moveKind and linkGroupId.
void RecordGroupMove(int32_t group, const int32_t* members, int32_t n, uint32_t moveKind,
                     double vel, double acc, double dec, double jerk);
// A linear move of a list: a link id from nextLinkGroupId (advanced once per
// member), its link group, each member's moveKind and linkGroupId. Returns the id.
int32_t RecordLinearMove(const int32_t* members, int32_t n, uint32_t moveKind);
// A compare set-up or stop.
void RecordCompareMode(int32_t axis, uint32_t compareMode);

}  // namespace tkx::api

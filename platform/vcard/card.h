// A virtual TKX card: its models and types, its description in a card set, and
// the card itself (register space, axes, flash mailboxes).
//
// The card is a 64 KB space of 32-bit registers. What a register does on a
// read, a write or a test's poke is looked up in one table of behaviours per
// card; parts of the card ("units": each axis, each flash mailbox, and later
// compare, latch, handwheel) define the behaviours of their registers when
// they are attached and follow the card's clock in Advance(). A register that
// no unit claims is plain storage.
//
// The card's state lives in the shared state of the virtual cards
// (cardstate.h); a Card is a process's view of it: the table of behaviours
// and the units, bound to the card's words. A Card is not thread-safe: every
// access to one card runs under the card's own lock (cardlock.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cardstate.h"
#include "inputs.h"
#include "motion.h"
#include "tkx/types.h"

namespace tkx::sim {

class Flash;
class FilterMailbox;  // cardio.h

// ---- Models and types ------------------------------------------------------

enum class Model : uint8_t { TKXA = 0, TKXB = 1, TKXC = 2, TKXD = 3, TKXE = 4 };
constexpr int kModelCount = 5;

const char* ModelName(Model model);            // "TKXA" ...
const char* ModelInterfaceClass(Model model);  // "{4259F4A5-...}" ...
bool ModelFromName(std::string_view name, Model* model);
// The model a card type belongs to: 20 TKXA, 24/25 TKXB, 52 TKXC, 56/57 TKXD,
// 22 TKXE. False for another code.
bool ModelOfType(uint8_t type, Model* model);
uint8_t DefaultTypeOf(Model model);  // 20, 24, 52, 56, 22
// Axes of a card type: 4 for 20 and 52, 8 for 24, 25, 56, 57, 0 otherwise.
int AxisCountOfType(uint8_t type);
// Register 0x884 by type: 0x50062101 for 25, 0x50064101 for 57, else 0.
uint32_t DefaultIdentOfType(uint8_t type);
// Byte address of the product block in the product flash: 0xFF8000 for 25
// and 57, else 0x3FF000.
uint32_t DefaultProductBlockOfType(uint8_t type);

// ---- Register map used by the card ------------------------------------------

namespace reg {
constexpr uint32_t kSpaceBytes = 0x10000;  // 64 KB
constexpr uint32_t kWords = kSpaceBytes / 4;
constexpr uint32_t kAxisWindow = 0x100;   // axis k: (k - 1) * 0x100 + r

// Axis registers (offsets in the axis window).
constexpr uint32_t kPulseCount = 0x00;
constexpr uint32_t kStartSpeed = 0x04;
constexpr uint32_t kDriveSpeed = 0x08;
constexpr uint32_t kEndSpeed = 0x0c;
constexpr uint32_t kAcceleration = 0x10;
constexpr uint32_t kJerk = 0x14;
constexpr uint32_t kSCurveDecelDistance = 0x18;
constexpr uint32_t kSpeedMultiplier = 0x1c;
constexpr uint32_t kDeceleration = 0x20;
constexpr uint32_t kPosition = 0x28;
constexpr uint32_t kSpeed = 0x2c;
constexpr uint32_t kEncoder = 0x34;
constexpr uint32_t kCommandReadBack = 0x38;
constexpr uint32_t kStatus = 0x3c;
constexpr uint32_t kSCurveSpeed[4] = {0x40, 0x44, 0x48, 0x4c};
constexpr uint32_t kNewTarget = 0x50;
constexpr uint32_t kOverride = 0x54;
constexpr uint32_t kCommandWord = 0x60;

// Card registers.
constexpr uint32_t kIcCheck = 0x800;
constexpr uint32_t kKeepFlag = 0x808;
constexpr uint32_t kGeneralInputs = 0x814;
constexpr uint32_t kOutputs = 0x81c;
constexpr uint32_t kServoOutputs = 0x820;
constexpr uint32_t kAxisInputLogic[2] = {0x824, 0x828};
constexpr uint32_t kAxisInputEnable[2] = {0x82c, 0x830};
constexpr uint32_t kAxisInputState[2] = {0x834, 0x838};
constexpr uint32_t kIdent = 0x884;
// Flash mailboxes: A (product channel) at 0x8a4, B (user channel) at 0x8c4.
constexpr uint32_t kMailboxA = 0x8a4;
constexpr uint32_t kMailboxB = 0x8c4;
// Offsets within a mailbox.
constexpr uint32_t kMbCommand = 0x00, kMbAddress = 0x04, kMbWriteData = 0x08,
                   kMbReadData = 0x0c, kMbStart = 0x10, kMbBusy = 0x18;
}  // namespace reg

// Command word bits (axis register 0x60, read back at 0x38).
namespace cmd {
constexpr uint32_t kStart = 1u << 0;
constexpr uint32_t kImmediateStop = 1u << 1;
constexpr uint32_t kAccelRamp = 1u << 2;
constexpr uint32_t kDecelStop = 1u << 4;
constexpr uint32_t kContinuous = 1u << 5;
constexpr uint32_t kSCurve = 1u << 6;
constexpr uint32_t kBackward = 1u << 7;
constexpr uint32_t kHomeModeShift = 22;  // bits 22, 23
constexpr uint32_t kHoming = 1u << 24;
}  // namespace cmd

// ---- Card description -------------------------------------------------------

struct CardSpec {
    Model model = Model::TKXA;
    uint8_t type = 20;  // the card's own type code; the driver reports it
    uint8_t dial = 0;   // dial switch: CardInfo.physicalNo
    // Overrides; unset takes the default of the type.
    std::optional<uint8_t> firmwareType;   // CardInfo.firmwareType (default: type)
    std::optional<uint8_t> physicalType;   // product block word 0 (default: type)
    std::optional<uint32_t> ident;         // register 0x884
    std::optional<uint32_t> productBlock;  // product block byte address
    std::array<uint32_t, 4> versionA{1, 2, 0, 0};  // card version
    std::array<uint32_t, 4> versionB{1, 0, 0, 0};  // system version
    std::string device;                    // socket name; default "card<k>", k 1-based in its model
    std::vector<AxisSpec> axes;            // by position - 1; missing entries: never trip
    std::vector<std::pair<uint32_t, uint32_t>> presets;  // register := value at power-on

    // A card of a model (its default type) or of a type (its model).
    static CardSpec OfModel(Model model, uint8_t dial);
    static CardSpec OfType(uint8_t type, uint8_t dial);

    uint8_t FirmwareType() const { return firmwareType.value_or(type); }
    uint8_t PhysicalType() const { return physicalType.value_or(type); }
    uint32_t Ident() const { return ident.value_or(DefaultIdentOfType(type)); }
    uint32_t ProductBlock() const { return productBlock.value_or(DefaultProductBlockOfType(type)); }
    int AxisCount() const { return AxisCountOfType(type); }
};

// Card-set file (format in docs/VIRTUAL_CARDS.md). False with a message
// ("line N: ...") on a malformed text.
bool ParseCardSet(std::string_view text, std::vector<CardSpec>* cards, std::string* error);
bool LoadCardSet(const std::string& path, std::vector<CardSpec>* cards, std::string* error);
// One trip word of an axis statement (origin=, owidth=, plimit=, nlimit=;
// a position or none), applied to *trips. False with a reason.
bool ParseTrip(std::string_view word, AxisSpec* trips, std::string* why);
// Writes a card set back in the file format (round-trips through ParseCardSet).
std::string FormatCardSet(const std::vector<CardSpec>& cards);

// ---- The card ----------------------------------------------------------------

class Card;

// What one register does. Null members take the plain behaviour: read gives
// the stored word, write and poke store the value. read must have no effect
// beyond bringing the card's state up to date (Host::Peek uses it too).
struct RegisterBehaviour {
    std::function<uint32_t(Card& card, uint32_t reg)> read;
    std::function<void(Card& card, uint32_t reg, uint32_t value)> write;
    std::function<void(Card& card, uint32_t reg, uint32_t value)> poke;
};

// A part of the card with registers of its own and a life in time.
class CardUnit {
public:
    virtual ~CardUnit() = default;
    // Defines the behaviours of the unit's registers (Card::Define).
    virtual void Attach(Card& card) = 0;
    // Brings the unit's state up to the card's time (µs since the host began).
    virtual void Advance(Card& card, uint64_t nowUs) { (void)card; (void)nowUs; }
    // Back to the power-on state (IOCMD_RESET); flash contents stay.
    virtual void Reset(Card& card) { (void)card; }
    // The counter of the axis at a position ran from `from` over `pulses`
    // whole pulses in dir (motion.h, TravelObserver), by a move or a handwheel.
    virtual void OnTravel(Card& card, int axis, int32_t from, int dir, uint64_t pulses) {
        (void)card; (void)axis; (void)from; (void)dir; (void)pulses;
    }
    // A write to the command word of the axis at a position changed its
    // command state from before to after.
    virtual void OnCommandState(Card& card, int axis, uint32_t before, uint32_t after) {
        (void)card; (void)axis; (void)before; (void)after;
    }
};

// One axis. Holds the command state S of the command word model:
//   register 0x38 reads S; a write W to 0x60 sets S := S XOR W.
// A rising edge of S bit 0 starts a move with the mode bits of S; a write
// that leaves S bit 1 set stops at once, one that leaves S bit 4 set stops
// with deceleration (each bit acts when written as the complement of its
// read-back). The motion engine (motion.h) runs the moves; the axis reads
// its registers and inputs for it.
class Axis : public CardUnit {
public:
    Axis(int position, AxisState& state);
    void Attach(Card& card) override;
    void Advance(Card& card, uint64_t nowUs) override;
    void Reset(Card& card) override;

    int position() const { return position_; }  // 1..8 on its card
    const AxisSpec& trips() const { return trips_; }
    // New trip points, at machine positions; the counter's offset stays.
    void SetTrips(const AxisSpec& trips) {
        const int32_t offset = trips_.counterOffset;
        trips_ = trips;
        trips_.counterOffset = offset;
    }
    uint32_t base() const { return static_cast<uint32_t>(position_ - 1) * reg::kAxisWindow; }

    uint32_t commandState() const { return command_; }
    void PresetCommandState(uint32_t s) { command_ = s; }
    // Whether a test switched an input on.
    bool input(Input which) const { return inputs_[static_cast<int>(which)]; }
    void SetInput(Input which, bool on) { inputs_[static_cast<int>(which)] = on; }
    // Whether an input is on: switched on by a test, or its trip point
    // reached. The state registers 0x834/0x838 show it active low (a 0 bit
    // is on). Active: on, inverted by a set logic bit (status 0x3c, and what
    // the engine acts on).
    bool InputOn(Input which) const;
    bool ActiveInput(const Card& card, Input which) const;
    // Acts at once on changed levels, trip points, logic or enables.
    void Settle(Card& card);

    bool moving() const { return motion_.moving(); }
    const Motion& motion() const { return motion_; }
    // Moves the counter by pulses at once (a handwheel's pulses), telling the
    // card's units of the travel. Nothing while the axis runs a move.
    bool Follow(Card& card, int64_t pulses);

    // Counters of command events, for tests and status displays.
    uint32_t starts() const { return starts_; }
    uint32_t immediateStops() const { return immediateStops_; }
    uint32_t decelStops() const { return decelStops_; }

    // The status word (0x3c): the stored word (where the engine keeps bit 6
    // and the stop causes, and where pokes go) with bit 0 (stopped), the input
    // bits 18 (alarm), 20 (special), 21 (negative limit), 22 (positive
    // limit), 23 (origin) set while the input is active, and bit 19 (card
    // system alarm) set while an enabled input of the pair is active.
    uint32_t Status(const Card& card) const;

protected:
    // Called after S changed from before to after by a write of written.
    virtual void OnCommandWord(Card& card, uint32_t before, uint32_t after, uint32_t written);
    virtual void OnStart(Card& card, uint32_t modeBits);
    virtual void OnImmediateStop(Card& card);
    virtual void OnDecelStop(Card& card);

    SignalSetup Signals(const Card& card) const;
    // Copies the engine's status bits into the stored status word.
    void ApplyStatus(Card& card);

    int position_;
    // The axis's words in the card's shared state.
    AxisSpec& trips_;
    uint32_t& command_;
    std::array<uint8_t, kInputCount>& inputs_;
    Motion& motion_;
    uint64_t& lastUs_;
    uint32_t &starts_, &immediateStops_, &decelStops_;
    TravelObserver travel_;  // tells the card's units of the engine's travel
};

// A flash mailbox (of the card's retain memory): command, address, write
// data, read data, start and busy registers. Opcodes: 2 program a word (ANDs
// into it, as flash does; needs the write-enable latch), 3 read a word, 5 read
// the status byte (bit 0 write in progress, bit 1 write-enable latch), 6 write
// enable, 0x20 erase the 4 KB sector (needs the latch). Program and erase
// clear the latch when they end.
//
// Reads, the status and the write enable complete at once. A program or an
// erase keeps the flash working for its time on the card's clock
// (kProgramUs, kEraseUs): meanwhile busy reads 1, the status byte reads 3
// (working, latch still set) and starts are ignored, as a serial flash
// ignores commands while it works. The change lands in the flash at the start.
//
// Test control: HoldBusy keeps the mailbox working until released; FailStep
// makes chosen starts of an opcode fail (the start register's write is
// answered with a failure and nothing is done).
class Mailbox : public CardUnit {
public:
    static constexpr uint32_t kOpProgram = 2, kOpRead = 3, kOpStatus = 5, kOpWriteEnable = 6,
                              kOpErase = 0x20;
    static constexpr uint64_t kProgramUs = 40;    // one 32-bit word
    static constexpr uint64_t kEraseUs = 45000;   // one 4 KB sector

    Mailbox(uint32_t baseRegister, std::shared_ptr<Flash> flash, MailboxState& state);
    void Attach(Card& card) override;
    void Advance(Card& card, uint64_t nowUs) override;
    void Reset(Card& card) override;
    Flash& flash() { return *flash_; }

    bool busy() const { return held_ || workingUntil_ != 0; }
    void HoldBusy(bool on) { held_ = on; }
    // The times of a program and an erase from now on (tests shorten them).
    void SetTimes(uint64_t programUs, uint64_t eraseUs) {
        programUs_ = programUs;
        eraseUs_ = eraseUs;
    }
    bool held() const { return held_; }
    // The starts of opcode after `skip` matching ones fail, `times` of them
    // (-1: all). One rule per opcode; a new one replaces it, times 0 clears.
    void FailStep(uint32_t opcode, uint32_t skip, int32_t times);
    // Starts seen per opcode (programs, erases ...), ignored ones included.
    uint32_t starts(uint32_t opcode) const;

private:
    void Run(Card& card);
    uint32_t base_;
    std::shared_ptr<Flash> flash_;
    // The mailbox's words in the card's shared state.
    uint32_t& writeEnabled_;
    uint32_t& held_;
    uint64_t& workingUntil_;  // card time the running program or erase ends; 0: idle
    uint64_t& programUs_;
    uint64_t& eraseUs_;
    using FailRule = MailboxFailRule;
    std::array<FailRule, kOpErase + 1>& fail_;
    std::array<uint32_t, kOpErase + 1>& starts_;
};

class Card {
public:
    // A view of the card whose words are `state`; productFlash and userFlash
    // back mailboxes A and B. The state is left as it is: the card host
    // powers a new card on with Reset().
    Card(CardSpec desc, std::shared_ptr<Flash> productFlash, std::shared_ptr<Flash> userFlash, CardState& state)
        : Card(std::move(desc), std::move(productFlash), std::move(userFlash), &state, nullptr) {}
    // A card whose state is this object's own (tests and benchmarks of the
    // card model alone), powered on.
    Card(CardSpec desc, std::shared_ptr<Flash> productFlash, std::shared_ptr<Flash> userFlash);
    // Fills a new (zeroed) state with what the description gives beyond the
    // power-on state: the axes' trip points and the flash times.
    static void Prepare(CardState& state, const CardSpec& desc);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    const CardSpec& desc() const { return desc_; }
    // The record the driver delivers for GET_BOARD_INFO.
    CardInfo Info() const;

    // Register access as the driver makes it. False for an address that is
    // unaligned or outside the space (nothing happens then).
    static bool ValidRegister(uint32_t reg) { return reg < reg::kSpaceBytes && (reg & 3u) == 0; }
    bool Read(uint32_t reg, uint32_t* value);
    bool Write(uint32_t reg, uint32_t value);
    // A test's access: Peek reads like the driver, Poke sets what reads give.
    bool Peek(uint32_t reg, uint32_t* value) { return Read(reg, value); }
    bool Poke(uint32_t reg, uint32_t value);
    // Called by a behaviour: the access it serves fails (Write returns false).
    void FailAccess() { accessFailed_ = true; }

    // Stored words, for behaviours.
    uint32_t Stored(uint32_t reg) const { return regs_[(reg & 0xFFFCu) / 4]; }
    void Store(uint32_t reg, uint32_t value) { regs_[(reg & 0xFFFCu) / 4] = value; }

    // Defines the behaviour of count registers from reg on, stride bytes apart.
    // A behaviour with no member makes the registers plain storage for every
    // process's view of the card (it is kept in the card's shared state).
    void Define(uint32_t reg, const RegisterBehaviour& behaviour, uint32_t count = 1,
                uint32_t stride = 4);
    // Adds a unit (attached at once).
    void AddUnit(std::unique_ptr<CardUnit> unit);
    // The card's unit of a kind, or null.
    template <typename T>
    T* Find() {
        for (auto& u : units_)
            if (auto* t = dynamic_cast<T*>(u.get())) return t;
        return nullptr;
    }
    // Tells every unit of an axis's travel / command-state change.
    void Travel(int axis, int32_t from, int dir, uint64_t pulses);
    void CommandStateChanged(int axis, uint32_t before, uint32_t after);

    CardState& state() { return state_; }

    // Time: brings every unit up to nowUs (never backwards).
    void Advance(uint64_t nowUs);
    uint64_t now() const { return nowUs_; }

    // Power-on state: registers cleared, every unit reset (every input and
    // output word off, cardio.h), then the presets applied. Flash contents stay.
    void Reset();

    int axisCount() const { return static_cast<int>(axes_.size()); }
    Axis* axis(int position);  // 1-based; null when absent
    Mailbox& mailboxA() { return *mailboxA_; }
    Mailbox& mailboxB() { return *mailboxB_; }
    FilterMailbox& filters() { return *filters_; }  // the input filter mailbox (cardio.h)

    // Which bits of the axis input state registers (0x834/0x838) the axes own.
    uint32_t AxisInputStateBits(int half) const;

private:
    const RegisterBehaviour& BehaviourOf(uint32_t reg) const;
    Card(CardSpec desc, std::shared_ptr<Flash> productFlash, std::shared_ptr<Flash> userFlash, CardState* state,
         std::unique_ptr<CardState> own);
    void PowerOn();
    std::unique_ptr<CardState> own_;  // the state, when it is this object's
    CardSpec desc_;
    CardState& state_;
    uint32_t* regs_;  // the 16384 register words
    std::vector<uint16_t> behaviourOf_;  // per word: index into behaviours_, 0 = plain
    std::vector<RegisterBehaviour> behaviours_;
    std::vector<std::unique_ptr<CardUnit>> units_;
    std::vector<Axis*> axes_;
    Mailbox* mailboxA_ = nullptr;
    Mailbox* mailboxB_ = nullptr;
    FilterMailbox* filters_ = nullptr;
    uint64_t& nowUs_;
    bool accessFailed_ = false;  // of the access being served
};

}  // namespace tkx::sim

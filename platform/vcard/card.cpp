/*
 * Models a virtual TKX card as a 64 KB space of 32-bit words, where each word either holds plain
 * storage or is served by a behaviour looked up through a per-word index. The constructor builds
 * the units (axes, two flash mailboxes, optional compare, latch and handwheel units, the filter
 * mailbox and I/O registers), and each unit claims its registers through Define when AddUnit
 * attaches it. Read, Write and Poke dispatch through that table, while Advance, Travel and
 * CommandStateChanged fan out to every unit in the order they were added. All mutable words live
 * in the CardState, so several Card views can share one card.
 */
#include "card.h"

#include <algorithm>
#include <cstring>

#include "compare.h"
#include "cardio.h"
#include "flash.h"

namespace tkx::sim {

// ---- Models and types ------------------------------------------------------

namespace {

// One row per Model, indexed by the enum value, so the order of kModels must match the enum's
// order.
struct ModelRow {
    const char* name;
    const char* interfaceClass;
    uint8_t defaultType;
};

constexpr ModelRow kModels[kModelCount] = {
    {"TKXA", "{4259F4A5-56FF-43E6-ADF0-0E5B172B0F28}", 20},
    {"TKXB", "{2D8BCA01-82DB-484E-B146-5F8AD95A3208}", 24},
    {"TKXC", "{F97A5093-B1E5-4575-A44C-97F8AFA9FBC4}", 52},
    {"TKXD", "{AF9EF3CF-EC1E-4ACD-9825-5E9606BC8DA3}", 56},
    {"TKXE", "{6203F644-C17E-413E-9185-3227A9316293}", 22},
};

// The modulo keeps an out-of-range Model value inside the table: it wraps instead of indexing past
// the end.
const ModelRow& RowOf(Model m) { return kModels[static_cast<int>(m) % kModelCount]; }

constexpr const char* kInputNames[kInputCount] = {"origin", "plimit", "nlimit", "alarm",
                                                  "special", "inp", "srdy"};

}  // namespace

const char* ModelName(Model model) { return RowOf(model).name; }
const char* ModelInterfaceClass(Model model) { return RowOf(model).interfaceClass; }

// Exact, case-sensitive match against the model names; *model is left untouched when nothing
// matches.
bool ModelFromName(std::string_view name, Model* model) {
    for (int i = 0; i < kModelCount; ++i) {
        if (name == kModels[i].name) {
            *model = static_cast<Model>(i);
            return true;
        }
    }
    return false;
}

// Types 25 and 57 are accepted alongside the default types 24 and 56, so more than one type maps
// back to the same model. *model is untouched on false.
bool ModelOfType(uint8_t type, Model* model) {
    switch (type) {
        case 20: *model = Model::TKXA; return true;
        case 24: case 25: *model = Model::TKXB; return true;
        case 52: *model = Model::TKXC; return true;
        case 56: case 57: *model = Model::TKXD; return true;
        case 22: *model = Model::TKXE; return true;
        default: return false;
    }
}

uint8_t DefaultTypeOf(Model model) { return RowOf(model).defaultType; }

int AxisCountOfType(uint8_t type) {
    switch (type) {
        case 20: case 52: return 4;
        case 24: case 25: case 56: case 57: return 8;
        default: return 0;
    }
}

// Only types 25 and 57 have a fixed ident; every other type yields 0 unless CardSpec::ident
// overrides it.
uint32_t DefaultIdentOfType(uint8_t type) {
    if (type == 25) return 0x50062101u;
    if (type == 57) return 0x50064101u;
    return 0;
}

uint32_t DefaultProductBlockOfType(uint8_t type) {
    return (type == 25 || type == 57) ? 0xFF8000u : 0x3FF000u;
}

const char* InputName(Input input) { return kInputNames[static_cast<int>(input) % kInputCount]; }

bool InputFromName(std::string_view name, Input* input) {
    for (int i = 0; i < kInputCount; ++i) {
        if (name == kInputNames[i]) {
            *input = static_cast<Input>(i);
            return true;
        }
    }
    return false;
}

// The type comes from the model's default, so the result always has a known axis count.
CardSpec CardSpec::OfModel(Model model, uint8_t dial) {
    CardSpec s;
    s.model = model;
    s.type = DefaultTypeOf(model);
    s.dial = dial;
    return s;
}

// An unknown type keeps the TKXA model but still stores the given type, so AxisCount() of such a
// spec is 0.
CardSpec CardSpec::OfType(uint8_t type, uint8_t dial) {
    CardSpec s;
    Model m = Model::TKXA;
    ModelOfType(type, &m);
    s.model = m;
    s.type = type;
    s.dial = dial;
    return s;
}

// ---- Axis -------------------------------------------------------------------

namespace {
constexpr uint32_t kStatusStopped = 1u << 0;
constexpr uint32_t kStatusSysAlarm = 1u << 19;
// Only bits 30 and 31 of the first logic, enable and state words feed the card system alarm in
// Status().
constexpr uint32_t kSysAlarmBits = 0xC0000000u;  // bits 30, 31 of 0x824/0x82c/0x834
constexpr int kNoStatusBit = -1;
// Status bits of the axis inputs, by Input.
constexpr int kInputStatusBit[kInputCount] = {23, 22, 21, 18, 20, kNoStatusBit, kNoStatusBit};

// Positions 1..4 use the first word of each input register pair and positions 5..8 the second.
// Within a word each axis owns a 7-bit group: position 6 gives shift 7*((6-1)%4) = 7, so bits
// 7..13 of the second word.
int HalfOf(int position) { return position >= 5 ? 1 : 0; }
int GroupShift(int position) { return 7 * ((position - 1) % 4); }
}  // namespace

Axis::Axis(int position, AxisState& state)
    : position_(position),
      trips_(state.trips),
      command_(state.command),
      inputs_(state.inputs),
      motion_(state.motion),
      lastUs_(state.lastUs),
      starts_(state.starts),
      immediateStops_(state.immediateStops),
      decelStops_(state.decelStops) {}

// The lambdas capture this and the card, so they rely on the Card owning the Axis through units_
// and living as long as the behaviours.
void Axis::Attach(Card& card) {
    const uint32_t b = base();
    RegisterBehaviour readBack;
    readBack.read = [this](Card&, uint32_t) { return command_; };
    readBack.write = [](Card&, uint32_t, uint32_t) {};  // read-only
    readBack.poke = [this](Card&, uint32_t, uint32_t v) { command_ = v; };
    card.Define(b + reg::kCommandReadBack, readBack);

    RegisterBehaviour word;
    // The raw word is stored first, then the command state S is XORed with it. For example, S=0
    // and a write of 1 gives S=1 and a start; writing 1 again gives S=0 without starting. Units
    // hear of the change only after the axis has acted on it.
    word.write = [this](Card& c, uint32_t r, uint32_t w) {
        c.Store(r, w);
        uint32_t before = command_;
        command_ ^= w;
        OnCommandWord(c, before, command_, w);
        c.CommandStateChanged(position_, before, command_);
    };
    travel_ = [this, &card](int32_t from, int dir, uint64_t pulses) { card.Travel(position_, from, dir, pulses); };
    card.Define(b + reg::kCommandWord, word);

    RegisterBehaviour status;
    status.read = [this](Card& c, uint32_t) { return Status(c); };
    status.write = [](Card&, uint32_t, uint32_t) {};  // read-only
    card.Define(b + reg::kStatus, status);

    // The position counter: the engine's. A write (the kit's: start-up, set
    // position, the end of a homing) gives the place where the axis stands a
    // new count and moves nothing, so the switches stay where they are on the
    // machine: their counter offset takes the difference. A test's poke puts
    // the axis at that count instead: the switches keep their counts.
    RegisterBehaviour position;
    position.read = [this](Card&, uint32_t) { return static_cast<uint32_t>(motion_.counter()); };
    position.write = [this](Card& c, uint32_t r, uint32_t v) {
        c.Store(r, v);
        const uint32_t before = static_cast<uint32_t>(motion_.counter());
        motion_.SetCounter(static_cast<int32_t>(v));
        // The offset grows by the unsigned difference, so wraparound is harmless. With the counter
        // at 100 and a write of 0, the offset changes by -100 and the trip points keep their
        // machine positions.
        trips_.counterOffset = static_cast<int32_t>(static_cast<uint32_t>(trips_.counterOffset) + (v - before));
        Settle(c);
    };
    // Unlike write, the poke leaves counterOffset alone, so the axis itself moves relative to its
    // switches. Settle then re-evaluates the inputs at the new count.
    position.poke = [this](Card& c, uint32_t r, uint32_t v) {
        c.Store(r, v);
        motion_.SetCounter(static_cast<int32_t>(v));
        Settle(c);
    };
    card.Define(b + reg::kPosition, position);

    // The actual speed, in steps of the running move.
    RegisterBehaviour speed;
    speed.read = [this](Card&, uint32_t) { return motion_.speedSteps(); };
    speed.write = [](Card&, uint32_t, uint32_t) {};
    speed.poke = speed.write;
    card.Define(b + reg::kSpeed, speed);

    // A new target and the speed override act on the running move.
    RegisterBehaviour target;
    target.write = [this](Card& c, uint32_t r, uint32_t v) {
        c.Store(r, v);
        motion_.NewTarget(static_cast<int32_t>(v));
        ApplyStatus(c);
    };
    card.Define(b + reg::kNewTarget, target);
    RegisterBehaviour override;
    override.write = [this](Card& c, uint32_t r, uint32_t v) {
        c.Store(r, v);
        motion_.Override(v);
        ApplyStatus(c);
    };
    card.Define(b + reg::kOverride, override);
}

void Axis::Advance(Card& card, uint64_t nowUs) {
    // Elapsed time is zero when nowUs is not past lastUs_, and lastUs_ never decreases. Time still
    // passes for an idle axis, so a later move does not receive the idle interval.
    const double seconds = nowUs > lastUs_ ? static_cast<double>(nowUs - lastUs_) * 1e-6 : 0.0;
    lastUs_ = std::max(lastUs_, nowUs);
    if (!motion_.moving()) return;
    motion_.Advance(seconds, Signals(card), &travel_);
    ApplyStatus(card);
}

// Returns false only while a move runs; zero pulses succeed without telling any unit.
bool Axis::Follow(Card& card, int64_t pulses) {
    if (motion_.moving()) return false;
    if (pulses == 0) return true;
    const int32_t from = motion_.counter();
    // The sum is taken in 64 bits and truncated to 32, so the counter wraps like the hardware
    // word. For pulses = -5 the direction is -1 and the magnitude is 0 - (uint64)(-5) = 5.
    const auto to = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(from) + pulses));
    motion_.SetCounter(static_cast<int32_t>(to));
    card.Travel(position_, from, pulses > 0 ? 1 : -1,
                pulses > 0 ? static_cast<uint64_t>(pulses) : uint64_t{0} - static_cast<uint64_t>(pulses));
    return true;
}

void Axis::Reset(Card& card) {
    command_ = 0;
    motion_.Reset();
    // Clearing the offset makes the counter equal the machine position again. Reset does not touch
    // the trip points or the inputs switched on by tests.
    trips_.counterOffset = 0;  // power-on: the counter reads the machine position
    lastUs_ = card.now();
    card.Store(base() + reg::kStatus, kStatusStopped);
    ApplyStatus(card);
}

// Combines the test-set levels and trip points with this axis's 7-bit groups of the logic and
// enable registers, so any change to those registers must be followed by Settle.
SignalSetup Axis::Signals(const Card& card) const {
    SignalSetup s;
    s.levels = inputs_;
    s.trips = trips_;
    const int half = HalfOf(position_), shift = GroupShift(position_);
    s.logic = (card.Stored(reg::kAxisInputLogic[half]) >> shift) & 0x7Fu;
    s.enable = (card.Stored(reg::kAxisInputEnable[half]) >> shift) & 0x7Fu;
    return s;
}

// Builds the setup without logic or enable bits, since the raw on state that the input state
// registers show does not depend on them.
bool Axis::InputOn(Input which) const {
    SignalSetup s;
    s.levels = inputs_;
    s.trips = trips_;
    return motion_.On(which, s);
}

bool Axis::ActiveInput(const Card& card, Input which) const { return motion_.Active(which, Signals(card)); }

void Axis::Settle(Card& card) {
    motion_.SignalsChanged(Signals(card));
    ApplyStatus(card);
}

// Nothing changes unless the engine reports new status bits. Only the bits in motionstatus::kOwned
// are replaced; bits poked into the stored word outside that mask survive.
void Axis::ApplyStatus(Card& card) {
    uint32_t bits = 0;
    if (!motion_.TakeStatus(&bits)) return;
    const uint32_t r = base() + reg::kStatus;
    card.Store(r, (card.Stored(r) & ~motionstatus::kOwned) | bits);
}

// The stored word is only the base: bit 0 follows moving(), and the five input bits follow Active,
// so pokes to those bits are overridden on every read. The inp and srdy inputs have no status bit
// and are skipped.
uint32_t Axis::Status(const Card& card) const {
    uint32_t s = card.Stored(base() + reg::kStatus);
    s = motion_.moving() ? (s & ~kStatusStopped) : (s | kStatusStopped);
    const SignalSetup sig = Signals(card);
    for (int i = 0; i < kInputCount; ++i) {
        if (kInputStatusBit[i] == kNoStatusBit) continue;
        uint32_t bit = 1u << kInputStatusBit[i];
        s = motion_.Active(static_cast<Input>(i), sig) ? (s | bit) : (s & ~bit);
    }
    // The card's system alarm: an enabled input of the pair that is active.
    // Its state bit is 0 while it is on; a set logic bit inverts it.
    const uint32_t sys = (~card.Stored(reg::kAxisInputState[0]) ^ card.Stored(reg::kAxisInputLogic[0])) &
                         card.Stored(reg::kAxisInputEnable[0]) & kSysAlarmBits;
    if (sys != 0) s |= kStatusSysAlarm;
    return s;
}

void Axis::OnCommandWord(Card& card, uint32_t before, uint32_t after, uint32_t written) {
    (void)written;
    // A stop bit acts when the write leaves it set (written as the complement
    // of its read-back); a start on the rising edge of bit 0.
    auto acts = [&](uint32_t bit) { return (after & bit) != 0 && ((before & bit) == 0 || motion_.moving()); };
    if (acts(cmd::kImmediateStop)) OnImmediateStop(card);
    if (acts(cmd::kDecelStop)) OnDecelStop(card);
    if (!(before & cmd::kStart) && (after & cmd::kStart)) OnStart(card, after);
}

// The profile is read from the stored register words at the moment of the start; later writes to
// them do not alter the running move, except through the new-target and override registers.
void Axis::OnStart(Card& card, uint32_t modeBits) {
    ++starts_;
    const uint32_t b = base();
    ProfileRegisters r;
    r.startSpeed = card.Stored(b + reg::kStartSpeed);
    r.driveSpeed = card.Stored(b + reg::kDriveSpeed);
    r.endSpeed = card.Stored(b + reg::kEndSpeed);
    r.acc = card.Stored(b + reg::kAcceleration);
    r.dec = card.Stored(b + reg::kDeceleration);
    r.jerk = card.Stored(b + reg::kJerk);
    r.sDecelDistance = card.Stored(b + reg::kSCurveDecelDistance);
    r.multiplier = card.Stored(b + reg::kSpeedMultiplier);
    for (int i = 0; i < 4; ++i) r.breakpoint[i] = card.Stored(b + reg::kSCurveSpeed[i]);
    MoveRequest move;
    // Homing takes precedence over continuous: a mode word with both bits 24 and 5 set makes a
    // Home move.
    move.kind = (modeBits & cmd::kHoming) != 0       ? MoveKind::Home
                : (modeBits & cmd::kContinuous) != 0 ? MoveKind::Velocity
                                                     : MoveKind::Point;
    move.direction = (modeBits & cmd::kBackward) != 0 ? -1 : 1;
    move.count = card.Stored(b + reg::kPulseCount);
    move.homeMode = static_cast<int>((modeBits >> cmd::kHomeModeShift) & 3u);
    move.profile = ProfileFromRegisters(r, modeBits);
    // lastUs_ is brought up to the card time so the first Advance after the start measures only
    // time since the start.
    lastUs_ = std::max(lastUs_, card.now());
    motion_.Start(move, Signals(card));
    ApplyStatus(card);
}

void Axis::OnImmediateStop(Card& card) {
    ++immediateStops_;
    motion_.ImmediateStop();
    ApplyStatus(card);
}

void Axis::OnDecelStop(Card& card) {
    ++decelStops_;
    motion_.DecelStop();
    ApplyStatus(card);
}

// ---- Mailbox ------------------------------------------------------------------

Mailbox::Mailbox(uint32_t baseRegister, std::shared_ptr<Flash> flash, MailboxState& state)
    : base_(baseRegister),
      flash_(std::move(flash)),
      writeEnabled_(state.writeEnabled),
      held_(state.held),
      workingUntil_(state.workingUntil),
      programUs_(state.programUs),
      eraseUs_(state.eraseUs),
      fail_(state.fail),
      starts_(state.starts) {}

void Mailbox::Attach(Card& card) {
    RegisterBehaviour start;
    start.write = [this](Card& c, uint32_t r, uint32_t v) {
        c.Store(r, v);
        // The start register's value is stored either way, but only a write with bit 0 set runs
        // the command.
        if (v & 1u) Run(c);
    };
    card.Define(base_ + reg::kMbStart, start);
    RegisterBehaviour busyReg;
    busyReg.read = [this](Card&, uint32_t) { return busy() ? 1u : 0u; };
    busyReg.write = [](Card&, uint32_t, uint32_t) {};
    card.Define(base_ + reg::kMbBusy, busyReg);
}

void Mailbox::Advance(Card& card, uint64_t nowUs) {
    (void)card;
    // Completion is noticed only when the card's clock reaches workingUntil_, and a held mailbox
    // stays busy regardless of that time.
    if (workingUntil_ != 0 && nowUs >= workingUntil_) {
        workingUntil_ = 0;
        writeEnabled_ = false;  // a finished program or erase clears the latch
    }
}

void Mailbox::Reset(Card& card) {
    (void)card;
    writeEnabled_ = false;
    workingUntil_ = 0;
    held_ = false;
}

void Mailbox::FailStep(uint32_t opcode, uint32_t skip, int32_t times) {
    // Opcodes past the rule table are ignored. The new rule restarts its own count of seen starts.
    if (opcode < fail_.size()) fail_[opcode] = FailRule{skip, times, 0};
}

uint32_t Mailbox::starts(uint32_t opcode) const {
    return opcode < starts_.size() ? starts_[opcode] : 0u;
}

void Mailbox::Run(Card& card) {
    // Only the low 8 bits select the opcode, and the address and write data are taken from the
    // stored mailbox words.
    const uint32_t op = card.Stored(base_ + reg::kMbCommand) & 0xFFu;
    const uint32_t address = card.Stored(base_ + reg::kMbAddress);
    if (op < starts_.size()) {
        ++starts_[op];
        FailRule& f = fail_[op];
        // Every start of the opcode counts toward seen, and a start fails once skip of them have
        // passed. With skip 2 and times 1, the third start fails and later ones succeed; with
        // times -1, every start after the skipped ones fails.
        if (f.times != 0 && f.seen++ >= f.skip) {
            if (f.times > 0) --f.times;
            card.FailAccess();
            return;
        }
    }
    // The status opcode is served even while busy, so a driver can poll it during a program or
    // erase.
    if (op == kOpStatus) {
        // Bit 0: a program or erase still runs; bit 1: the latch.
        card.Store(base_ + reg::kMbReadData, (busy() ? 1u : 0u) | (writeEnabled_ ? 2u : 0u));
        return;
    }
    if (busy()) return;  // the flash ignores other commands while it works
    switch (op) {
        case kOpProgram:
            // Without the latch a program does nothing and leaves the mailbox idle; the latch is
            // cleared only when the program later completes.
            if (writeEnabled_) {
                flash_->Program(address, card.Stored(base_ + reg::kMbWriteData));
                workingUntil_ = card.now() + programUs_;
            }
            break;
        case kOpRead:
            card.Store(base_ + reg::kMbReadData, flash_->Read(address));
            break;
        case kOpWriteEnable:
            writeEnabled_ = true;
            break;
        case kOpErase:
            if (writeEnabled_) {
                flash_->EraseSector(address);
                workingUntil_ = card.now() + eraseUs_;
            }
            break;
        default:
            break;  // unknown opcodes do nothing
    }
}

// ---- Card -----------------------------------------------------------------------

void Card::Prepare(CardState& state, const CardSpec& desc) {
    // At most eight trip specs are copied, one per axis slot; a missing entry leaves the zeroed
    // state of that slot.
    for (size_t k = 0; k < desc.axes.size() && k < 8; ++k) state.axes[k].trips = desc.axes[k];
    for (auto& m : state.mailbox) {
        m.programUs = Mailbox::kProgramUs;
        m.eraseUs = Mailbox::kEraseUs;
    }
}

Card::Card(CardSpec desc, std::shared_ptr<Flash> productFlash, std::shared_ptr<Flash> userFlash)
    : Card(desc, std::move(productFlash), std::move(userFlash), nullptr, std::make_unique<CardState>()) {
    Prepare(state_, desc_);
    PowerOn();
}

// own_ is declared before state_, so *own_ already exists when state_ binds to it; state_ binds to
// the external state only when one is passed.
Card::Card(CardSpec desc, std::shared_ptr<Flash> productFlash, std::shared_ptr<Flash> userFlash, CardState* state,
           std::unique_ptr<CardState> own)
    : own_(std::move(own)),
      desc_(std::move(desc)),
      state_(state != nullptr ? *state : *own_),
      regs_(state_.regs),
      behaviourOf_(reg::kWords, 0),
      nowUs_(state_.nowUs) {
    CardState& st = state_;
    // Index 0 of behaviours_ is the empty behaviour, and behaviourOf_ starts at 0 for every word,
    // so any unclaimed word is plain storage.
    behaviours_.emplace_back();  // index 0: plain storage
    const int axes = std::min(desc_.AxisCount(), 8);
    for (int k = 1; k <= axes; ++k) {
        auto axis = std::make_unique<Axis>(k, st.axes[k - 1]);
        axes_.push_back(axis.get());
        AddUnit(std::move(axis));
    }
    auto a = std::make_unique<Mailbox>(reg::kMailboxA, std::move(productFlash), st.mailbox[0]);
    mailboxA_ = a.get();
    AddUnit(std::move(a));
    auto b = std::make_unique<Mailbox>(reg::kMailboxB, std::move(userFlash), st.mailbox[1]);
    mailboxB_ = b.get();
    AddUnit(std::move(b));
    // Compare channels, touch-probe latches and the handwheel: types 52, 56, 57.
    if (desc_.type == 52 || desc_.type == 56 || desc_.type == 57) {
        // The first argument is 1 for type 52 and 2 for types 56 and 57.
        AddUnit(std::make_unique<CompareUnit>(desc_.type == 52 ? 1 : 2, st.compare));
        AddUnit(std::make_unique<LatchUnit>(st.latchProbes));
        AddUnit(std::make_unique<HandwheelUnit>(st.handwheelMilli));
    }
    auto filters = std::make_unique<FilterMailbox>(st.filter);
    filters_ = filters.get();
    AddUnit(std::move(filters));
    AddUnit(std::make_unique<IoRegisters>());

    // The axis input states follow the axes' inputs, active low: a bit is 0
    // while its input is on. Other bits are storage (1 at power-on: off).
    for (int half = 0; half < 2; ++half) {
        RegisterBehaviour state;
        // Bits owned by present axes are rebuilt on each read, while the remaining bits come from
        // storage. For each axis k and input i, bit 7*((k-1)%4)+i is set while the input is off
        // (active low).
        state.read = [half](Card& c, uint32_t r) {
            uint32_t own = c.AxisInputStateBits(half);
            uint32_t v = c.Stored(r) & ~own;
            for (int k = half * 4 + 1; k <= half * 4 + 4; ++k) {
                const Axis* ax = c.axis(k);
                if (ax == nullptr) continue;
                for (int i = 0; i < kInputCount; ++i) {
                    if (!ax->InputOn(static_cast<Input>(i))) v |= 1u << (7 * ((k - 1) % 4) + i);
                }
            }
            return v;
        };
        state.write = [](Card&, uint32_t, uint32_t) {};  // read-only
        Define(reg::kAxisInputState[half], state);
    }
    // A change of an input's logic or enable acts on the axes at once.
    RegisterBehaviour signalSetup;
    // Every axis is settled after either half of the logic or enable registers changes, since the
    // axes share these words. Poke behaves exactly like write here.
    signalSetup.write = [](Card& c, uint32_t r, uint32_t v) {
        c.Store(r, v);
        for (Axis* ax : c.axes_) ax->Settle(c);
    };
    signalSetup.poke = signalSetup.write;
    for (int half = 0; half < 2; ++half) {
        Define(reg::kAxisInputLogic[half], signalSetup);
        Define(reg::kAxisInputEnable[half], signalSetup);
    }
    RegisterBehaviour ident;
    ident.write = [](Card&, uint32_t, uint32_t) {};  // read-only
    Define(reg::kIdent, ident);
}

Card::~Card() = default;

CardInfo Card::Info() const {
    CardInfo info;
    // Zeroing first makes every field that is not set below read 0.
    std::memset(&info, 0, sizeof info);
    info.physicalNo = desc_.dial;
    info.firmwareType = desc_.FirmwareType();
    info.physicalType = desc_.type;
    for (int i = 0; i < 4; ++i) {
        info.versionA[i] = desc_.versionA[i];
        info.versionB[i] = desc_.versionB[i];
    }
    return info;
}

namespace {
// One 32-bit word of the bitmap covers 128 bytes, or 32 registers. For r = 0x884 the word is 17
// and the bit is (0x884/4)%32 = 1.
bool PlainWord(const CardState& s, uint32_t r) { return (s.plainWords[r / 128] >> ((r / 4) % 32) & 1u) != 0; }
}  // namespace

const RegisterBehaviour& Card::BehaviourOf(uint32_t r) const {
    // A plain bit in the shared state overrides this view's behaviour index, so a register made
    // plain by one view is plain in all of them.
    return behaviours_[PlainWord(state_, r) ? 0 : behaviourOf_[r / 4]];
}

bool Card::Read(uint32_t r, uint32_t* value) {
    if (!ValidRegister(r)) return false;
    const RegisterBehaviour& b = BehaviourOf(r);
    *value = b.read ? b.read(*this, r) : regs_[r / 4];
    return true;
}

bool Card::Write(uint32_t r, uint32_t value) {
    if (!ValidRegister(r)) return false;
    const RegisterBehaviour& b = BehaviourOf(r);
    // The flag is cleared before and after the access, so a failure raised by one write never
    // carries into the next.
    accessFailed_ = false;
    if (b.write) {
        b.write(*this, r, value);
    } else {
        regs_[r / 4] = value;
    }
    const bool failed = accessFailed_;
    accessFailed_ = false;
    return !failed;
}

bool Card::Poke(uint32_t r, uint32_t value) {
    if (!ValidRegister(r)) return false;
    const RegisterBehaviour& b = BehaviourOf(r);
    if (b.poke) {
        b.poke(*this, r, value);
    } else {
        regs_[r / 4] = value;
    }
    return true;
}

void Card::Define(uint32_t r, const RegisterBehaviour& behaviour, uint32_t count, uint32_t stride) {
    // A behaviour with no members changes nothing in this view's table; it only marks the words in
    // the shared plain bitmap.
    if (!behaviour.read && !behaviour.write && !behaviour.poke) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t at = r + i * stride;
            if (ValidRegister(at)) state_.plainWords[at / 128] |= 1u << ((at / 4) % 32);
        }
        return;
    }
    behaviours_.push_back(behaviour);
    // The index is stored in 16 bits, so it relies on the number of defined behaviours staying
    // within uint16_t.
    const auto index = static_cast<uint16_t>(behaviours_.size() - 1);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t at = r + i * stride;
        if (ValidRegister(at)) behaviourOf_[at / 4] = index;
    }
}

void Card::AddUnit(std::unique_ptr<CardUnit> unit) {
    // The unit is attached before it is stored, so its register behaviours exist as soon as
    // AddUnit returns.
    unit->Attach(*this);
    units_.push_back(std::move(unit));
}

void Card::Travel(int axis, int32_t from, int dir, uint64_t pulses) {
    for (auto& u : units_) u->OnTravel(*this, axis, from, dir, pulses);
}

void Card::CommandStateChanged(int axis, uint32_t before, uint32_t after) {
    for (auto& u : units_) u->OnCommandState(*this, axis, before, after);
}

void Card::Advance(uint64_t nowUs) {
    // A time earlier than the current one is ignored entirely, so units never see time go
    // backwards.
    if (nowUs < nowUs_) return;
    nowUs_ = nowUs;
    for (auto& u : units_) u->Advance(*this, nowUs);
}

void Card::PowerOn() {
    // Stored words are cleared and the ident is set before the units reset, so unit resets can
    // override stored values. Presets go through Poke, so they take each register's poke
    // behaviour.
    std::fill(regs_, regs_ + reg::kWords, 0u);
    regs_[reg::kIdent / 4] = desc_.Ident();
    for (auto& u : units_) u->Reset(*this);
    for (const auto& [r, v] : desc_.presets) Poke(r, v);
}

void Card::Reset() { PowerOn(); }

Axis* Card::axis(int position) {
    if (position < 1 || position > static_cast<int>(axes_.size())) return nullptr;
    return axes_[position - 1];
}

uint32_t Card::AxisInputStateBits(int half) const {
    uint32_t bits = 0;
    // Only present axes are counted. A 4-axis card gives bits 0..27 (0x0FFFFFFF) for half 0 and 0
    // for half 1.
    for (int k = half * 4 + 1; k <= half * 4 + 4 && k <= static_cast<int>(axes_.size()); ++k) {
        bits |= 0x7Fu << (7 * ((k - 1) % 4));
    }
    return bits;
}

}  // namespace tkx::sim

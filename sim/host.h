// The virtual card host: a set of virtual cards served through the device
// sockets of a kit folder, as the card driver serves real cards.
//
// A test makes a Host in its own process and reaches everything directly;
// `tkxsim serve --cards FILE` runs the same object as a process, and its
// control socket (<kit>/sim/control, ControlRequest below) gives other
// processes the same reach.
//
// Numbering used here: a card is its 0-based index in the card set; an axis
// is its 1-based position on its card (as the kit's axisInCard).
//
// The stand-in driver: one device per card, a Unix socket
// <kit>/dev/<model's interface class>/<device name>, answering the driver
// commands over the two I/O control codes. Registrations are per process
// (the peer's pid) and device: IOCMD_OPEN registers and answers the device's
// 1-based index within its model; IOCMD_EXIT, or the close of the process's
// last connection to the device, ends it. Requests other than IOCMD_OPEN,
// IOCMD_EXIT and IOCMD_LOG from an unregistered process are refused.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "cardio.h"
#include "driver.h"

namespace tkx::sim {

// ---- Host ---------------------------------------------------------------------

struct HostOptions {
    // Stepped: time stands until StepClock (tests). Wall: it follows the
    // monotonic clock from the host's construction (tkxsim serve).
    bool wallClock = false;
    // Serve the control socket <kit>/sim/control.
    bool control = true;
    // Kit folder to serve in and keep the flash files in; empty: KitHome() at
    // construction.
    std::string kitDir;
    // Journal entries kept, shared out evenly among the cards; beyond its
    // share a card drops the oldest half of its entries.
    size_t journalLimit = size_t{1} << 20;
};


class Host {
public:
    explicit Host(std::vector<CardSpec> cards, HostOptions options = {});
    // A host of the cards of a card-set file; null with *error on failure.
    static std::unique_ptr<Host> FromFile(const std::string& path, std::string* error,
                                          HostOptions options = {});
    ~Host();  // Stop()
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Creates the device sockets (and the control socket) and serves them on
    // threads of this process. False when the kit folder is unusable, two
    // cards name the same device, a socket cannot be made, or another host
    // already serves the folder.
    bool Start();
    // Stops serving, closes every connection and removes the sockets. Card
    // state and flash stay; Start serves again. A hook still holding a
    // request must be released first.
    void Stop();
    bool Running() const;
    const std::string& kitDir() const;
    std::string DevicePath(int card) const;

    // Cards.
    int CardCount() const;
    const CardSpec& Describe(int card) const;
    // Why AXC_Init refuses this card set, with the code it answers; empty
    // when it takes it: at most 5 cards and 4 axis cards, dials 0..N-1
    // each once (no gap), the I/O card after every axis card.
    std::string LibraryRefusal() const;
    // Runs f on the card under its lock (extensions and tests reach the card
    // model here). False for a bad index.
    bool WithCard(int card, const std::function<void(Card&)>& f);

    // Registers (no journal, no hook). False for a bad card or register.
    bool Peek(int card, uint32_t reg, uint32_t* value);
    uint32_t Peek(int card, uint32_t reg);  // 0xFFFFFFFF on failure
    bool Poke(int card, uint32_t reg, uint32_t value);
    // A register write as the driver makes it (no journal, no hook): a write
    // of a command word starts or stops, one of 0x50 or 0x54 changes a move.
    bool Write(int card, uint32_t reg, uint32_t value);

    // Axes (position 1..8). Command state S is what register 0x38 reads.
    bool PresetCommandState(int card, int axis, uint32_t s);
    uint32_t CommandState(int card, int axis);
    // A test switches an input on or off (before the logic register; the
    // state register shows it active low); the axis acts on it at once.
    // GetInput returns whether the test switched it on.
    bool SetInput(int card, int axis, Input which, bool level);
    bool GetInput(int card, int axis, Input which);
    // Where the axis's origin and limits trip (as the card-set file gives it:
    // machine positions; the axis's counter offset stays).
    bool SetTrips(int card, int axis, const AxisSpec& trips);
    // One line on an axis: "S=0x.. status=0x.. position=P speed=N
    // state=stopped|moving|paused move=none|point|velocity|home inputs=a,b|-"
    // (the inputs switched on). Empty for a bad card or axis.
    std::string DescribeAxis(int card, int axis);
    // General inputs 1..32 switched on (bit n - 1: input n); register 0x814
    // holds the complement (active low).
    bool SetGeneralInputs(int card, uint32_t mask);
    // The card's system alarm input pair switched on: bit 0 of levels the
    // first input, bit 1 the second; bits 30 and 31 of register 0x834 hold
    // their complement. Axis status bit 19 shows an enabled input of the pair
    // that is on (off, when its logic bit is set).
    bool SetSystemAlarmInputs(int card, uint32_t levels);

    // Card inputs and outputs (host_io.cpp). One general input 1..32 switched
    // on or off (its bit of register 0x814 is 0 while it is on); an analog
    // input 1..4; how the input filter mailbox answers, and the time a filter
    // holds (half 0/1, code 17..43; 0xFFFFFFFF for a bad card). DescribeIo:
    // "inputs=0x.. inputs-on=LIST logic=0x.. outputs=0x.. outputs-on=LIST
    // servo=0x.. servo-on=LIST reset-on=LIST analog=A,B,C,D (words active
    // low: a 0 bit is on)" (register words; LIST: the numbers switched on
    // among the card's inputs, outputs or axes, or -); the servo word only on
    // a card with axes; empty for a bad card.
    bool SetGeneralInput(int card, int input, bool level);
    bool SetAnalogInput(int card, int channel, uint32_t value);
    bool SetFilterControl(int card, const FilterControl& control);
    uint32_t FilterTime(int card, int half, uint32_t code);
    std::string DescribeIo(int card);

    // Flash (channel 'A' product, 'B' user), byte address within 16 MB.
    uint32_t FlashRead(int card, char channel, uint32_t address);
    bool FlashStore(int card, char channel, uint32_t address, uint32_t value);
    // Test control of a card's mailbox (see Mailbox): keep it working until
    // released; make starts of an opcode fail (skip matching starts, then fail
    // `times` of them, -1 all, 0 clears). False for a bad card.
    bool HoldFlashBusy(int card, char channel, bool on);
    bool FailFlashStep(int card, char channel, uint32_t opcode, uint32_t skip, int32_t times);

    // Clock (µs since the host was made).
    uint64_t NowUs() const;
    // Stepped clock only; brings every card up to date, or (advanceCards
    // false) leaves each card to follow at its next access, in whichever
    // process makes it.
    void StepClock(uint64_t us, bool advanceCards = true);

    // Journal.
    std::vector<JournalEntry> Journal() const;
    void ClearJournal();
    // Entries of one kind, in order, optionally of one process and card.
    std::vector<JournalEntry> Accesses(AccessKind kind, uint32_t pid = 0, int card = -1) const;
    std::vector<JournalEntry> Requests(uint32_t command, uint32_t pid = 0) const;

    void SetHook(AccessHook hook);  // empty: none

    // Faults. AddFault returns an id for RemoveFault (false: no such fault).
    int AddFault(const Fault& fault);
    bool RemoveFault(int id);
    void ClearFaults();
    // GET_BOARD_NUM answer of a model's devices; nullopt: the true count.
    void SetBoardCount(Model model, std::optional<uint32_t> count, uint32_t pid = 0);
    // IOCMD_GET_PROCESS_ID answer of a card's device; nullopt: the pids of the
    // first three registered processes (0 when fewer).
    void SetProcessIdWords(int card, std::optional<std::array<uint32_t, 3>> words);

    // Driver log: replies queued per process and device, taken one per
    // IOCMD_LOG; an empty queue answers 0 lines. pid 0: any process.
    void QueueDriverLog(uint32_t pid, int card, DriverLogReply reply);

    // Registrations.
    std::vector<Registration> Registrations(int card) const;
    bool IsRegistered(int card, uint32_t pid) const;
    // Open connections of a process to a card's device.
    int Connections(int card, uint32_t pid) const;

    // Control requests (the text protocol of the control socket), answered in
    // this process: reply lines, the last "ok ..." or "error ...".
    std::string Control(const std::string& line);
    // True once a control request "stop" arrived (tkxsim serve then ends).
    bool StopRequested() const;
    void RequestStop();
    bool WallClock() const;                       // false: the stepped clock
    const std::string& DeviceName(int card) const;  // its socket's name

    struct Impl;

private:
    // The control requests of the card's inputs and outputs; false when the
    // request is none of them.
    bool IoControl(const std::vector<std::string>& words, std::string* reply);
    std::unique_ptr<Impl> impl_;
};

// Sends one control line to the host that serves the current kit folder and
// returns its reply. False when no host answers: nothing within timeoutMs,
// or a pause of timeoutMs in a reply that has begun.
bool ControlRequest(const std::string& line, std::string* reply, uint32_t timeoutMs = 5000);
// Path of the control socket in the current kit folder.
std::string ControlSocketPath();

// A driver-log line as one word of a control line (`log`): every byte up to
// the space, 0x7F and '%' as %XX; the empty line as a lone "%".
std::string EncodeLogLine(const std::string& text);
bool DecodeLogLine(const std::string& word, std::string* text);

}  // namespace tkx::sim

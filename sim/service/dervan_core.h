// The protocol side of the stand-in card service: the cards it reports, the
// answers to the six commands, and the faults that tests ask of it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svcwire.h"
#include "tkx/types.h"

namespace tkx::dervan {

// Results of the service itself.
constexpr int32_t kResultOk = 0;
constexpr int32_t kResultUnknownCommand = 1;  // ERROR_INVALID_FUNCTION
constexpr int32_t kResultBadParameter = 87;   // ERROR_INVALID_PARAMETER

// What the service knows of the cards: the count and records it reports for
// the card commands and for the physical-card commands.
struct CardSet {
    int32_t count = 0;
    std::vector<CardInfo> cards;
    int32_t physicalCount = 0;
    std::vector<CardInfo> physicalCards;
};

// Parses a card list:
//   count N            the count to report (default: the number of cards)
//   card NO FW PT [A0 A1 A2 A3 [B0 B1 B2 B3]]
//                      a record: physical number, firmware type, physical
//                      type, version quadruples (default 1 0 0 0 each)
//   hex <120 hex digits>
//                      a record given byte by byte
// Numbers are decimal or 0x hexadecimal; '#' starts a comment. The physical
// commands report the same list. Nothing on a malformed line.
std::optional<CardSet> ParseCardList(std::string_view text, std::string* error);

// One fault applied to the reply of one request.
enum class FaultKind {
    None,
    StaleSeq,     // "stale": seq of the request minus one
    WrongCommand, // "command": command plus 0x10
    BadStamp,     // "stamp": one stamp character changed
    UpperStamp,   // "upper": the stamp in uppercase digits
    AlterResult,  // "alter-result": resultCode changed after stamping
    Result,       // "result N": resultCode N, stamped, data filled
    Split,        // "split": the reply in two writes
    Silent,       // "silent": no reply
    Reset,        // "reset": the connection dropped with a reset, no reply
    ResetAfter,   // "reset-after": a normal reply, then a reset
};
struct Fault {
    FaultKind kind = FaultKind::None;
    int32_t value = 0;
};
// One fault per line, in the order of the requests they apply to.
std::optional<std::vector<Fault>> ParseFaults(std::string_view text, std::string* error);

// What to do with one request.
struct Answer {
    bool reply = true;        // send message
    bool split = false;       // in two writes
    bool resetBefore = false; // drop the connection instead of replying
    bool resetAfter = false;  // drop it after replying
    svc::Message message{};
};

class Core {
public:
    explicit Core(const svc::StampKey& key) : key_(key) {}

    void SetCards(const CardSet& cards);
    CardSet Cards() const;
    // Queues faults for the next requests.
    void AddFaults(const std::vector<Fault>& faults);

    // Answers one request. A request with a wrong stamp is answered by a
    // reset: a peer without the key learns nothing.
    Answer Handle(const svc::Message& request);

    // The attach command's flag and process id of the last request handled,
    // for the identification on attach.
    static bool IsAttach(const svc::Message& request);

private:
    int32_t Fill(uint16_t command, const uint8_t* data, uint8_t* out, uint16_t* length);
    Fault NextFault();

    svc::StampKey key_;
    mutable std::mutex lock_;
    CardSet cards_;
    std::deque<Fault> faults_;
};

}  // namespace tkx::dervan

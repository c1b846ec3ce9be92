// The service protocol: 512-byte requests and replies between the service
// client and the card service, each stamped with an MD5 digest over its bytes,
// 32 zero bytes and a shared 8-byte key. Shared by the client and the
// stand-in service. All multi-byte fields are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tkx::svc {

constexpr size_t kMessageSize = 512;
using Message = std::array<uint8_t, kMessageSize>;
using StampKey = std::array<uint8_t, 8>;

// Commands.
constexpr uint16_t kCmdAttach = 0x400;
constexpr uint16_t kCmdReadCardCount = 0x401;
constexpr uint16_t kCmdReadCardInfo = 0x402;
constexpr uint16_t kCmdReadServerVersion = 0x403;
constexpr uint16_t kCmdReadPhysicalCardCount = 0x404;
constexpr uint16_t kCmdReadPhysicalCardInfo = 0x405;

// Request layout.
constexpr size_t kReqSeq = 0;
constexpr size_t kReqCommand = 4;
constexpr size_t kReqParamLength = 6;
constexpr size_t kReqStatus = 8;
constexpr size_t kReqStamp = 16;
constexpr size_t kReqData = 48;
constexpr size_t kReqDataSize = 464;

// Reply layout.
constexpr size_t kRepSeq = 0;
constexpr size_t kRepCommand = 4;
constexpr size_t kRepLength = 6;
constexpr size_t kRepResult = 8;
constexpr size_t kRepStamp = 12;
constexpr size_t kRepData = 44;
constexpr size_t kRepDataSize = 468;

constexpr size_t kStampSize = 32;

// Reply data positions.
constexpr size_t kRepCount = 44;          // u32 card count
constexpr size_t kRepCardInfo = 44;       // 60-byte card record
constexpr size_t kRepVersionWords = 48;   // version words
constexpr size_t kRepVersionText = 64;    // 40 bytes of version text
constexpr size_t kRepVersionEnd = 104;    // end of the 60-byte version record
constexpr size_t kMaxVersionWords = (kRepVersionEnd - kRepVersionWords) / 4;  // 14
constexpr size_t kMaxVersionText = kRepVersionEnd - kRepVersionText;          // 40

uint16_t Get16(const uint8_t* p);
uint32_t Get32(const uint8_t* p);
void Put16(uint8_t* p, uint16_t v);
void Put32(uint8_t* p, uint32_t v);

// The stamp key: the bytes "TKX-SVC1" when there is no key file
// StampKeyPath() in the kit folder, else the file's 8 bytes. A key file that is
// present but unusable (not a private regular file of this user, or not
// exactly 8 bytes) is no key: false, with the reason in *why.
StampKey DefaultStampKey();
bool LoadStampKey(StampKey* key, std::string* why);
std::string StampKeyPath();

// The parameter text of a number: its four little-endian bytes up to the
// first zero byte, the rest zero. Returns the text's length (0 to 4).
size_t ParamText(uint32_t value, uint8_t out[4]);
// Reads a parameter text back: the bytes of the four before the first zero.
uint32_t ParseParamText(const uint8_t* data);
// The number of bytes before the first zero byte (at most size).
uint16_t ParamLength(const uint8_t* data, size_t size);

// Builds a request: seq, command, the parameter data (at most 464 bytes;
// paramLength counted from it), status "0000" when withStatus, and the stamp.
void BuildRequest(Message& m, uint32_t seq, uint16_t command, const uint8_t* data, size_t size,
                  bool withStatus, const StampKey& key);
// Builds a reply with the given data (at most 468 bytes) and its stamp.
void BuildReply(Message& m, uint32_t seq, uint16_t command, uint16_t length, int32_t result,
                const uint8_t* data, size_t size, const StampKey& key);

// The 32 lowercase hexadecimal characters of a message's stamp.
std::array<char, kStampSize> RequestStamp(const Message& m, const StampKey& key);
std::array<char, kStampSize> ReplyStamp(const Message& m, const StampKey& key);
void StampRequest(Message& m, const StampKey& key);
void StampReply(Message& m, const StampKey& key);
// Compare the carried stamp with the computed one in constant time.
bool RequestStampOk(const Message& m, const StampKey& key);
bool ReplyStampOk(const Message& m, const StampKey& key);

bool ConstantTimeEqual(const void* a, const void* b, size_t n);

}  // namespace tkx::svc

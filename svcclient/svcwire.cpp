// The service protocol's message codec and stamp.
#include "svcwire.h"

#include <cstring>

#include "files.h"
#include "md5.h"
#include "platform.h"

namespace tkx::svc {

namespace {

// MD5 over: the fields before the stamp, the data after it, 32 zero bytes and
// the key (520 bytes in all for both message kinds).
std::array<char, kStampSize> Stamp(const Message& m, size_t stampAt, const StampKey& key) {
    static const uint8_t kZeros[32] = {};
    Md5 md5;
    md5.Update(m.data(), stampAt);
    // The stamp field itself is skipped, so a stamped message digests the same as before stamping,
    // which lets the receiver recompute the stamp from what arrived.
    md5.Update(m.data() + stampAt + kStampSize, kMessageSize - stampAt - kStampSize);
    md5.Update(kZeros, sizeof kZeros);
    md5.Update(key.data(), key.size());
    auto digest = md5.Final();
    static const char kHex[] = "0123456789abcdef";
    std::array<char, kStampSize> text{};
    // Each of the 16 digest bytes becomes two lowercase characters, high nibble first: 0xA7 gives
    // 'a' then '7', filling all 32 characters.
    for (size_t i = 0; i < digest.size(); ++i) {
        text[i * 2] = kHex[digest[i] >> 4];
        text[i * 2 + 1] = kHex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace

// Little-endian: bytes 34 12 read as 0x1234.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

StampKey DefaultStampKey() { return StampKey{'T', 'K', 'X', '-', 'S', 'V', 'C', '1'}; }

std::string StampKeyPath() {
    std::string home = platform::KitHome();
    // An empty path means no kit folder, in which case LoadStampKey keeps the default key.
    return home.empty() ? std::string() : home + "/svc/stamp.key";
}

bool LoadStampKey(StampKey* key, std::string* why) {
    *key = DefaultStampKey();
    std::string path = StampKeyPath();
    if (path.empty()) return true;
    std::string content;
    // At most 64 bytes are read; a refusal returns false with the reason the platform put in *why.
    switch (platform::ReadPrivateFileChecked(path, 64, &content, why)) {
        case platform::PrivateFile::Missing:
            return true;
        case platform::PrivateFile::Refused:
            return false;
        case platform::PrivateFile::Read:
            break;
    }
    if (content.size() != key->size()) {
        *why = "it holds " + std::to_string(content.size()) + " bytes, not " + std::to_string(key->size());
        return false;
    }
    std::memcpy(key->data(), content.data(), key->size());
    return true;
}

size_t ParamText(uint32_t value, uint8_t out[4]) {
    uint8_t bytes[4];
    Put32(bytes, value);
    // Example: 0x3031 gives bytes 31 30 00 00 and length 2; 0x01000001 gives 01 00 00 00 and
    // length 1, as the text ends at the first zero byte.
    size_t n = 0;
    while (n < 4 && bytes[n] != 0) ++n;
    for (size_t i = 0; i < 4; ++i) out[i] = i < n ? bytes[i] : 0;
    return n;
}

uint32_t ParseParamText(const uint8_t* data) {
    uint32_t v = 0;
    // The reverse of ParamText for the texts it produces: bytes after the first zero are not read.
    for (int i = 0; i < 4 && data[i] != 0; ++i) v |= static_cast<uint32_t>(data[i]) << (8 * i);
    return v;
}

uint16_t ParamLength(const uint8_t* data, size_t size) {
    size_t n = 0;
    while (n < size && data[n] != 0) ++n;
    return static_cast<uint16_t>(n);
}

void BuildRequest(Message& m, uint32_t seq, uint16_t command, const uint8_t* data, size_t size,
                  bool withStatus, const StampKey& key) {
    // Zeroing first leaves unused data, the status and the stamp field at zero before the stamp is
    // computed.
    m.fill(0);
    if (size > kReqDataSize) size = kReqDataSize;
    Put32(&m[kReqSeq], seq);
    Put16(&m[kReqCommand], command);
    if (size > 0) std::memcpy(&m[kReqData], data, size);
    // The length counts the copied data only up to its first zero byte, so the 4 bytes "ab\0c"
    // give a parameter length of 2.
    Put16(&m[kReqParamLength], ParamLength(&m[kReqData], kReqDataSize));
    if (withStatus) std::memcpy(&m[kReqStatus], "0000", 4);
    // Stamped last, since the digest covers every other field.
    StampRequest(m, key);
}

void BuildReply(Message& m, uint32_t seq, uint16_t command, uint16_t length, int32_t result,
                const uint8_t* data, size_t size, const StampKey& key) {
    m.fill(0);
    if (size > kRepDataSize) size = kRepDataSize;
    Put32(&m[kRepSeq], seq);
    Put16(&m[kRepCommand], command);
    // The length is stored as given, not derived from the data.
    Put16(&m[kRepLength], length);
    // A negative result is stored as its two's-complement bits, so -1 becomes ff ff ff ff.
    Put32(&m[kRepResult], static_cast<uint32_t>(result));
    if (size > 0) std::memcpy(&m[kRepData], data, size);
    StampReply(m, key);
}

std::array<char, kStampSize> RequestStamp(const Message& m, const StampKey& key) {
    return Stamp(m, kReqStamp, key);
}

std::array<char, kStampSize> ReplyStamp(const Message& m, const StampKey& key) {
    return Stamp(m, kRepStamp, key);
}

void StampRequest(Message& m, const StampKey& key) {
    auto s = RequestStamp(m, key);
    std::memcpy(&m[kReqStamp], s.data(), s.size());
}

void StampReply(Message& m, const StampKey& key) {
    auto s = ReplyStamp(m, key);
    std::memcpy(&m[kRepStamp], s.data(), s.size());
}

bool RequestStampOk(const Message& m, const StampKey& key) {
    auto s = RequestStamp(m, key);
    return ConstantTimeEqual(s.data(), &m[kReqStamp], kStampSize);
}

bool ReplyStampOk(const Message& m, const StampKey& key) {
    auto s = ReplyStamp(m, key);
    return ConstantTimeEqual(s.data(), &m[kRepStamp], kStampSize);
}

bool ConstantTimeEqual(const void* a, const void* b, size_t n) {
    const volatile auto* x = static_cast<const volatile uint8_t*>(a);
    const volatile auto* y = static_cast<const volatile uint8_t*>(b);
    uint8_t diff = 0;
    // Every byte is compared with no early exit, so the time does not depend on where the first
    // difference lies; with n zero the result is equal.
    for (size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (x[i] ^ y[i]));
    return diff == 0;
}

}  // namespace tkx::svc

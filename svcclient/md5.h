// MD5 message digest (RFC 1321).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tkx::svc {

// Update takes input in any number of pieces, buffering partial 64-byte blocks; Final returns the
// 16-byte digest.
class Md5 {
public:
    Md5();
    void Update(const void* data, size_t size);
    std::array<uint8_t, 16> Final();

private:
    void Block(const uint8_t* block);
    uint32_t state_[4];
    uint64_t bytes_ = 0;
    uint8_t buffer_[64];
};

// One-shot digest of a single buffer.
std::array<uint8_t, 16> Md5Digest(const void* data, size_t size);

}  // namespace tkx::svc

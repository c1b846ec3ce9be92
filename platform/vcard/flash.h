// The non-volatile memory of a virtual card: 16 MB of 32-bit words in a file
// of the kit folder, so it outlives the host. The file stores each word
// inverted, so the holes of a sparse file read as erased words (0xFFFFFFFF).
// Without a file (none given, or it cannot be opened) the words live in
// memory. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tkx::sim {

class Flash {
public:
    static constexpr uint32_t kBytes = 16u * 1024u * 1024u;
    static constexpr uint32_t kSectorBytes = 4096u;
    static constexpr uint32_t kErased = 0xFFFFFFFFu;

    explicit Flash(const std::string& path = std::string());
    // The flash of an open file (a descriptor the host handed over; the
    // flash keeps a copy of it).
    static std::shared_ptr<Flash> OfDescriptor(int fd);
    ~Flash();
    Flash(const Flash&) = delete;
    Flash& operator=(const Flash&) = delete;

    bool persistent() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // Addresses are byte addresses; they wrap at 16 MB and are taken down to
    // the word.
    uint32_t Read(uint32_t address);
    void Store(uint32_t address, uint32_t value);    // sets the word
    void Program(uint32_t address, uint32_t value);  // word := word AND value
    void EraseSector(uint32_t address);              // its 4 KB sector := erased

private:
    static uint32_t Word(uint32_t address) { return (address % kBytes) & ~3u; }
    uint32_t ReadLocked(uint32_t at);
    void StoreLocked(uint32_t at, uint32_t value);
    std::mutex lock_;
    std::string path_;
    int fd_ = -1;
    std::map<uint32_t, uint32_t> memory_;  // without a file: non-erased words
};

}  // namespace tkx::sim

/*
 * Implements the flash words either in a file, each stored inverted so that zero bytes read as
 * erased, or in a map that keeps only non-erased words; each public method takes the lock, reduces
 * the address with Word() and goes through ReadLocked and StoreLocked.
 */
#include "flash.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tkx::sim {

Flash::Flash(const std::string& path) : path_(path) {
    if (!path.empty()) {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
}

std::shared_ptr<Flash> Flash::OfDescriptor(int fd) {
    auto flash = std::make_shared<Flash>();
    // The flash keeps its own close-on-exec copy, which the destructor closes, so the caller's
    // descriptor stays open.
    flash->fd_ = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    return flash;
}

Flash::~Flash() {
    if (fd_ >= 0) close(fd_);
}

uint32_t Flash::Read(uint32_t address) {
    std::lock_guard<std::mutex> guard(lock_);
    return ReadLocked(Word(address));
}

void Flash::Store(uint32_t address, uint32_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    StoreLocked(Word(address), value);
}

void Flash::Program(uint32_t address, uint32_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t at = Word(address);
    // This can only clear bits: 0xFFFF00FF AND 0x0F0F0F0F leaves 0x0F0F000F.
    StoreLocked(at, ReadLocked(at) & value);
}

uint32_t Flash::ReadLocked(uint32_t at) {
    if (fd_ < 0) {
        auto it = memory_.find(at);
        return it == memory_.end() ? kErased : it->second;
    }
    uint32_t stored = 0;
    ssize_t r = pread(fd_, &stored, sizeof stored, static_cast<off_t>(at));
    // A short read past the file's end leaves zero, which the inversion turns into kErased.
    if (r != static_cast<ssize_t>(sizeof stored)) stored = 0;  // beyond the end: erased
    return ~stored;
}

void Flash::StoreLocked(uint32_t at, uint32_t value) {
    if (fd_ < 0) {
        // An erased word is dropped, so the map holds only non-erased words.
        if (value == kErased) {
            memory_.erase(at);
        } else {
            memory_[at] = value;
        }
        return;
    }
    uint32_t stored = ~value;
    ssize_t r;
    do {
        r = pwrite(fd_, &stored, sizeof stored, static_cast<off_t>(at));
    } while (r < 0 && errno == EINTR);
}

void Flash::EraseSector(uint32_t address) {
    // Address 0x1234 gives the sector base 0x1000.
    uint32_t base = Word(address) & ~(kSectorBytes - 1u);
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ < 0) {
        memory_.erase(memory_.lower_bound(base), memory_.lower_bound(base + kSectorBytes));
        return;
    }
    off_t end = lseek(fd_, 0, SEEK_END);
    if (end <= static_cast<off_t>(base)) return;  // nothing stored there yet
    // Zero bytes in the file read back as erased words.
    static const std::vector<unsigned char> zeros(kSectorBytes, 0);
    ssize_t r;
    do {
        r = pwrite(fd_, zeros.data(), zeros.size(), static_cast<off_t>(base));
    } while (r < 0 && errno == EINTR);
}

}  // namespace tkx::sim

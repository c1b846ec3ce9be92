// A helper process for the tests of the cards' shared state (started in both
// widths). It opens a device of the card host of TKX_HOME, registers (mode
// 1024) and then:
//   tkx_card_client DEVICE hold           takes the card's lock, writes "held"
//                                         on stdout and keeps it until killed
//   tkx_card_client DEVICE stop           takes the card's lock, writes "held",
//                                         stops itself (SIGSTOP) holding it;
//                                         once continued releases it, writes
//                                         "released" and waits to be killed
//   tkx_card_client DEVICE drive REG N    writes 0..N-1 to REG, reading each
//                                         back; 0 when every read matched
//   tkx_card_client DEVICE read REG...    reads the registers, one value a line
//   tkx_card_client DEVICE claim          claims a cell of the journal without
//                                         filling it, writes "claimed" on stdout
//                                         and waits until killed
// Requests are the driver's own (CliCmdBlock over the command code).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_testing.h"
#include "platform.h"
#include "tkx/types.h"

namespace {

using namespace tkx::platform;

constexpr uint32_t kIoctlCommand = 0x222000;

bool Request(DeviceHandle h, uint32_t command, std::initializer_list<uint32_t> params, uint32_t* reply = nullptr) {
    CliCmdBlock b;
    std::memset(&b, 0, sizeof b);
    b.command = command;
    b.paramCount = static_cast<uint32_t>(params.size());
    uint32_t i = 0;
    for (uint32_t p : params) b.params[i++] = p;
    b.processId = CurrentProcessId();
    uint32_t got = 0;
    if (!DeviceIoControl(h, kIoctlCommand, &b, sizeof b, sizeof b, &got) || got != sizeof b) return false;
    if (reply) std::memcpy(reply, reinterpret_cast<const unsigned char*>(&b) + 2056, 4);
    return true;
}

// A word on stdout at once: the test waits for it.
void Say(const char* word) {
    std::printf("%s\n", word);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tkx_card_client DEVICE hold | stop | claim | drive REG N | read REG...\n");
        return 2;
    }
    DeviceHandle h = DeviceOpen(argv[1], nullptr);
    uint32_t index = 0;
    if (h == kInvalidDevice || !Request(h, 0, {1024}, &index) || index == 0) {
        std::printf("cannot open %s\n", argv[1]);
        return 1;
    }
    const std::string op = argv[2];
    if (op == "hold" || op == "stop" || op == "claim") {
        const bool done = op == "claim" ? DeviceClaimJournalCellForTest(h) : DeviceHoldCardLockForTest(h);
        if (!done) {
            Say("failed");
            return 1;
        }
        Say(op == "claim" ? "claimed" : "held");
        if (op == "stop") {
            raise(SIGSTOP);
            DeviceReleaseCardLockForTest(h);
            Say("released");
        }
        for (;;) SleepMs(1000);  // until killed
    }
    if (op == "drive" && argc == 5) {
        const auto reg = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
        const auto n = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
        uint32_t bad = 0;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t v = 0;
            if (!Request(h, 4, {1, reg, i}) || !Request(h, 3, {1, reg}, &v) || v != i) ++bad;
        }
        std::printf("bad=%u\n", bad);
        DeviceClose(h);
        return bad == 0 ? 0 : 1;
    }
    if (op == "read") {
        for (int i = 3; i < argc; ++i) {
            uint32_t v = 0;
            if (!Request(h, 3, {1, static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 0))}, &v)) return 1;
            std::printf("%u\n", v);
        }
        DeviceClose(h);
        return 0;
    }
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
}

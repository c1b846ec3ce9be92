// A second process for the retain tests: starts the motion library in the
// current kit folder, signals that it runs, writes words of one sector of the
// open user area and exits with the number of writes that failed.
//
//   tkx_retain_writer CARD SECTOR FIRST_WORD COUNT BASE READY_FILE
//
// Word w gets the value BASE + w; READY_FILE is created once AXC_Init returned.
#include <cstdio>
#include <cstdlib>

#include "tkx/ravik.h"

int main(int argc, char** argv) {
    if (argc != 7) return 100;
    const int32_t card = static_cast<int32_t>(std::strtol(argv[1], nullptr, 0));
    const uint32_t sector = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    const uint32_t first = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
    const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
    const uint32_t base = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0));
    if (AXC_Init() != 0) return 101;
    if (FILE* f = std::fopen(argv[6], "w")) std::fclose(f);
    int failed = 0;
    for (uint32_t w = first; w < first + count; ++w)
        if (AXC_WriteRetainValue_ex(card, sector, w, base + w) != 0) ++failed;
    AXC_Exit();
    return failed;
}

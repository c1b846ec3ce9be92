// A client process for the two-process tests: opens the driver-package client
// on the kit folder of its environment and obeys lines on its standard input:
//   read CARD REG   -> "read RESULT VALUE"
//   exit            -> "exit RESULT", then ends
// It starts with "init RESULT PID".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "tkx/tolvane.h"

int main() {
    const uint32_t pid = static_cast<uint32_t>(getpid());
    std::printf("init %d %u\n", COM_CLI_Init(0, pid), pid);
    std::fflush(stdout);
    char line[128];
    while (std::fgets(line, sizeof line, stdin)) {
        unsigned card = 0, reg = 0;
        if (std::sscanf(line, "read %u %x", &card, &reg) == 2) {
            CliCmdBlock b;
            std::memset(&b, 0, sizeof b);
            b.command = 3;
            b.paramCount = 2;
            b.params[0] = card;
            b.params[1] = reg;
            int32_t rc = COM_CLI_ReadCardReg(&b);
            uint32_t v = 0;
            std::memcpy(&v, b.reply, 4);
            std::printf("read %d 0x%X\n", rc, v);
        } else if (std::strncmp(line, "exit", 4) == 0) {
            std::printf("exit %d\n", COM_CLI_Exit());
            std::fflush(stdout);
            return 0;
        }
        std::fflush(stdout);
    }
    return 0;
}

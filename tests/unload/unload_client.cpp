// A program that loads the motion library at run time, as a plug-in host
// does: dlopen, AXC_Init, a move, dlclose without AXC_Exit. It then goes on
// for a while (sleeps, loads the library again and asks AXC_Init, unloads it
// again) and returns from main with the library's work thread never stopped.
// Each step prints one line; the exit code tells which step failed (0: all
// went well). Started by the unload tests against the test's cards.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tkx/ravik.h"

namespace {

struct Library {
    void* handle = nullptr;
    decltype(&AXC_Init) init = nullptr;
    decltype(&AXC_MoveRelative) moveRelative = nullptr;
};

bool Open(const char* path, Library* lib) {
    lib->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib->handle == nullptr) {
        std::printf("dlopen failed: %s\n", dlerror());
        return false;
    }
    lib->init = reinterpret_cast<decltype(&AXC_Init)>(dlsym(lib->handle, "AXC_Init"));
    lib->moveRelative =
        reinterpret_cast<decltype(&AXC_MoveRelative)>(dlsym(lib->handle, "AXC_MoveRelative"));
    return lib->init != nullptr && lib->moveRelative != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    alarm(60);  // a step that hangs ends the program (SIGALRM)
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    Library lib;
    if (!Open(argv[1], &lib)) return 10;
    const int32_t init = lib.init();
    std::printf("init %d\n", init);
    if (init != 0) return 11;
    const int32_t move = lib.moveRelative(1, 1000000.0, 1000.0, 0.0, 0.0, 0.0);
    std::printf("move %d\n", move);
    if (move != 0) return 12;
    if (dlclose(lib.handle) != 0) return 13;
    std::printf("unloaded\n");

    // The process goes on: time passes, memory is used, the library is
    // loaded again (still started: it stayed loaded) and unloaded again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> work;
    for (int i = 0; i < 1000; ++i) work.push_back(std::to_string(i * i));
    Library again;
    if (!Open(argv[1], &again)) return 14;
    std::printf("init again %d\n", again.init());
    if (dlclose(again.handle) != 0) return 15;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("done %zu\n", work.size());
    return 0;
}

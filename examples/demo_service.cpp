// The demo's card-service part: puts the stand-in card service where the
// service client expects it (below the folder "programdata" names), writes
// its port to the registry, and lets VSC_Initialize (and AXC_Init after it)
// install and start it; prints what the service reports; at the end stops
// and removes the service so that nothing stays behind.
#include <cstdio>
#include <string>

#include "files.h"
#include "net.h"
#include "platform.h"
#include "registry.h"
#include "service.h"
#include "tkx/morvish.h"

bool PrepareService() {
    std::printf("Card service\n");
    std::string programData = tkx::platform::EnvVar("programdata");
    if (programData.empty()) {
        programData = tkx::platform::KitPath("programdata");
        tkx::platform::SetEnvVar("programdata", programData);
    }
    std::string exe = programData + "\\Dervan.Server\\Debug\\DervanServer.exe";
    if (!tkx::platform::InstallExecutable(TKX_DERVAN_SERVER, exe)) {
        std::printf("  cannot install the service at %s\n", tkx::platform::TranslatePath(exe).c_str());
        return false;
    }
    uint16_t port = tkx::platform::TcpFindFreePort();
    tkx::platform::RegSetValue("SOFTWARE\\WOW6432Node\\DervanServer", "ServicePort", std::to_string(port));
    std::printf("  service executable: %s\n  ServicePort: %u\n", tkx::platform::TranslatePath(exe).c_str(), port);
    return true;
}

void ShowService() {
    int32_t rc = VSC_Initialize();
    std::printf("  VSC_Initialize: 0x%x\n", static_cast<unsigned>(rc));
    if (rc != 0) return;
    int32_t count = 0;
    rc = VSC_ReadCardCount(&count);
    std::printf("  VSC_ReadCardCount: 0x%x, %d card(s)\n", static_cast<unsigned>(rc), count);
    for (int32_t card = 1; rc == 0 && card <= count; ++card) {
        CardInfo info{};
        int32_t r = VSC_ReadCardInfo(card, &info);
        std::printf("  card %d: 0x%x, dial %u, firmware type %u, physical type %u, version %u.%u.%u.%u\n", card,
                    static_cast<unsigned>(r), info.physicalNo, info.firmwareType, info.physicalType,
                    info.versionA[0], info.versionA[1], info.versionA[2], info.versionA[3]);
    }
    uint32_t words[4] = {};
    char text[41] = {};
    if (VSC_ReadServerVersion(0, words, 4, text, 40) == 0) {
        std::printf("  service version %u.%u.%u.%u \"%s\"\n", words[0], words[1], words[2], words[3], text);
    }
    std::printf("  VSC_Exit: 0x%x\n", static_cast<unsigned>(VSC_Exit()));
}

void RemoveService() {
    bool removed = tkx::platform::ScRemove("DervanServer", 3000);
    std::printf("Card service %s\n", removed ? "stopped and removed" : "could not be stopped");
}

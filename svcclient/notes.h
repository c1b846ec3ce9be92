// The system calls of the service client on this platform: each answers as
// the platform does and, when it fails, leaves a note in the kit's log that
// says why (the missing executable, the unsafe file, the registry file and
// what is wrong with it, the service's own last words when it ended while
// starting). Notes are level 1, module 0x13, number 0; the messages and
// results of the client stay as they are.
#pragma once

#include <string>
#include <string_view>

#include "registry.h"
#include "service.h"

namespace tkx::svc::notes {

constexpr uint8_t kNoteLevel = 1;
constexpr uint32_t kNoteModule = 0x13;

std::string ProgramData(std::string_view name);
bool ExecutableExists(std::string_view path);
int RegOpenKey(std::string_view path, platform::RegKey* key);
platform::ScHandle ScOpenManager(int* error);
platform::ScHandle ScCreateService(platform::ScHandle manager, const platform::ServiceConfig& config, int* error);
bool ScStart(platform::ScHandle service, int* error);
bool ScQueryState(platform::ScHandle service, uint32_t* state, int* error);

// Logs one note (a repeat of the last note within a few seconds is left out).
void Note(const std::string& text);

}  // namespace tkx::svc::notes

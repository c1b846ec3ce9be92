// The card service of a kit folder as the card host and tkxsim set it up:
// the port in the kit folder's registry, and starting, stopping and showing
// the stand-in service DervanServer the way the service client installs it.
#pragma once

#include <string>

namespace tkx::sim {

// Gives the kit folder's registry a "ServicePort" (a free port) unless it
// holds one; says which port, or why there is none.
std::string PrepareServicePort();
// The kit folder's "ServicePort" in *port: true when there is one, else
// false with the reason in *port.
bool ServicePort(std::string* port);
// Installs (from the program-data folder) and starts the service and waits
// until it runs; *report says how it went, or why it failed.
bool StartService(std::string* report);
// Ends the service's process and removes it; true when none is left.
bool StopService();
// State, executable, port, log and the log's last line.
std::string ServiceStatus();

}  // namespace tkx::sim

// The console the kit's programs write to.
#pragma once

namespace tkx::platform {

// True when the standard output is a terminal (a line may then be redrawn in
// place with a carriage return); false when it goes to a file or a pipe.
bool StdoutIsTerminal();

}  // namespace tkx::platform

// The names of a virtual card's registers, as docs/VIRTUAL_CARDS.md names
// them ("Register names"): what `tkxsim journal` shows next to an offset.
#pragma once

#include <cstdint>
#include <string>

namespace tkx::sim {

// The name of a register ("axis2.position", "mailboxA.command",
// "compare1.table[5]"); empty for a register the card gives no meaning.
std::string RegisterName(uint32_t reg);

}  // namespace tkx::sim

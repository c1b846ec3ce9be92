// Learning the cards as the driver-package client finds them.
#pragma once

#include "dervan_core.h"

namespace tkx::dervan {

// Identifies the cards through the driver-package client (start-up, reads,
// exit). False when identification failed; *cards is then untouched.
bool IdentifyCards(CardSet* cards, std::string* error);

}  // namespace tkx::dervan

// Control requests about a card's flash beyond a single word: a dump of a
// range, holding the mailbox busy, failing chosen mailbox steps.
#pragma once

#include <string>
#include <vector>

namespace tkx::sim {

class Host;

// Answers the words of a "flash dump|hold|fail ..." request (w[0] == "flash"):
//   flash dump CARD A|B ADDRESS COUNT       COUNT words (1..4096), 4 per line
//   flash hold CARD A|B on|off              keep the mailbox working / release it
//   flash fail CARD A|B OPCODE SKIP [TIMES] fail starts of OPCODE after SKIP
//                                          (TIMES, default 1; all; 0 clears)
// Reply lines end with "ok ..." or "error <why>".
std::string FlashControl(Host& host, const std::vector<std::string>& w);

}  // namespace tkx::sim

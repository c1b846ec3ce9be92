// Input signal configuration handlers: the enable and logic bits of an axis's
// home, limit, alarm and servo status inputs in the card-wide signal
// registers, and the encoder bits of the axis command word.
//
// Each axis owns seven bits in the enable (0x82c / 0x830), logic (0x824 /
// 0x828) and state (0x834 / 0x838) registers of its card half. The family
// never reads these registers: it changes the card's shadow word and writes
// the whole word, under the card lock.
#pragma once

#include <cstdint>

#include "core/cmdblock.h"

namespace tkx::core {

// Results of the family (the portal answers -4 where a member answers -2).
constexpr int32_t kSignalOk = 0;
constexpr int32_t kSignalAccessFailed = -1;
constexpr int32_t kSignalNoAxisOnCard = -2;

// Block: target the axis, param word 0 the enable or logic value; exactly 1
// sets the axis's bits, any other value clears them. 0, -1 (register write
// failed; the shadow keeps its new value) or -2 ("Not find axis on card").
int32_t MCCP_EnableEl(CmdBlock* block);
int32_t MCCP_EnableOrg(CmdBlock* block);
int32_t MCCP_EnableAlm(CmdBlock* block);
int32_t MCCP_SetElLogic(CmdBlock* block);
int32_t MCCP_SetOrgLogic(CmdBlock* block);
int32_t MCCP_SetAlmLogic(CmdBlock* block);
int32_t MCCP_EnableServoInput(CmdBlock* block);
// Also keeps the axis's servoInputLogic (1 after logic 1, else 0).
int32_t MCCP_SetServoInputLogic(CmdBlock* block);

// Block: target the axis, param words 0, 1, 2 the encoder mode, count
// multiple and count direction. Rewrites the command word from the read-back:
// bit 11 inverted for mode 1; for other modes bits 9/10 by the multiple
// (1: bit 9 inverted, 2: bit 10 inverted, else both copied); bit 12 copied;
// bit 15 copied for direction 0, inverted for 1. 0, or -1 when the read-back
// or the write failed.
int32_t MCCP_SetEncoderMode(CmdBlock* block);

// The command word that MCCP_SetEncoderMode builds from a read-back.
uint32_t EncoderModeWord(uint32_t readBack, uint32_t mode, uint32_t multiple, uint32_t direction);

}  // namespace tkx::core

// Card input/output commands: general digital inputs by bit and by byte and
// their logic, the digital outputs, the analog inputs, the axis signal inputs
// of a card read as "special inputs", and the input filters set and read
// through the card's filter mailbox.
//
// Numbering:
// - general input numbers 1..96: 1..32 the general inputs (0x814, logic
//   0x80c); 33..64 bits 0..31 of the first-half signal registers (state
//   0x834, logic 0x824, enable 0x82c); 65..96 those of the second half
//   (0x838, 0x828, 0x830). A signal bit reads as a general input only while
//   its enable bit is 0; the fifth-input bits always read 0.
// - byte numbers 1..12: 1..4 the general inputs, 5..8 and 9..12 the signal
//   registers of the two halves.
// - special input numbers 1..64: 1..32 register bit n - 1 of the first half,
//   33..64 bit n - 33 of the second half.
// Numbers outside these ranges (only the input/output card lets them through)
// map to the second half, modulo the register width.
//
// Every command answers 0, or -1 when a register access failed (the physical
// status reads: the register layer's own code). Nothing here logs.
#pragma once

#include <cstdint>

#include "core/cmdblock.h"

namespace tkx::core {

// ---- Filter codes --------------------------------------------------------------------
constexpr uint32_t kGeneralFilterCode = 17;
constexpr uint32_t kNoFilter = 0;

// The filter code of a special input number (18..43), or kNoFilter for the
// fifth inputs, the numbers 29, 30, 61 to 64 and numbers outside 1..64.
uint32_t SpecialFilterCode(uint32_t number);
// The filter half of a special input number: 1 above 32, else 0.
constexpr uint32_t SpecialFilterHalf(uint32_t number) { return number > 32 ? 1 : 0; }

// ---- Special inputs --------------------------------------------------------------------

// The effective states of one half of a card's axis signal inputs, in
// register layout: bit 7g + s the signal s (0 origin, 1 positive limit, 2
// negative limit, 3 alarm, 4 fifth input, 5 in-position, 6 servo ready) of
// axis group g; bits 30, 31 the card's system alarm pair (always from the
// first-half registers). half 1: positions 1..4, any other value 5..8.
// Origin, limits, alarm and the fifth input come from the axis status words
// of the axes at those positions; a position without an axis (the second
// half of a four-axis card, the input/output card) gives 0 there. 0, or -1
// when a register read failed (*word then not written).
int32_t MCCP_ReadSpecialInputs(int32_t card, uint32_t half, uint32_t* word);

// ---- Handlers (block target: the card) ----------------------------------------------------
int32_t MCCP_ReadDigitalInput(CmdBlock* block);        // param 0: general input number
int32_t MCCP_ReadByte(CmdBlock* block);                // param 0: byte number
int32_t MCCP_SetInputLogic(CmdBlock* block);           // params: number, logic (1 sets)
int32_t MCCP_ReadSpecialInput(CmdBlock* block);        // param 0: half
int32_t MCCP_ReadSpecialInputFilter(CmdBlock* block);  // param 0: special input number

// ---- Leaves the portal performs ------------------------------------------------------------
int32_t MCCP_WriteDigitalOutput(CmdBlock* block);   // output 1..32, value (nonzero: on)
int32_t MCCP_ReadDigitalOutput(CmdBlock* block);    // output 1..32: the register bit
int32_t MCCP_WriteByte(CmdBlock* block);            // byte 1..4, value
int32_t MCCP_ReadOutputByte(CmdBlock* block);       // byte 1..4: the register byte
int32_t MCCP_ReadAnalogInput(CmdBlock* block);      // channel 1..4
int32_t MCCP_ReadDigitalSpecialInput(CmdBlock* block);  // special input number: 0 or 1
int32_t MCCP_SetInputFilter(CmdBlock* block);       // group 0/1, time
int32_t MCCP_SetSpecialInputFilter(CmdBlock* block);    // special input number, time
int32_t MCCP_ReadSpecialInputPhysicalStatus(CmdBlock* block);  // half: 0x834 or 0x838
int32_t MCCP_ReadInputPhysicalStatus(CmdBlock* block);         // 0x814
int32_t MCCP_ReadInputFilter(CmdBlock* block);      // group 0/1: the filter time
int32_t MCCP_IoReserved(CmdBlock* block);           // nothing; 0

// ---- Output shadow ---------------------------------------------------------------------------

// Start-up: the card's outputs could not be read into its output shadow. The
// shadow stays as it is, but before the next output change the outputs are
// read from the card again (that change fails with -1 when they cannot be).
void MCCP_MarkOutputsUnknown(int32_t card);
// True while the output shadow of the card waits for that read.
bool MCCP_OutputsUnknown(int32_t card);

}  // namespace tkx::core

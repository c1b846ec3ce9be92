// Start-up and shutdown of the motion library: AXC_Init attaches to the card
// service and the driver-package client, creates the register mutex, learns
// the cards from the service, builds the card and axis tables, starts the
// work thread and puts every card that is not told to keep its state into a
// known output state; AXC_Exit stops what moves and takes it all down again.
// Loading the library does none of this.
#pragma once

#include <cstdint>

namespace tkx::core {

// Results of AXC_Init.
constexpr int32_t kInitOk = 0;
constexpr int32_t kInitAlready = 1;
constexpr int32_t kInitClientFailed = -1;   // driver-package client did not open
constexpr int32_t kInitServiceFailed = -2;  // service client did not open
constexpr int32_t kInitMutexFailed = -3;
constexpr int32_t kInitCardsUnread = -4;    // card count or record not read, count outside 1..5
constexpr int32_t kInitFirmware = -5;       // firmware type differs from the physical type
constexpr int32_t kInitDial = -6;           // bad, duplicate or misplaced dial; bad topology
constexpr int32_t kInitThread = -7;
constexpr int32_t kInitSetup = -8;          // register set-up of a card or axis failed

// Results of AXC_Exit (the first failure; every step is done regardless).
constexpr int32_t kExitClientFailed = -1;
constexpr int32_t kExitServiceFailed = -2;

// The wait of AXC_Init and AXC_Exit for one another (one runs at a time).
constexpr uint32_t kLifecycleWaitMs = 300000;

// Builds the card entries and axis configs from the card records filed by
// dial number. Bit j of filedSlots tells that slot j of cardInfo holds a
// record; an empty slot never stands in for a card. Card i + 1 takes the
// physical type of slot i and the first filed slot j < cardCount of that type
// and dial i; without one, "Config Card%d Info is inconsistent with Load Card
// Info" is logged (level 2, module 0x1005, number 3) and -2 returned. A card
// set of more than 32 axes is refused the same way ("Config Card%d Info has
// more than 32 axes"). 0 with axisCount set; on failure axisCount stays 0.
int32_t MCCP_BuildTopology(uint32_t filedSlots);

// True while the driver-package client, the service client or the register
// mutex that a start-up opened is still open (for tests).
bool MCCP_StartupResourcesOpen();

}  // namespace tkx::core

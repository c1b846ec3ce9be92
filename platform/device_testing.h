// A test entry of the device layer (not for the libraries' own use).
#pragma once

#include "platform.h"

namespace tkx::platform {

// Takes the lock of the card behind an open device (in the cards' shared
// state) and keeps it: the caller then pauses or ends while holding it, as a
// process that dies in the middle of a request. False when the device has no
// shared state or the bound of its requests ended first.
bool DeviceHoldCardLockForTest(DeviceHandle device);
// Releases the card's lock this process holds (after DeviceHoldCardLockForTest).
bool DeviceReleaseCardLockForTest(DeviceHandle device);

// Claims the next cell of the journal ring in the cards' shared state and
// leaves it unfilled, as a process that dies between the two steps of an
// entry does. False when the device has no shared state.
bool DeviceClaimJournalCellForTest(DeviceHandle device);

}  // namespace tkx::platform

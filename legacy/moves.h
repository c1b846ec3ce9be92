// Values shared by the legacy move functions.
#pragma once

#include "legacy/legacy.h"

namespace tkx::legacy {

constexpr uint32_t kParamStartSpeed = 20;
constexpr double kZeroVel = 100.0;         // passed to the homing exports, not used there
constexpr double kConHomeAcc = 4000000.0;  // acceleration of the con_ homings
constexpr uint32_t kMultiRelative = 1;


}  // namespace tkx::legacy

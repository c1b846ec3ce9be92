/* Ravik: the motion library (AXC_*, Product_*). */
#ifndef TKX_RAVIK_H
#define TKX_RAVIK_H

#include <stdint.h>

#include "tkx/export.h"
#include "tkx/types.h"

#if defined(TKX_BUILD_RAVIK)
#define RAVIK_API TKX_DLL_EXPORT
#else
#define RAVIK_API TKX_DLL_IMPORT
#endif

/* Per-axis arguments of the multi-axis, linear and multi-stop operations,
 * passed by value. Entry k belongs to the k-th axis of the call; callers fill
 * the entries beyond the axis count with 0. */
typedef struct MultiParam {
    double dValue[8];  /* positions, distances, velocities, accelerations, ... */
    int32_t iValue[8]; /* axis numbers, home modes, directions */
} MultiParam;

TKX_STATIC_ASSERT(sizeof(MultiParam) == 96, "MultiParam is 96 bytes");
TKX_STATIC_ASSERT(offsetof(MultiParam, dValue) == 0, "MultiParam.dValue");
TKX_STATIC_ASSERT(offsetof(MultiParam, iValue) == 64, "MultiParam.iValue");

TKX_EXTERN_C_BEGIN

/* Raw register access. Results: 0 success; -1 bad axis or card number (or no
 * cards known), axis register above 0xFFFF, or a null value pointer; -2 the
 * driver-package client failed; -6 the register mutex was not obtained within
 * 2 ms (writes only). No initialisation test, nothing logged. */
RAVIK_API int32_t TKX_CALL AXC_ReadAxisReg(int32_t axis, uint32_t reg, uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_WriteAxisReg(int32_t axis, uint32_t reg, uint32_t value);
RAVIK_API int32_t TKX_CALL AXC_ReadCardReg(int32_t card, uint32_t reg, uint32_t* value);
RAVIK_API int32_t TKX_CALL AXC_WriteCardReg(int32_t card, uint32_t reg, uint32_t value);

TKX_EXTERN_C_END

#endif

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

TKX_EXTERN_C_BEGIN

TKX_EXTERN_C_END

#endif

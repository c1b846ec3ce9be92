/* Sendra: the legacy flat API. */
#ifndef TKX_SENDRA_H
#define TKX_SENDRA_H

#include <stdint.h>

#include "tkx/export.h"
#include "tkx/types.h"

#if defined(TKX_BUILD_SENDRA)
#define SENDRA_API TKX_DLL_EXPORT
#else
#define SENDRA_API TKX_DLL_IMPORT
#endif

TKX_EXTERN_C_BEGIN

TKX_EXTERN_C_END

#endif

/* Morvish: the service client (VSC_*). */
#ifndef TKX_MORVISH_H
#define TKX_MORVISH_H

#include <stdint.h>

#include "tkx/export.h"
#include "tkx/types.h"

#if defined(TKX_BUILD_MORVISH)
#define MORVISH_API TKX_DLL_EXPORT
#else
#define MORVISH_API TKX_DLL_IMPORT
#endif

TKX_EXTERN_C_BEGIN

TKX_EXTERN_C_END

#endif

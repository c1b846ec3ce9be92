/* Tolvane: the driver-package client. */
#ifndef TKX_TOLVANE_H
#define TKX_TOLVANE_H

#include <stdint.h>

#include "tkx/export.h"
#include "tkx/types.h"

#if defined(TKX_BUILD_TOLVANE)
#define TOLVANE_API TKX_DLL_EXPORT
#else
#define TOLVANE_API TKX_DLL_IMPORT
#endif

/* Results of the COM_CLI_* exports. */
#define COM_CLI_OK 0
#define COM_CLI_NOT_INITIALISED (-1)  /* also: an unusable device, a numbering gap */
#define COM_CLI_BAD_REQUEST (-3)      /* a check failed; nothing was sent */
#define COM_CLI_TRANSFER_FAILED (-4)
#define COM_CLI_TOO_MANY_CARDS (-5)   /* COM_CLI_Init; COM_CLI_GetSystemInfo: count mismatch */
#define COM_CLI_OPEN_REFUSED (-6)     /* a device answered registration with index 0 */
#define COM_CLI_NO_CARD 16
#define COM_CLI_ALREADY_INITIALISED 34

TKX_EXTERN_C_BEGIN

TOLVANE_API int32_t TKX_CALL COM_CLI_Init(uint32_t mode, uint32_t processId);
TOLVANE_API int32_t TKX_CALL COM_CLI_Exit(void);
TOLVANE_API int32_t TKX_CALL COM_CLI_ReadCardReg(CliCmdBlock* block);
TOLVANE_API int32_t TKX_CALL COM_CLI_WriteCardReg(CliCmdBlock* block);
TOLVANE_API int32_t TKX_CALL COM_CLI_WriteCardMultReg(CliCmdBlock* block);
TOLVANE_API int32_t TKX_CALL COM_CLI_GetSystemInfo(CliCmdBlock* block);
TOLVANE_API int32_t TKX_CALL COM_CLI_GetCardNum(int32_t* count);
TOLVANE_API int32_t TKX_CALL COM_CLI_GetCardInfo(int32_t card, CardInfo* info);
TOLVANE_API int32_t TKX_CALL COM_CLI_GetProcessID(uint32_t* words);
TOLVANE_API int32_t TKX_CALL COM_CLI_Reset(uint32_t argument);

TKX_EXTERN_C_END

#endif

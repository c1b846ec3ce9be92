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

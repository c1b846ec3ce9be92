/* Morvish: the service client (VSC_*). It asks the local card service
 * "DervanServer" on 127.0.0.1 which cards are present, and installs, starts
 * or restarts that service when it cannot reach it. Every function returns 0,
 * the service's own result, or one of the codes below. */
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

/* Result codes of the service client. */
#define VSC_ERR_ARGUMENT 0x1310       /* an argument was refused */
#define VSC_ERR_STAMP_INSTALL 0x1311  /* reply stamp wrong, or the service could not be installed */
#define VSC_ERR_REMOVE 0x1312         /* the service could not be removed */
#define VSC_ERR_START 0x1313          /* the service could not be started */
#define VSC_ERR_STOP 0x1314           /* the service could not be stopped */
#define VSC_ERR_SOCKET_LIB 0x1381     /* the socket library could not be started */
#define VSC_ERR_CONNECTED 0x1382      /* VSC_Initialize while attached */
#define VSC_ERR_NOT_CONNECTED 0x1383  /* not attached */
#define VSC_ERR_NO_CONNECTION 0x1384  /* no connection even after reinstalling the service */
#define VSC_ERR_REPLY 0x1385          /* the reply did not match the request twice */
#define VSC_ERR_SEND 0x1393           /* sending failed */
#define VSC_ERR_RECV 0x1394           /* receiving failed, or no reply in time */

TKX_EXTERN_C_BEGIN

/* Connects to the service (installing and starting it when needed) and
 * attaches this process. */
MORVISH_API int32_t TKX_CALL VSC_Initialize(void);
/* Detaches and closes the connection. A connection the service has closed
 * (it ended with its card host) is not made again: 0x1393, and no service is
 * installed or started. */
MORVISH_API int32_t TKX_CALL VSC_Exit(void);
MORVISH_API int32_t TKX_CALL VSC_ReadCardCount(int32_t* count);
/* card: 1 to 255. */
MORVISH_API int32_t TKX_CALL VSC_ReadCardInfo(int32_t card, CardInfo* info);
MORVISH_API int32_t TKX_CALL VSC_ReadPhysicalCardCount(int32_t* count);
MORVISH_API int32_t TKX_CALL VSC_ReadPhysicalCardInfo(int32_t card, CardInfo* info);
/* index 0 to 4; n at least 4 (at most 14 words are filled); at most 40 text
 * bytes are copied, none when textLen is below 1. */
MORVISH_API int32_t TKX_CALL VSC_ReadServerVersion(uint32_t index, uint32_t* words, int32_t n, char* text,
                                                   int32_t textLen);

TKX_EXTERN_C_END

#endif

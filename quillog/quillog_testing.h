/* Quillog's interface for the kit's tests: whole records read back, by index
 * or by sequence number. Exported only by the build tree's libquillog.so (the
 * one the tests load); the installed library leaves these out. */
#ifndef TKX_QUILLOG_TESTING_H
#define TKX_QUILLOG_TESTING_H

#include <stdint.h>

#include "tkx/quillog.h"

/* One stored record in full. text holds length bytes and a terminating NUL. */
typedef struct QlWholeRecord {
    uint8_t level;
    uint32_t module;
    uint32_t number;
    uint32_t length;
    char text[256];
} QlWholeRecord;

TKX_EXTERN_C_BEGIN

/* Same indexing as LOG_GetLog (-1 the newest). 0 when *out was filled; -1 when
 * there is no such record or out is null. */
QUILLOG_API int32_t TKX_CALL QLT_GetRecord(int32_t index, QlWholeRecord* out);
/* The number of records stored since the library was loaded; LOG_ClearLog
 * does not reset it. The record stored first has sequence number 1. */
QUILLOG_API uint64_t TKX_CALL QLT_Sequence(void);
/* The record with sequence number seq. 0 when *out was filled; -1 when it was
 * cleared or has left the ring, does not exist yet, or out is null. */
QUILLOG_API int32_t TKX_CALL QLT_GetRecordBySeq(uint64_t seq, QlWholeRecord* out);
/* Reads TKX_LOG again and reopens the mirror (the setting is otherwise read
 * once, at the first record). Returns 1 when a mirror is active, else 0. */
QUILLOG_API int32_t TKX_CALL QLT_ReloadMirror(void);

TKX_EXTERN_C_END

#endif

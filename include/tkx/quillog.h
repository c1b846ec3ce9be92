/* Quillog: the kit's logging library.
 *
 * Records are kept in memory. The setting TKX_LOG also copies each record as
 * one readable line: "stderr" to the standard error, any other non-empty value
 * is a file path the lines are appended to. */
#ifndef TKX_QUILLOG_H
#define TKX_QUILLOG_H

#include <stddef.h>
#include <stdint.h>

#include "tkx/export.h"

#if defined(TKX_BUILD_QUILLOG)
#define QUILLOG_API TKX_DLL_EXPORT
#else
#define QUILLOG_API TKX_DLL_IMPORT
#endif

/* Levels used by the kit. */
#define LOG_LEVEL_BANNER 0x20u
#define LOG_LEVEL_STARTUP 3u
#define LOG_LEVEL_ERROR 2u

#pragma pack(push, 1)
/* The fixed view of one stored record that LOG_GetLog hands out. */
typedef struct LogRecord {
    uint32_t word;         /* bits 0-7 the number's low byte, bits 14-15 the level */
    uint8_t reserved4[14];
    uint8_t present;       /* nonzero for a stored record */
    char text[100];        /* the first 100 text bytes, zero-padded */
    uint8_t reserved119;
    uint16_t module;
    uint8_t reserved122[6];
} LogRecord;

/* One entry of LogBufData: four version numbers, then entry data. */
typedef struct LogBufEntry {
    uint16_t version[4];
    uint8_t data[36];
} LogBufEntry;

typedef struct LogBufData {
    LogBufEntry entry[4];  /* entry 1 holds the motion library's version */
} LogBufData;
#pragma pack(pop)

TKX_STATIC_ASSERT(sizeof(LogRecord) == 128, "LogRecord is 128 bytes");
TKX_STATIC_ASSERT(offsetof(LogRecord, present) == 18, "LogRecord.present");
TKX_STATIC_ASSERT(offsetof(LogRecord, text) == 19, "LogRecord.text");
TKX_STATIC_ASSERT(offsetof(LogRecord, module) == 120, "LogRecord.module");
TKX_STATIC_ASSERT(sizeof(LogBufEntry) == 44, "LogBufEntry is 44 bytes");
TKX_STATIC_ASSERT(sizeof(LogBufData) == 176, "LogBufData is 176 bytes");

TKX_EXTERN_C_BEGIN

/* Stores one record. text is a NUL-terminated byte string (UTF-8 allowed) of
 * length bytes; it is stored as given and never used as a format. At most 255
 * bytes are kept: the text ends at length, at its first NUL or after 255 bytes,
 * whichever comes first. A null text stores an empty text. Returns 0.
 * The newest 256 records are kept. */
QUILLOG_API int32_t TKX_CALL LOG_SetLog(uint8_t level, uint32_t module, uint32_t number,
                                        const char* text, uint32_t length);
/* -1 the newest record, -k the k-th newest; null when there is none (0,
 * positive indices and indices past the stored records). The record is a copy
 * owned by the calling thread and stays valid until its next LOG_GetLog. */
QUILLOG_API const LogRecord* TKX_CALL LOG_GetLog(int32_t index);
/* Fills a LogBufData: entry 0 the logging library's version, entry 1 the
 * motion library's version (from its banner line, module 0x1005 number 1,
 * "V<a>.<b>.<c>.<d>"; zero until one is logged), entries 2 and 3 zero. kind
 * is ignored. Returns 0, or -1 for a null buffer or a size below 176; *length
 * (when given) receives the bytes written. */
QUILLOG_API int32_t TKX_CALL LOG_GetBufData(int32_t kind, void* buffer, uint32_t size,
                                            uint32_t* length);
/* Removes every record; the motion library's version stays known. Returns 0. */
QUILLOG_API int32_t TKX_CALL LOG_ClearLog(void);

TKX_EXTERN_C_END

#endif

/* Records that cross the kit's library boundaries. All multi-byte fields are
 * little-endian; sizes and offsets are the same in 32-bit and 64-bit builds. */
#ifndef TKX_TYPES_H
#define TKX_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "tkx/export.h"

#pragma pack(push, 1)

/* The card record that the card driver and the card service deliver. */
typedef struct CardInfo {
    uint8_t physicalNo;    /* dial switch, 0..4; card number = physicalNo + 1 */
    uint8_t reserved1;
    uint8_t firmwareType;  /* card type code reported by the firmware */
    uint8_t physicalType;  /* low byte of word 0 of the product block */
    uint8_t reserved4[4];
    uint32_t versionA[4];  /* card version quadruple */
    uint32_t versionB[4];  /* system version quadruple */
    uint8_t reserved40[20];
} CardInfo;

/* Request and reply block of the driver-package client (control code 0x222000). */
typedef struct CliCmdBlock {
    uint32_t command;
    uint32_t paramCount;
    uint32_t params[512];
    uint8_t reply[64];     /* u32 at 2056, or a CardInfo at 2056..2115 */
    uint64_t processId;    /* the client's process id, zero-extended */
} CliCmdBlock;

/* Buffer of the driver-log request (control code 0x222004). */
typedef struct DriverLogBuffer {
    uint32_t command;      /* always 8 */
    uint32_t lineCount;    /* valid lines, at most 64 */
    uint8_t lines[64][64]; /* a line ends at its first zero byte or after 64 bytes */
} DriverLogBuffer;

#pragma pack(pop)

TKX_STATIC_ASSERT(sizeof(CardInfo) == 60, "CardInfo is 60 bytes");
TKX_STATIC_ASSERT(offsetof(CardInfo, firmwareType) == 2, "CardInfo.firmwareType");
TKX_STATIC_ASSERT(offsetof(CardInfo, physicalType) == 3, "CardInfo.physicalType");
TKX_STATIC_ASSERT(offsetof(CardInfo, versionA) == 8, "CardInfo.versionA");
TKX_STATIC_ASSERT(offsetof(CardInfo, versionB) == 24, "CardInfo.versionB");
TKX_STATIC_ASSERT(offsetof(CardInfo, reserved40) == 40, "CardInfo.reserved40");

TKX_STATIC_ASSERT(sizeof(CliCmdBlock) == 2128, "CliCmdBlock is 2128 bytes");
TKX_STATIC_ASSERT(offsetof(CliCmdBlock, paramCount) == 4, "CliCmdBlock.paramCount");
TKX_STATIC_ASSERT(offsetof(CliCmdBlock, params) == 8, "CliCmdBlock.params");
TKX_STATIC_ASSERT(offsetof(CliCmdBlock, reply) == 2056, "CliCmdBlock.reply");
TKX_STATIC_ASSERT(offsetof(CliCmdBlock, processId) == 2120, "CliCmdBlock.processId");

TKX_STATIC_ASSERT(sizeof(DriverLogBuffer) == 4104, "DriverLogBuffer is 4104 bytes");
TKX_STATIC_ASSERT(offsetof(DriverLogBuffer, lineCount) == 4, "DriverLogBuffer.lineCount");
TKX_STATIC_ASSERT(offsetof(DriverLogBuffer, lines) == 8, "DriverLogBuffer.lines");

/* Byte offset of the reply word and size of the part a caller must provide. */
#define TKX_CLI_REPLY_OFFSET 2056u
#define TKX_CLI_CALLER_SIZE 2116u

#endif

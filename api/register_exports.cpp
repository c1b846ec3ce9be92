// The raw register exports: the register access layer under exported names.
#include "core/dio.h"
#include "tkx/ravik.h"

using namespace tkx::core;

// Each of the four register exports passes its arguments unchanged to the matching DIO_ function
// and returns its code. No axis, card or register check happens here.
RAVIK_API int32_t TKX_CALL AXC_ReadAxisReg(int32_t axis, uint32_t reg, uint32_t* value) {
    return DIO_ReadAxisReg(axis, reg, value);
}

RAVIK_API int32_t TKX_CALL AXC_WriteAxisReg(int32_t axis, uint32_t reg, uint32_t value) {
    return DIO_WriteAxisReg(axis, reg, value);
}

RAVIK_API int32_t TKX_CALL AXC_ReadCardReg(int32_t card, uint32_t reg, uint32_t* value) {
    return DIO_ReadCardReg(card, reg, value);
}

RAVIK_API int32_t TKX_CALL AXC_WriteCardReg(int32_t card, uint32_t reg, uint32_t value) {
    return DIO_WriteCardReg(card, reg, value);
}

/* Export and calling-convention macros shared by the kit's public headers. */
#ifndef TKX_EXPORT_H
#define TKX_EXPORT_H

#if defined(_WIN32)
#define TKX_DLL_EXPORT __declspec(dllexport)
#define TKX_DLL_IMPORT __declspec(dllimport)
#define TKX_CALL __stdcall
#else
#define TKX_DLL_EXPORT __attribute__((visibility("default")))
#define TKX_DLL_IMPORT
#define TKX_CALL
#endif

#ifdef __cplusplus
#define TKX_EXTERN_C_BEGIN extern "C" {
#define TKX_EXTERN_C_END }
#else
#define TKX_EXTERN_C_BEGIN
#define TKX_EXTERN_C_END
#endif

/* Compile-time layout checks, usable from C11 and C++. */
#ifdef __cplusplus
#define TKX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TKX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#endif

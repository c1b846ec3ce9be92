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

/* Compile-time layout checks. The headers need C11 or C++11; GCC and Clang
 * also take them as C99 (-std=gnu99 -pedantic), where their _Static_assert is
 * marked as the extension it is there. (MSVC gives its language version in
 * _MSVC_LANG; its __cplusplus says 199711L unless told otherwise.) */
#if defined(__cplusplus) && __cplusplus < 201103L && \
    !(defined(_MSVC_LANG) && _MSVC_LANG >= 201103L)
#error "the TKX headers need C11 or C++11 (or C99 with GCC or Clang)"
#elif defined(__cplusplus)
#define TKX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define TKX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#elif defined(__GNUC__)
#define TKX_STATIC_ASSERT(cond, msg) __extension__ _Static_assert(cond, msg)
#else
#error "the TKX headers need C11 or C++11 (or C99 with GCC or Clang)"
#endif

#endif

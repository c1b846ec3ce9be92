/* Every public header must compile as plain C (C11, and C99 with GCC or
 * Clang); cxx_headers.cpp compiles the same as C++11. */
#include "tkx/export.h"
#include "tkx/types.h"
#include "tkx/quillog.h"
#include "tkx/tolvane.h"
#include "tkx/morvish.h"
#include "tkx/ravik.h"
#include "tkx/sendra.h"

int tkx_c_headers_compiled(void) { return (int)sizeof(CliCmdBlock); }

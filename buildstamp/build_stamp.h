// The kit's build date and time, as the banners print them: the date in the
// compiler's __DATE__ form ("Mar  7 2023", the day padded with a blank) and the
// time as "HH:MM:SS". One value for the whole build. The source that defines
// them is generated when a library source changes, so an unchanged tree
// compiles nothing again and a changed one recompiles only that source.
#pragma once

namespace tkx {

const char* BuildDate();
const char* BuildTime();

}  // namespace tkx

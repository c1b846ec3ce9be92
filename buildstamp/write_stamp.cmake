# cmake -DOUT=<file> -P write_stamp.cmake: writes the source of the build date
# and time (see build_stamp.h). SOURCE_DATE_EPOCH, when set, gives the time.
string(TIMESTAMP month "%b")
string(TIMESTAMP day "%d")
string(TIMESTAMP year "%Y")
string(TIMESTAMP clock "%H:%M:%S")
string(REGEX REPLACE "^0" " " day "${day}")
file(WRITE "${OUT}.tmp"
"// Generated at build time by buildstamp/write_stamp.cmake.\n"
"#include \"build_stamp.h\"\n\n"
"namespace tkx {\n\n"
"const char* BuildDate() { return \"${month} ${day} ${year}\"; }\n"
"const char* BuildTime() { return \"${clock}\"; }\n\n"
"}  // namespace tkx\n")
file(RENAME "${OUT}.tmp" "${OUT}")

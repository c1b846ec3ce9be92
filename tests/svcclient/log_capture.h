// Reads back what was logged since a mark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillog/quillog_testing.h"

namespace tkx::test {

// One logged record as Since copies it out; the text is built from the record's own length, so it
// needs no terminator and keeps any embedded zero bytes.
struct LogLine {
    uint8_t level;
    uint32_t module;
    uint32_t number;
    std::string text;
};

class LogMark {
public:
    // The mark is the log's sequence number at construction, so only records with a higher
    // sequence count as new.
    LogMark() : start_(QLT_Sequence()) {}
    // Records logged since the mark; with errorsOnly, level 2 only.
    std::vector<LogLine> Since(bool errorsOnly = true) const {
        std::vector<LogLine> lines;
        // The upper end is read again on every pass, so records logged while the walk runs are
        // included too.
        for (uint64_t s = start_ + 1; s <= QLT_Sequence(); ++s) {
            QlWholeRecord r{};
            // A sequence whose record cannot be fetched (a nonzero result) is skipped; it does not
            // end the walk.
            if (QLT_GetRecordBySeq(s, &r) != 0) continue;
            // With errorsOnly only level 2 is kept, and the svcclient tests compare those records
            // with the T_ texts below.
            if (errorsOnly && r.level != 2) continue;
            lines.push_back(LogLine{r.level, r.module, r.number, std::string(r.text, r.length)});
        }
        return lines;
    }

private:
    // Set once and never changed, so Since can be called any number of times from the same mark.
    uint64_t start_;
};

// Texts the service client logs, as "{0x%x}" and "{%d}" fill them.
#define T_SEMI "\xEF\xBC\x9B"
// T_SEMI and T_COLON are fixed byte strings placed between the parts of each text; the macros
// paste string literals, so every argument must itself be a literal such as "0x424".
#define T_COLON "\xEF\xBC\x9A"
// Each text is a fixed byte string, then the failing platform call's name, then the error in
// braces; T_OPEN_SERVICE("0x424") is what the first Initialize logs before the service is
// installed.
#define T_OPEN_SERVICE(e) \
    "\xE6\x89\x93\xE5\xBC\x80Vantis Server\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x8F\xA5\xE6\x9F\x84\xE5\xA4\xB1\xE8\xB4\xA5" T_SEMI "OpenServiceA" T_COLON "{" e "}"
#define T_CREATE_SERVICE(e) \
    "\xE5\xAE\x89\xE8\xA3\x85Vantis Server\xE6\x9C\x8D\xE5\x8A\xA1\xE7\xAB\xAF\xE5\xA4\xB1\xE8\xB4\xA5" T_SEMI "CreateServiceA" T_COLON "{" e "}"
#define T_START_SERVICE(e) \
    "\xE5\x90\xAF\xE5\x8A\xA8Vantis Server\xE6\x9C\x8D\xE5\x8A\xA1\xE7\xAB\xAF\xE5\xA4\xB1\xE8\xB4\xA5" T_SEMI "StartServiceA" T_COLON "{" e "}"
#define T_DELETE_SERVICE(e) \
    "\xE5\x8D\xB8\xE8\xBD\xBDVantis Server\xE6\x9C\x8D\xE5\x8A\xA1\xE7\xAB\xAF\xE5\xA4\xB1\xE8\xB4\xA5" T_SEMI "DeleteService" T_COLON "{" e "}"
#define T_CONTROL_SERVICE(e) \
    "\xE5\x81\x9C\xE6\xAD\xA2Vantis Server\xE6\x9C\x8D\xE5\x8A\xA1\xE7\xAB\xAF\xE5\xA4\xB1\xE8\xB4\xA5" T_SEMI "ControlService" T_COLON "{" e "}"
#define T_QUERY_STATUS(e) \
    "\xE6\x9F\xA5\xE8\xAF\xA2Vantis Server\xE6\x9C\x8D\xE5\x8A\xA1\xE7\xAB\xAF\xE7\x8A\xB6\xE6\x80\x81\xE5\xA4\xB1\xE8\xB4\xA5" T_SEMI "QueryServiceStatus" T_COLON "{" e "}"
#define T_OPEN_MANAGER(e) \
    "\xE8\x8E\xB7\xE5\x8F\x96\xE6\x9C\x8D\xE5\x8A\xA1\xE6\x9D\x83\xE9\x99\x90\xE5\xA4\xB1\xE8\xB4\xA5" T_SEMI "OpenSCManager" T_COLON "{" e "}"
#define T_QUERY_VALUE(e) \
    "\xE6\x9F\xA5\xE8\xAF\xA2Vantis Server\xE6\x9C\x8D\xE5\x8A\xA1\xE7\xAB\xAF\xE7\xAB\xAF\xE5\x8F\xA3\xE5\x8F\xB7\xE5\xA4\xB1\xE8\xB4\xA5" T_SEMI "RegQueryValueExA" T_COLON "{" e "}"
// Two fields are filled: the connect error in hex and the registry port in decimal.
#define T_CONNECT_SIDE(e, port) \
    "failed to connect Vantis_Server Server side" T_SEMI "connect" T_COLON "{" e "}" T_SEMI "Server side port" T_COLON "{" port "}"
// Only the port is filled, as a decimal number.
#define T_LOW_PORT(port) \
    "failed to query Vantis_Server Server commumication port" T_SEMI "RegQueryPortValue" T_COLON "{" port "}"
#define T_INITIALIZE(e) "failed to initialize Vantis_Server client" T_SEMI "VSC_Initialize" T_COLON "{" e "}"
#define T_WINSOCK(e) "\xE5\x88\x9D\xE5\xA7\x8B\xE5\x8C\x96winsock\xE5\xA4\xB1\xE8\xB4\xA5" T_SEMI "InitWinSock" T_COLON "{" e "}"
// T_EXIT and the three texts after it end with a separator after the closing brace, so a
// comparison must go through the macro and not a hand-written text.
#define T_EXIT(e) "failed to exit Vantis_Server client" T_SEMI "VSC_Exit" T_COLON "{" e "}" T_SEMI
#define T_CONNECT_MODULE(e) "failed to connect Vantis_Server Server module " T_SEMI "connect" T_COLON "{" e "}" T_SEMI
#define T_SEND(e) "failed to send message to Vantis_Server Server module " T_SEMI "send" T_COLON "{" e "}" T_SEMI
#define T_RECV(e) "failed to recv message from Vantis_Server Server module " T_SEMI "recv" T_COLON "{" e "}" T_SEMI

}  // namespace tkx::test

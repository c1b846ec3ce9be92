// Arbitrary bytes as a legacy configuration file: every key the loaders look
// up, and the integer reading of every value, on any content.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "legacy/inifile.h"

using namespace tkx::legacy;

namespace {

const char* const kKeys[] = {"CardType", "EnableCardAlm", "CardAlmLogic", "EnableEl", "EnableOrg",
                             "EnableAlm", "ElLogic", "OrgLogic", "AlmLogic", "OutMode",
                             "HomeMode", "EncoderMode", "EncoderMultiple", "EncoderCountDir",
                             "EnableBacklash", "BacklashStep", "InputLogic"};

// The integer a well-formed in-range value must read as (strtol's reading).
void CheckInt(const std::string& value) {
    const int32_t got = ParseInt(value);
    errno = 0;
    const long long want = std::strtoll(value.c_str(), nullptr, 10);
    if (value.find('\0') != std::string::npos) return;  // strtoll stops at the NUL
    if (errno == 0 && want >= INT32_MIN && want <= INT32_MAX && got != want) __builtin_trap();
    if (errno == 0 && want > INT32_MAX && got != INT32_MAX) __builtin_trap();
    if (errno == 0 && want < INT32_MIN && got != INT32_MIN) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CIniFile file;
    file.OpenText(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const char* key : kKeys)
        for (int n = 0; n <= 32; ++n) {
            const std::string k = n ? key + std::to_string(n) : std::string(key);
            std::string value;
            int32_t number = -7;
            const int found = file.GetKeyValue(k, &value);
            if (file.GetKeyInt(k, &number) != found) __builtin_trap();
            if (found == 0) CheckInt(value);
        }
    file.Close();
    return 0;
}

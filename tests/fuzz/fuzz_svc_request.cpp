// Arbitrary bytes as requests to the stand-in service, and as its card list,
// fault list and registry file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "dervan_core.h"
#include "registry.h"
#include "svcwire.h"

using namespace tkx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto cards = dervan::ParseCardList(text, &error);
    auto faults = dervan::ParseFaults(text, &error);
    std::string value;
    bool key = false;
    platform::RegLookup(text, "SOFTWARE\\WOW6432Node\\DervanServer", "ServicePort", &value, &key);

    dervan::Core core(svc::DefaultStampKey());
    if (cards) core.SetCards(*cards);
    if (faults) core.AddFaults(*faults);
    // Each 513-byte piece: a flag byte (bit 0: stamp it right) and a request.
    while (size >= 1 + svc::kMessageSize) {
        svc::Message m;
        std::memcpy(m.data(), data + 1, m.size());
        if (data[0] & 1) svc::StampRequest(m, svc::DefaultStampKey());
        dervan::Answer a = core.Handle(m);
        // Without faults queued, every reply the service sends is stamped right.
        if (a.reply && !svc::ReplyStampOk(a.message, svc::DefaultStampKey()) && (!faults || faults->empty())) {
            __builtin_trap();
        }
        data += 1 + svc::kMessageSize;
        size -= 1 + svc::kMessageSize;
    }
    return 0;
}

// The window-message step of waits for a card (see platform.h).
#include <mutex>

#include "platform.h"

namespace tkx::platform {

namespace {
std::mutex g_hookLock;
MessageHook g_hook = nullptr;
void* g_hookContext = nullptr;
}  // namespace

void SetMessageHook(MessageHook hook, void* context) {
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_hook = hook;
    g_hookContext = context;
}

void DeliverOneMessage() {
    MessageHook hook;
    void* context;
    {
        std::lock_guard<std::mutex> guard(g_hookLock);
        hook = g_hook;
        context = g_hookContext;
    }
    if (hook != nullptr) hook(context);
}

}  // namespace tkx::platform

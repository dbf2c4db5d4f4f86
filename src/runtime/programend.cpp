/*
 * Ends the process, or calls the hook in its place.
 */
#include "programend.h"

#include <cstdio>
#include <cstdlib>

namespace runtime {

namespace {
EndHook g_endHook;
}

void endProgram(int status)
{
    if (g_endHook) {
        g_endHook(status);
        return;
    }
    // _Exit() need not write out stdio buffers, so they are flushed first.
    std::fflush(nullptr);
    std::_Exit(status);
}

void setEndHook(EndHook hook)
{
    g_endHook = std::move(hook);
}

} // namespace runtime

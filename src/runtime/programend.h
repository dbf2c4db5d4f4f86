#pragma once

#include <functional>

namespace runtime {

using EndHook = std::function<void(int status)>;

// Ends the process at once with the status: no further handler of any window
// runs and no clean-up step is taken. With a hook in place (tests) the hook is
// called instead and endProgram returns.
void endProgram(int status);

// An empty hook restores the real end.
void setEndHook(EndHook hook);

} // namespace runtime

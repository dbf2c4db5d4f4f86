#pragma once

#include "veltra.h"

#include <functional>
#include <memory>

namespace basVELTRA_sample01 {

using ComponentFactory = std::function<std::unique_ptr<VELTRALib::VELTRA>()>;

// The start-up procedure: the settings dialog with the offered values, then,
// when it is confirmed, the main window holding a component from the factory.
// Returns the process's exit status.
int Main(const ComponentFactory &makeComponent);

} // namespace basVELTRA_sample01

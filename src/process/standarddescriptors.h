#pragma once

// Standard input, output or error closed when a program starts would be
// taken by the first descriptor it opens (the unit's connection, a socket),
// and what it prints would go there. Each closed one is given /dev/null,
// opened for reading, so that a write to a closed standard output fails
// instead of reaching anything. Every program calls it first.
namespace process {

void occupyClosedStandardDescriptors();

} // namespace process

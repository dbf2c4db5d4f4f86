#pragma once

#include "mousepointer.h"

// The busy pointer for as long as an operation talks to the unit: shown when
// the scope begins, the default pointer again however the scope ends.
namespace runtime {

class BusyPointer
{
public:
    BusyPointer() { MousePointer::set(Pointer::Busy); }
    ~BusyPointer() { MousePointer::set(Pointer::Default); }

    BusyPointer(const BusyPointer &) = delete;
    BusyPointer &operator=(const BusyPointer &) = delete;
};

} // namespace runtime

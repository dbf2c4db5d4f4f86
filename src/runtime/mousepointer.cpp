/*
 * Remembers the pointer last set, so that only a real change pushes or pops an override cursor and
 * at most one of its own is on the stack.
 */
#include "mousepointer.h"

#include <QCursor>
#include <QGuiApplication>

namespace runtime {

namespace {
Pointer g_pointer = Pointer::Default;
}

void MousePointer::set(Pointer pointer)
{
    if (pointer == g_pointer)
        return;
    if (pointer == Pointer::Busy)
        QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    else
        QGuiApplication::restoreOverrideCursor();
    g_pointer = pointer;
}

Pointer MousePointer::current()
{
    return g_pointer;
}

} // namespace runtime

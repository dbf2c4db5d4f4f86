#include "inputgate.h"

#include <QCoreApplication>
#include <QEvent>

namespace runtime {

namespace {

bool isUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
        return true;
    default:
        return false;
    }
}

} // namespace

InputGate &InputGate::instance()
{
    static InputGate *gate = [] {
        auto *created = new InputGate;
        created->setParent(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(created);
        return created;
    }();
    return *gate;
}

InputGate::Hold::Hold()
{
    InputGate &gate = instance();
    if (gate.m_holds++ == 0)
        gate.m_held.start();
}

InputGate::Hold::~Hold()
{
    InputGate &gate = instance();
    if (--gate.m_holds == 0 && gate.m_held.nsecsElapsed() >= std::chrono::nanoseconds(kHeldLong).count())
        discardPendingInput();
}

void InputGate::discardPendingInput()
{
    InputGate &gate = instance();
    gate.m_discarding = true;
    QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers | QEventLoop::X11ExcludeTimers);
    gate.m_discarding = false;
}

bool InputGate::eventFilter(QObject *watched, QEvent *event)
{
    if (m_discarding && isUserInput(event->type()))
        return true;
    return QObject::eventFilter(watched, event);
}

} // namespace runtime

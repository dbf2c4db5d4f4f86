/*
 * Filters the events of the whole application and counts the holds and waits in force. During a
 * wait, input to widgets is copied into a list; when the outermost hold ends, its length decides
 * whether that list and the input still queued are dropped or the list is posted again. The gate
 * and its counters are a single shared object, made on first use.
 */
#include "inputgate.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

#include <utility>

namespace runtime {

namespace {

// Mouse moves are not listed, so they are delivered even during a wait.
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

// Input that a wait keeps back: what reaches a widget other than the menu
// bar and its menus. Input to a window as a whole is passed on to its widgets
// and judged there.
bool isKeptBack(QObject *receiver)
{
    return receiver->isWidgetType() && !qobject_cast<QMenuBar *>(receiver) && !qobject_cast<QMenu *>(receiver);
}

} // namespace

InputGate &InputGate::instance()
{
    // The filter goes on the application object, which must exist by the first call and owns the
    // gate from then on.
    static InputGate *gate = [] {
        auto *created = new InputGate;
        created->setParent(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(created);
        return created;
    }();
    return *gate;
}

std::chrono::milliseconds InputGate::heldLong()
{
    return instance().m_heldLong;
}

void InputGate::setHeldLong(std::chrono::milliseconds length)
{
    instance().m_heldLong = length;
}

InputGate::Hold::Hold()
{
    InputGate &gate = instance();
    // Only the outermost hold starts the clock; a nested one merely counts, and its end decides
    // nothing.
    if (gate.m_holds++ == 0)
        gate.m_held.start();
}

InputGate::Hold::~Hold()
{
    InputGate &gate = instance();
    if (--gate.m_holds != 0)
        return;
    if (gate.m_held.nsecsElapsed() >= std::chrono::nanoseconds(gate.m_heldLong).count()) {
        // Input may sit in two places: taken out by a wait, or still queued because no events were
        // handled. Both are emptied.
        gate.m_kept.clear();
        discardPendingInput();
    } else {
        gate.deliverKeptInput();
    }
}

InputGate::Wait::Wait()
{
    ++instance().m_waits;
}

InputGate::Wait::~Wait()
{
    // Outside a hold nothing decides about the input kept: it goes on.
    InputGate &gate = instance();
    // A wait that ends inside a hold leaves the list alone, as the hold's length is not yet known.
    if (--gate.m_waits == 0 && gate.m_holds == 0)
        gate.deliverKeptInput();
}

void InputGate::deliverKeptInput()
{
    // Posting, not sending, lets the handlers run later from the event loop. A receiver destroyed
    // meanwhile is null and skipped; postEvent() takes ownership, hence release().
    std::vector<Kept> kept = std::exchange(m_kept, {});
    for (Kept &k : kept)
        if (k.receiver)
            QCoreApplication::postEvent(k.receiver, k.event.release());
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
    if (!isUserInput(event->type()))
        return QObject::eventFilter(watched, event);
    // Tested before the waits, so that input being discarded is not added to the list.
    if (m_discarding)
        return true;
    if (m_waits > 0 && isKeptBack(watched)) {
        // The event belongs to its sender and does not outlive this call, so a clone is kept.
        m_kept.push_back(Kept{watched, std::unique_ptr<QEvent>(event->clone())});
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace runtime

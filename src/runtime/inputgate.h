#pragma once

#include <QElapsedTimer>
#include <QObject>

#include <chrono>

// Clicks and key presses that reach the window while a handler holds the
// user-interface thread (a refresh waiting for the unit, say) would be
// delivered once it returns and start the same operation again. A Hold around
// such a handler drops them instead: when a hold of kHeldLong or more ends,
// the input queued meanwhile is taken and discarded, while everything else
// queued meanwhile (paints, a close request from the window manager) is
// handled as usual. Timers and sockets are left for the event loop, so no
// other handler runs inside the hold's end. A shorter hold (a refresh of a
// unit that answers in a fraction of a millisecond) drops nothing: no
// operator's input lands inside it that would not equally have come just
// after it.
namespace runtime {

class InputGate : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kHeldLong{10};

    class Hold
    {
    public:
        Hold();
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
    };

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static InputGate &instance();
    static void discardPendingInput();

    bool m_discarding = false;
    int m_holds = 0;
    QElapsedTimer m_held; // since the outermost hold began
};

} // namespace runtime

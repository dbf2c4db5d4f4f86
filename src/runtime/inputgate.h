#pragma once

#include <QObject>

// Clicks and key presses that reach the window while a handler holds the
// user-interface thread (a refresh waiting for the unit, say) would be
// delivered once it returns and start the same operation again. A Hold around
// such a handler drops them instead: when the hold ends, the input queued
// meanwhile is taken and discarded, while everything else queued meanwhile
// (paints, a close request from the window manager) is handled as usual.
// Timers and sockets are left for the event loop, so no other handler runs
// inside the hold's end.
namespace runtime {

class InputGate : public QObject
{
    Q_OBJECT
public:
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
};

} // namespace runtime
